// A fresh host installed and then used by an ordinary user, against the private engine of
// tests/e2e/docker-sandbox. Every operation of the manager runs in a child under another user id
// (setpriv), with the Docker socket reachable through its group as for a user in the docker group.
// Root rights come from a stand-in for pkexec: the child's "pkexec" hands its command line to this
// test process, which runs as root, and which runs it with the caller's user id in PKEXEC_UID, as
// pkexec does once the user has authenticated. So the layout is the real preparation's (the root
// helper staging and running its own prepare-prerequisites.sh, started by the manager's own code), and backup,
// restore, an update with a backup and a repair then run as the user, the way the desktop runs them.

#include "backends/linux_docker_compose.h"
#include "config/paths.h"
#include "support/e2e_support.h"
#include "support/test_support.h"
#include "support/user_operation.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QString PROJECT = QStringLiteral("tarnis-e2e-user-installation");
// Names the stand-in pkexec's socket in a child that this executable runs as that stand-in.
const char ELEVATOR_VARIABLE[] = "TARNIS_E2E_ELEVATOR";
constexpr int OPERATION_TIMEOUT_MS = 300'000;

QString owner_of(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return QStringLiteral("missing");
    }
    return QStringLiteral("%1:%2").arg(info.st_uid).arg(info.st_gid);
}

bool set_owner(const QString& path, unsigned uid, unsigned gid) {
    return ::lchown(QFile::encodeName(path).constData(), uid, gid) == 0;
}

QStringList entries(const QString& folder, const QString& pattern) {
    return QDir(folder).entryList({pattern}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// The stand-in pkexec's side in the user's child: sends its arguments, prints what the command
// printed, exits with its code.
int forward_to_elevator(const char* socket_path, int argc, char** argv) {
    QJsonArray args;
    for (int i = 1; i < argc; ++i) {
        args.append(QString::fromLocal8Bit(argv[i]));
    }
    const QByteArray request = QJsonDocument(args).toJson(QJsonDocument::Compact) + '\n';
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path, sizeof(address.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::write(fd, request.constData(), request.size()) != request.size()) {
        std::perror("pkexec stand-in");
        return 127;
    }
    QByteArray reply;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0;) {
        reply.append(buffer, got);
    }
    ::close(fd);
    const QJsonObject answer = QJsonDocument::fromJson(reply).object();
    if (answer.isEmpty()) {
        std::fputs("pkexec stand-in: no answer\n", stderr);
        return 127;
    }
    std::fputs(answer.value(QStringLiteral("out")).toString().toUtf8().constData(), stdout);
    std::fputs(answer.value(QStringLiteral("err")).toString().toUtf8().constData(), stderr);
    return answer.value(QStringLiteral("code")).toInt();
}

// Runs what the stand-in pkexec hands over, as root, with PKEXEC_UID from the caller's socket
// credentials; one command per connection.
class Elevator : public QObject {
public:
    QStringList commands;

    QString listen(const QString& path) {
        _server.setSocketOptions(QLocalServer::WorldAccessOption);
        connect(&_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* socket = _server.nextPendingConnection()) {
                connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return _server.listen(path) ? QString() : _server.errorString();
    }

private:
    QLocalServer _server;

    void read(QLocalSocket* socket) {
        QByteArray& buffer = _buffers[socket];
        buffer += socket->readAll();
        if (!buffer.endsWith('\n')) {
            return;
        }
        QStringList args;
        for (const QJsonValue& arg : QJsonDocument::fromJson(_buffers.take(socket)).array()) {
            args << arg.toString();
        }
        ucred peer{};
        socklen_t size = sizeof(peer);
        if (args.isEmpty() || ::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET,
                                           SO_PEERCRED, &peer, &size) != 0) {
            answer(socket, 127, {}, QStringLiteral("pkexec stand-in: no command or no caller\n"));
            return;
        }
        commands << args.join(QLatin1Char(' '));
        auto* process = new QProcess(socket);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PKEXEC_UID"), QString::number(peer.uid));
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(QStringLiteral("/"));
        connect(process, &QProcess::finished, socket, [this, socket, process](int code) {
            answer(socket, code, QString::fromUtf8(process->readAllStandardOutput()),
                   QString::fromUtf8(process->readAllStandardError()));
        });
        connect(process, &QProcess::errorOccurred, socket,
                [this, socket, process](QProcess::ProcessError error) {
                    if (error == QProcess::FailedToStart) {
                        answer(socket, 127, {}, process->errorString());
                    }
                });
        process->start(args.first(), args.mid(1));
    }

    void answer(QLocalSocket* socket, int code, const QString& out, const QString& err) {
        const QJsonObject reply = {
            {QStringLiteral("code"), code}, {QStringLiteral("out"), out}, {QStringLiteral("err"), err}};
        socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact));
        socket->flush();
        socket->disconnectFromServer();
    }

    QHash<QLocalSocket*, QByteArray> _buffers;
};

} // namespace

