// tarnis-release-stager: stages a release package into a deploy folder with root rights. Started
// by the Linux backend through pkexec or sudo when the manager may not write the deploy folder.
#include "backends/linux_docker_compose.h"

#include <QFile>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) {
        args << QFile::decodeName(argv[i]);
    }
    auto print = [](std::FILE* stream) {
        return [stream](const QString& line) {
            std::fputs(line.toUtf8().constData(), stream);
            std::fputc('\n', stream);
            std::fflush(stream);
        };
    };
    return tarnis::run_release_stager(args, print(stdout), print(stderr));
}
