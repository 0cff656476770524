/*
 * Builds a temporary folder that becomes the whole PATH for as long as the object lives. The
 * folder gets links to a few system tools and a copy of the fake docker. The environment points
 * the fake's log, its answers file and the Docker host at files inside the same temporary
 * directory. Tests set answers with set_responses, run the code under test, and read back what was
 * run through calls, which parses the log the fake writes.
 */
#include "support/fake_docker.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace tarnis::test {

FakeDockerHost::FakeDockerHost() {
    QDir().mkpath(bin_dir());
    // Each tool is looked up while the real PATH still holds, which is why PATH is replaced only
    // after this loop; a tool the system lacks is skipped without error.
    for (const char* tool : {"bash", "sh", "cat", "basename", "env", "sleep", "seq", "printf", "awk", "mkdir", "rm"}) {
        const QString target = QStandardPaths::findExecutable(QString::fromLatin1(tool));
        if (!target.isEmpty()) {
            QFile::link(target, QDir(bin_dir()).filePath(QString::fromLatin1(tool)));
        }
    }
    add_program(QStringLiteral("docker"), QStringLiteral("docker"));
    _env.set("PATH", bin_dir());
    _env.set("FAKE_DOCKER_LOG", path(QStringLiteral("docker.log")));
    _env.set("FAKE_DOCKER_RESPONSES", path(QStringLiteral("responses.sh")));
    // The fake answers for the Engine too: the status read must not reach a real Engine's socket.
    _env.set("DOCKER_HOST", QStringLiteral("unix://") + path(QStringLiteral("no-engine.sock")));
}

void FakeDockerHost::set_responses(const QString& bash_code) {
    write_bytes(path(QStringLiteral("responses.sh")), bash_code.toUtf8());
}

void FakeDockerHost::add_program(const QString& name, const QString& fake) {
    const QString target = QDir(bin_dir()).filePath(name);
    // QFile::copy does not overwrite an existing file, so the old copy is removed first to let a
    // fake be replaced under the same name.
    QFile::remove(target);
    QFile::copy(fake_program(fake), target);
}

void FakeDockerHost::add_script(const QString& name, const QString& body) {
    const QString target = QDir(bin_dir()).filePath(name);
    write_bytes(target, body.toUtf8());
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QList<FakeCall> FakeDockerHost::calls() const {
    QList<FakeCall> calls;
    FakeCall current;
    bool in_stdin = false;
    // The log holds blocks made of "call", then cwd=, arg= and stdin= lines, closed by "end".
    // Lines after stdin= belong to the input until "end", even when they look like arg= lines:
    // stdin=a, b, end gives the input "a\nb". A block with no "end" is dropped.
    for (const QString& line : QString::fromUtf8(read_bytes(path(QStringLiteral("docker.log")))).split(QLatin1Char('\n'))) {
        if (line == QLatin1String("call")) {
            current = FakeCall();
            in_stdin = false;
        } else if (line == QLatin1String("end")) {
            calls << current;
            in_stdin = false;
        } else if (in_stdin) {
            current.stdin_text += QLatin1Char('\n') + line;
        } else if (line.startsWith(QLatin1String("cwd="))) {
            current.cwd = line.mid(4);
        } else if (line.startsWith(QLatin1String("arg="))) {
            current.args << line.mid(4);
        } else if (line.startsWith(QLatin1String("stdin="))) {
            current.stdin_text = line.mid(6);
            in_stdin = true;
        }
    }
    return calls;
}

QStringList FakeDockerHost::call_lines() const {
    QStringList lines;
    for (const FakeCall& call : calls()) {
        lines << call.args.join(QLatin1Char(' '));
    }
    return lines;
}

void FakeDockerHost::clear_calls() {
    QFile::remove(path(QStringLiteral("docker.log")));
}

QString FakeDockerHost::bin_dir() const {
    return path(QStringLiteral("bin"));
}

QString FakeDockerHost::path(const QString& relative) const {
    return _dir.filePath(relative);
}

} // namespace tarnis::test