class UserInstallationTest : public QObject {
    Q_OBJECT

    ScopedEnv _env;
    // Stands for /opt: root's, and it stays root's.
    QTemporaryDir _top;
    AppConfig _config;
    UserIds _user = ORDINARY_USER;
    QProcessEnvironment _user_env;
    Elevator _elevator;
    QString _socket_link;
    std::optional<gid_t> _socket_group; // the engine socket's group before the test changed it
    bool _touched_engine = false;

    QString top(const QString& relative) const { return _top.filePath(relative); }
    QString root(const QString& relative = {}) const {
        return relative.isEmpty() ? _config.hollowmark_root
                                  : _config.hollowmark_root + QLatin1Char('/') + relative;
    }
    QString user_owner() const { return QStringLiteral("%1:").arg(_user.uid); }

    CommandResult as_user(const QStringList& operation) {
        return run_as_user(_user, _config, operation, _user_env, OPERATION_TIMEOUT_MS);
    }

    // A folder of the user's own, as their home would be.
    QString user_folder(const QString& relative) {
        const QString folder = top(relative);
        QDir().mkpath(folder);
        return set_owner(folder, _user.uid, _user.gid) ? folder : QString();
    }

    // The engine's socket, reachable for the user through a link in the test folder: its own
    // folder lets nobody but root in. The user joins the socket's group (the docker group where the
    // host has one); a socket of the root group is lent to the user's group for the test instead.
    QString share_engine_socket(const QString& engine_socket) {
        struct stat info {};
        if (::stat(QFile::encodeName(engine_socket).constData(), &info) != 0) {
            return QStringLiteral("cannot stat %1").arg(engine_socket);
        }
        if (info.st_gid == 0) {
            if (::chown(QFile::encodeName(engine_socket).constData(), static_cast<uid_t>(-1), _user.gid) !=
                0) {
                return QStringLiteral("cannot lend %1 to group %2").arg(engine_socket).arg(_user.gid);
            }
            _socket_group = 0;
        } else {
            _user.groups = {info.st_gid};
        }
        _socket_link = top(QStringLiteral("docker.sock"));
        if (::link(QFile::encodeName(engine_socket).constData(),
                   QFile::encodeName(_socket_link).constData()) != 0) {
            return QStringLiteral("cannot link %1: %2")
                .arg(engine_socket, QString::fromLocal8Bit(std::strerror(errno)));
        }
        return {};
    }

    // The user's Docker configuration: the sandbox's Compose plugin, in a folder the user may read.
    QString user_docker_config(const QString& sandbox_config) {
        const QString config = user_folder(QStringLiteral("docker-config"));
        const QString plugin =
            QFileInfo(sandbox_config + QStringLiteral("/cli-plugins/docker-compose")).canonicalFilePath();
        if (config.isEmpty() || plugin.isEmpty() ||
            user_folder(QStringLiteral("docker-config/cli-plugins")).isEmpty()) {
            return {};
        }
        write_bytes(config + QStringLiteral("/config.json"), "{}\n");
        set_owner(config + QStringLiteral("/config.json"), _user.uid, _user.gid);
        return QFile::link(plugin, config + QStringLiteral("/cli-plugins/docker-compose")) ? config
                                                                                           : QString();
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        const QMap<QString, QString> sandbox = enter_sandbox(_env, PROJECT, &why);
        if (sandbox.isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        if (::geteuid() != 0 || setpriv_program().isEmpty()) {
            QSKIP("running the manager as another user needs root and setpriv");
        }
        QVERIFY(_top.isValid());
        QVERIFY(QFile::setPermissions(_top.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                       QFile::ExeOther));
        const QMap<QString, Standin> standins = read_standin_table();
        const QString missing = missing_standin_image(standins);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        const QString guarded = install_systemctl_guard(_top.path(), _env);
        QVERIFY2(guarded.isEmpty(), qPrintable(guarded));
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));

        // A fresh host: the installation root does not exist yet, and /opt (here the test
        // folder) is root's.
        _config = fresh_host_config(_top.path());
        _config.mongo_image = standins.value(QStringLiteral("mongodb")).repository + QLatin1Char(':') +
                              standins.value(QStringLiteral("mongodb")).version;
        QVERIFY2(QFileInfo(_config.release_zip_path).isFile(), qPrintable(_config.release_zip_path));

        const QString shared = share_engine_socket(
            sandbox.value(QStringLiteral("DOCKER_HOST")).mid(QStringLiteral("unix://").size()));
        QVERIFY2(shared.isEmpty(), qPrintable(shared));
        const QString docker_config = user_docker_config(sandbox.value(QStringLiteral("DOCKER_CONFIG")));
        QVERIFY(!docker_config.isEmpty());
        const QString home = user_folder(QStringLiteral("home"));
        QVERIFY(!home.isEmpty());

