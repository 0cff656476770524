// tarnis-root-helper: what the Linux manager needs root for (see backends/root_helper.h). Started by
// the manager through pkexec or sudo from beside itself; runs the scripts of its own folder.
#include "backends/root_helper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

// Replaces this process with the program: its output, exit code and signals are the helper's.
int exec_program(const QString& program, const QStringList& args) {
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString& arg : args) {
        storage.push_back(QFile::encodeName(arg));
    }
    std::vector<char*> argv;
    for (QByteArray& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(argv.front(), argv.data());
    std::fprintf(stderr, "%s: %s\n", argv.front(), std::strerror(errno));
    return 127;
}

} // namespace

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
    // The helper's own folder, as the kernel knows it (not argv[0], which the caller chooses).
    QCoreApplication app(argc, argv);
    tarnis::RootHelperContext context;
    context.caller = tarnis::root_helper_caller_from_environment();
    context.scripts_folder = QDir(QCoreApplication::applicationDirPath()).filePath(tarnis::ROOT_HELPER_SCRIPTS_FOLDER);
    context.out = print(stdout);
    context.err = print(stderr);
    context.run_program = exec_program;
    return tarnis::run_root_helper(args, context);
}