        // The stand-in pkexec, and a docker that answers pulls (the test bed has no registry).
        const QString elevator_folder = user_folder(QStringLiteral("elevator"));
        QVERIFY(
            QFile::setPermissions(elevator_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString elevator_socket = elevator_folder + QStringLiteral("/pkexec.sock");
        const QString listening = _elevator.listen(elevator_socket);
        QVERIFY2(listening.isEmpty(), qPrintable(listening));
        const QString bin = top(QStringLiteral("user-bin"));
        write_bytes(bin + QStringLiteral("/pkexec"),
                    QStringLiteral("#!/bin/sh\n%1='%2' exec '%3' \"$@\"\n")
                        .arg(QString::fromLatin1(ELEVATOR_VARIABLE), elevator_socket,
                             QCoreApplication::applicationFilePath())
                        .toUtf8());
        QVERIFY(
            install_fake_program(QStringLiteral("docker-without-registry"), bin + QStringLiteral("/docker")));
        for (const char* program : {"pkexec", "docker"}) {
            QVERIFY(QFile::setPermissions(bin + QLatin1Char('/') + QLatin1String(program),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadOther | QFile::ExeOther));
        }
        const QString pulls = user_folder(QStringLiteral("pulls"));

        _user_env = QProcessEnvironment::systemEnvironment();
        _user_env.insert(QStringLiteral("PATH"),
                         bin + QLatin1Char(':') + _user_env.value(QStringLiteral("PATH")));
        _user_env.insert(QStringLiteral("DOCKER_HOST"), QStringLiteral("unix://") + _socket_link);
        _user_env.insert(QStringLiteral("DOCKER_CONFIG"), docker_config);
        _user_env.insert(QStringLiteral("REAL_DOCKER"),
                         QStandardPaths::findExecutable(QStringLiteral("docker")));
        _user_env.insert(QStringLiteral("FAKE_PULL_LOG"), pulls + QStringLiteral("/pulls.log"));
        _user_env.insert(QStringLiteral("HOME"), home);
        _user_env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        _user_env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
        _user_env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        _user_env.remove(QStringLiteral("SUDO_UID"));
        _user_env.remove(QStringLiteral("PKEXEC_UID"));

        _touched_engine = true;
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));
    }

    void cleanupTestCase() {
        if (_touched_engine) {
            remove_compose_project(_config.compose_project_dir);
        }
        if (_socket_group && !_socket_link.isEmpty()) {
            ::chown(QFile::encodeName(_socket_link).constData(), static_cast<uid_t>(-1), *_socket_group);
        }
    }

    // Continuing the installation as the user stages the package and prepares with the root
    // helper, both through pkexec; afterwards the user owns the installation
    // root and every folder the scripts write, and nothing above it.
    void the_user_installs_a_fresh_host() {
        const CommandResult installed = as_user({QStringLiteral("continue_installation")});
        QVERIFY2(installed.ok, qPrintable(describe(installed)));
        QCOMPARE(_elevator.commands.size(), 2);
        QVERIFY2(_elevator.commands.at(0).contains(QStringLiteral("/tarnis-root-helper stage /")),
                 qPrintable(_elevator.commands.at(0)));
        QVERIFY2(_elevator.commands.at(1).contains(QStringLiteral("/tarnis-root-helper prepare --deploy-root=")),
                 qPrintable(_elevator.commands.at(1)));

        QCOMPARE(owner_of(_top.path()), QStringLiteral("0:0"));
        for (const QString& folder : {root(), root(QStringLiteral("state")), root(QStringLiteral("media")),
                                      root(QStringLiteral("backups")), root(QStringLiteral("Tarnis-Deploy")),
                                      root(QStringLiteral("Tarnis-Deploy/scripts/backup.sh"))}) {
            QVERIFY2(owner_of(folder).startsWith(user_owner()),
                     qPrintable(folder + QStringLiteral(" is ") + owner_of(folder)));
        }
        const CommandResult ready = as_user({QStringLiteral("check_full_installation")});
        QVERIFY2(ready.ok, qPrintable(describe(ready)));
        // Nothing that root wrote stays in the user's home: the preparation's log is the manager's.
        const QString home = _user_env.value(QStringLiteral("HOME"));
        QDirIterator written(home, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        int logs = 0;
        while (written.hasNext()) {
            const QString file = written.next();
            QVERIFY2(owner_of(file).startsWith(user_owner()), qPrintable(file + QStringLiteral(" is ") + owner_of(file)));
            logs += file.contains(QStringLiteral("/prepare-prerequisites-")) && file.endsWith(QStringLiteral(".log"));
        }
        QCOMPARE(logs, 1);
    }

    // A host laid out by root before (the folders root's, only the deploy folder the user's): the
    // check as the user says which folders they cannot write, and continuing the installation
    // hands them over.
    void an_installation_left_to_root_is_mended() {
        for (const QString& folder : {root(), root(QStringLiteral("state")), root(QStringLiteral("media")),
                                      root(QStringLiteral("backups"))}) {
            QVERIFY(set_owner(folder, 0, 0));
        }
        const CommandResult check = as_user({QStringLiteral("check_full_installation")});
        QVERIFY(!check.ok);
        QCOMPARE(check.stderr_text,
                 QStringLiteral("Für den aktuellen Benutzer nicht beschreibbar: Hollowmark root, "
                                "State directory, Media directory, Backup root"));
        _elevator.commands.clear();
        const CommandResult mended = as_user({QStringLiteral("continue_installation")});
        QVERIFY2(mended.ok, qPrintable(describe(mended)));
        QCOMPARE(_elevator.commands.size(), 1);
        QVERIFY(_elevator.commands.first().contains(QStringLiteral("/tarnis-root-helper prepare --deploy-root=")));
        QVERIFY(owner_of(root(QStringLiteral("state"))).startsWith(user_owner()));
        QCOMPARE(owner_of(_top.path()), QStringLiteral("0:0"));
    }

    void the_user_starts_the_stack() {
        const CommandResult up = as_user({QStringLiteral("up")});
        QVERIFY2(up.ok, qPrintable(describe(up)));
        const CommandResult healthy =
            as_user({QStringLiteral("run_script"), QStringLiteral("Test-DeploymentHealth.ps1"),
                     QStringLiteral("--wait-seconds"), QStringLiteral("180")});
        QVERIFY2(healthy.ok, qPrintable(describe(healthy)));
    }

    void the_user_backs_up_and_restores() {
        write_bytes(root(QStringLiteral("state/notes.txt")), "before\n");
        QVERIFY(set_owner(root(QStringLiteral("state/notes.txt")), _user.uid, _user.gid));
        const CommandResult backup = as_user({QStringLiteral("backup")});
        QVERIFY2(backup.ok, qPrintable(describe(backup)));
        const QStringList made = entries(root(QStringLiteral("backups")), QStringLiteral("tarnis-backup-*"));
        QCOMPARE(made.size(), 1);
        const QString backup_folder = root(QStringLiteral("backups/")) + made.first();
        QVERIFY(owner_of(backup_folder).startsWith(user_owner()));

        write_bytes(root(QStringLiteral("state/notes.txt")), "after\n");
        const CommandResult restored = as_user({QStringLiteral("restore_backup"), backup_folder});
        QVERIFY2(restored.ok, qPrintable(describe(restored)));
        QCOMPARE(read_bytes(root(QStringLiteral("state/notes.txt"))), QByteArray("before\n"));
        // The swapped-in state folder is the user's too, so the next restore can swap it again.
        QVERIFY(owner_of(root(QStringLiteral("state"))).startsWith(user_owner()));
    }

    void the_user_updates_with_a_backup() {
        const QStringList before =
            entries(root(QStringLiteral("backups")), QStringLiteral("tarnis-backup-*"));
        const CommandResult updated = as_user(
            {QStringLiteral("apply_release_zip_update"), _config.release_zip_path, QStringLiteral("backup")});
        QVERIFY2(updated.ok, qPrintable(describe(updated)));
        QVERIFY2(updated.stdout_text.contains(QStringLiteral("Tarnis-Update abgeschlossen.")),
                 qPrintable(updated.stdout_text));
        QCOMPARE(entries(root(QStringLiteral("backups")), QStringLiteral("tarnis-backup-*")).size(),
                 before.size() + 1);
    }

    void the_user_repairs_the_installation() {
        const CommandResult repaired =
            as_user({QStringLiteral("repair_from_release_zip"), QStringLiteral("backup")});
        QVERIFY2(repaired.ok, qPrintable(describe(repaired)));
        QCOMPARE(entries(root(QStringLiteral("repair-backups")), QStringLiteral("Tarnis-Deploy_*")).size(),
                 1);
        const CommandResult ready = as_user({QStringLiteral("check_full_installation")});
        QVERIFY2(ready.ok, qPrintable(describe(ready)));
        // Nothing of all this needed root again.
        QCOMPARE(_elevator.commands.size(), 1);
    }
};

int main(int argc, char** argv) {
    if (const char* socket = std::getenv(ELEVATOR_VARIABLE)) {
        return forward_to_elevator(socket, argc, argv);
    }
    if (const std::optional<int> code = run_requested_user_operation(argc, argv)) {
        return *code;
    }
    QCoreApplication app(argc, argv);
    UserInstallationTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_user_installation.moc"
