// The release package's prerequisite script, run by bash on a search path that holds only the
// tools it may use and fakes of the package manager, "id" and Docker: the package choice, the
// cancel file (checked before every step and every second while a package manager runs), its
// exit codes, and which folders it hands to the user who asked for it. Nothing is installed; only
// the hand-over needs root, and is skipped without it.

#include "backends/linux_docker_compose.h"
#include "support/e2e_support.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnis::test;

namespace {

const QString SCRIPTS_DIR = QStringLiteral(TARNIS_SOURCE_DIR "/release/Release/Tarnis-Deploy/scripts");
// What the scripts exit with when their cancel file appeared (1223 does not fit an exit status).
constexpr int CANCELLED = 130;

// The programs the script and its helpers call, linked from the host.
const QStringList HOST_TOOLS = {"bash",   "sh", "dirname", "basename", "date",  "mkdir",   "sleep",
                                "mktemp", "rm", "getent",  "cut",      "tr",    "grep",    "env",
                                "cat",    "mv", "chmod",   "usermod",  "chown", "realpath"};

// Records its arguments; "update" waits a long time (so a cancel has something to stop); "install"
// puts fakes of what it installs on the search path. The process id is written before the call is
// recorded: a test that sees the call reads the id next.
const QByteArray FAKE_APT_GET = R"sh(#!/bin/sh
bin=$(dirname "$0")
echo $$ > "$bin/../apt-get.pid"
echo "$*" >> "$bin/../apt-get.calls"
case "$*" in
    *update*) [ -e "$bin/../slow-update" ] && sleep 60 ;;
    *install*)
        printf '#!/bin/sh\nexit 0\n' > "$bin/docker"
        printf '#!/bin/sh\nexit 0\n' > "$bin/zip"
        printf '#!/bin/sh\nexit 0\n' > "$bin/unzip"
        chmod 755 "$bin/docker" "$bin/zip" "$bin/unzip"
        ;;
esac
exit 0
)sh";

// Knows only the compose plugin package among the compose packages.
const QByteArray FAKE_APT_CACHE = R"sh(#!/bin/sh
case "$2" in docker-compose-plugin | docker.io) exit 0 ;; esac
exit 100
)sh";

} // namespace

class ReleaseScriptContractTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    QString _bin;

    void write_program(const QString& name, const QByteArray& text) {
        const QString path = _bin + QLatin1Char('/') + name;
        QFile::remove(path);
        write_bytes(path, text);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void start(QProcess& process, const QStringList& args, const QStringList& variables = {}) {
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), _bin);
        env.insert(QStringLiteral("HOME"), _dir.path());
        env.insert(QStringLiteral("TARNIS_DEPLOY_ROOT"), _dir.filePath(QStringLiteral("root/Tarnis-Deploy")));
        env.insert(QStringLiteral("HOLLOWMARK_ROOT"), _dir.filePath(QStringLiteral("root")));
        for (const QString& variable : variables) {
            env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
        }
        process.setProcessEnvironment(env);
        process.setProgram(_bin + QStringLiteral("/bash"));
        process.setArguments(QStringList{SCRIPTS_DIR + QStringLiteral("/prepare-prerequisites.sh")} + args);
        process.start();
        QVERIFY(process.waitForStarted());
    }

    QString log_path() const { return _dir.filePath(QStringLiteral("logs/prepare-prerequisites-1.log")); }
    QByteArray apt_calls() const { return read_bytes(_dir.filePath(QStringLiteral("apt-get.calls"))); }

private Q_SLOTS:
    void init() {
        QVERIFY(_dir.isValid());
        _bin = _dir.filePath(QStringLiteral("bin"));
        QDir(_bin).removeRecursively();
        QVERIFY(QDir().mkpath(_bin));
        for (const QString& tool : HOST_TOOLS) {
            const QString host = QStandardPaths::findExecutable(tool);
            if (!host.isEmpty()) {
                QVERIFY(QFile::link(host, _bin + QLatin1Char('/') + tool));
            }
        }
        write_program(QStringLiteral("id"), "#!/bin/sh\n[ \"$1\" = -u ] && echo 0 && exit 0\nexit 1\n");
        write_program(QStringLiteral("apt-get"), FAKE_APT_GET);
        write_program(QStringLiteral("apt-cache"), FAKE_APT_CACHE);
        for (const char* name : {"apt-get.calls", "apt-get.pid", "slow-update"}) {
            QFile::remove(_dir.filePath(QString::fromLatin1(name)));
        }
        QDir(_dir.filePath(QStringLiteral("logs"))).removeRecursively();
        QDir(_dir.filePath(QStringLiteral("root"))).removeRecursively();
    }

    // The demo and a host install the package as it is: its scripts satisfy the installation check.
    void installation_check_passes_on_the_release_package() {
        const QString root = _dir.filePath(QStringLiteral("installed"));
        const QString deploy = root + QStringLiteral("/Tarnis-Deploy");
        QVERIFY(copy_tree(SOURCE_DIR + QStringLiteral("/release/Release/Tarnis-Deploy"), deploy));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/state")));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/media")));
        tarnis::AppConfig config = tarnis::AppConfig::defaults();
        config.hollowmark_root = root;
        config.deploy_dir = deploy;
        config.compose_project_dir = deploy + QStringLiteral("/docker");
        config.scripts_dir = deploy + QStringLiteral("/scripts");
        config.backup_root = root + QStringLiteral("/backups");
        tarnis::LinuxDockerCompose backend(config);
        const tarnis::CommandResult check = backend.check_installation();
        QVERIFY2(check.ok, qPrintable(check.stdout_text + QLatin1Char('\n') + check.stderr_text));
        QVERIFY(!check.stdout_text.contains(QStringLiteral("[FEHLT]")));
    }

    void installs_what_is_missing_from_the_distribution() {
        QProcess process;
        start(process, {QStringLiteral("--log-path"), log_path(), QStringLiteral("--deploy-root"),
                        _dir.filePath(QStringLiteral("root/Tarnis-Deploy")),
                        QStringLiteral("--hollowmark-root"), _dir.filePath(QStringLiteral("root"))});
        QVERIFY(process.waitForFinished(30'000));
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
        const QByteArray calls = apt_calls();
        QVERIFY2(calls.contains("update"), calls.constData());
        QVERIFY2(
            calls.contains("install -y -q --no-install-recommends docker.io docker-compose-plugin zip unzip"),
            calls.constData());
        for (const char* folder : {"root/state", "root/media", "root/backups"}) {
            QVERIFY2(QFileInfo(_dir.filePath(QString::fromLatin1(folder))).isDir(), folder);
        }
        const QByteArray log = read_bytes(log_path());
        QVERIFY2(log.contains("Die Tarnis-Voraussetzungen sind vorbereitet."), log.constData());
    }

    void a_cancel_file_present_at_start_stops_before_any_step_data() {
        QTest::addColumn<bool>("explicit_path");
        QTest::newRow("beside the log") << false;
        QTest::newRow("--cancel-path") << true;
    }

    void a_cancel_file_present_at_start_stops_before_any_step() {
        QFETCH(bool, explicit_path);
        const QString cancel = explicit_path ? _dir.filePath(QStringLiteral("stop-now"))
                                             : log_path() + QStringLiteral(".cancel");
        write_bytes(cancel, "cancelled\n");
        QStringList args = {QStringLiteral("--log-path"), log_path()};
        if (explicit_path) {
            args << QStringLiteral("--cancel-path") << cancel;
        }
        QProcess process;
        start(process, args);
        QVERIFY(process.waitForFinished(30'000));
        QCOMPARE(process.exitCode(), CANCELLED);
        QVERIFY(apt_calls().isEmpty());
        QVERIFY(read_bytes(log_path()).contains("Abgebrochen"));
        QFile::remove(cancel);
    }

    void cancel_during_an_install_ends_the_package_manager_and_the_script() {
        write_bytes(_dir.filePath(QStringLiteral("slow-update")), "");
        QProcess process;
        start(process, {QStringLiteral("--log-path"), log_path()});
        QTRY_VERIFY_WITH_TIMEOUT(apt_calls().contains("update"), scaled_ms(20'000));
        const qint64 apt_pid =
            read_bytes(_dir.filePath(QStringLiteral("apt-get.pid"))).trimmed().toLongLong();
        QVERIFY(apt_pid > 0);
        QElapsedTimer timer;
        timer.start();
        write_bytes(log_path() + QStringLiteral(".cancel"), "cancelled\n");
        // The package manager's stand-in waits a minute; a cancel that does not end it takes that long.
        QVERIFY(process.waitForFinished(scaled_ms(10'000, 60'000)));
        QCOMPARE(process.exitCode(), CANCELLED);
        QVERIFY2(timer.elapsed() < scaled_ms(5000, 60'000), qPrintable(QString::number(timer.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(::kill(static_cast<pid_t>(apt_pid), 0) != 0, scaled_ms(5000));
        QVERIFY(!apt_calls().contains("install"));
    }

    void hands_the_folders_to_the_user_who_asked_data() {
        QTest::addColumn<QStringList>("variables"); // what pkexec or sudo set for the run
        QTest::addColumn<QStringList>(
            "before"); // "folder=kind": "dir", "file", or "link:target"; made as root
        QTest::addColumn<QString>("backup_root"); // empty: the usual one
        QTest::addColumn<QStringList>("owners");  // "folder=uid:gid" afterwards, "folder=missing"
        // Paths: "<root>" is the installation root (below the test folder unless the row says
        // otherwise), everything else lies below the test folder, "." is the test folder itself.
        const QStringList pkexec = {QStringLiteral("PKEXEC_UID=4242")};
        const QStringList root_data = {QStringLiteral("<root>=4242:0"), QStringLiteral("<root>/state=4242:0"),
                                       QStringLiteral("<root>/media=4242:0"), QStringLiteral(".=0:0")};

        QTest::newRow("fresh host, through pkexec")
            << pkexec << QStringList() << QString()
            << root_data + QStringList{QStringLiteral("<root>/backups=4242:0")};
        QTest::newRow("laid out by root before, through sudo")
            << QStringList{QStringLiteral("SUDO_UID=4242"), QStringLiteral("SUDO_GID=4343")}
            << QStringList{QStringLiteral("<root>/state/from-a-container=file"),
                           QStringLiteral("<root>/media=dir"),
                           QStringLiteral("<root>/backups/tarnis-backup-1=dir"),
                           QStringLiteral("<root>/Tarnis-Deploy/docker=dir")}
            << QString()
            << QStringList{QStringLiteral("<root>=4242:4343"), QStringLiteral("<root>/state=4242:4343"),
                           QStringLiteral("<root>/media=4242:4343"),
                           QStringLiteral("<root>/backups=4242:4343"),
                           // What the folders hold stays whose it is; the deploy folder is the stager's.
                           QStringLiteral("<root>/state/from-a-container=0:0"),
                           QStringLiteral("<root>/backups/tarnis-backup-1=0:0"),
                           QStringLiteral("<root>/Tarnis-Deploy=0:0")};
        QTest::newRow("root asked for itself")
            << QStringList() << QStringList() << QString()
            << QStringList{QStringLiteral("<root>=0:0"), QStringLiteral("<root>/state=0:0"),
                           QStringLiteral("<root>/backups=0:0")};
        QTest::newRow("existing backup root elsewhere")
            << pkexec << QStringList{QStringLiteral("srv=dir")} << QStringLiteral("srv")
            << root_data + QStringList{QStringLiteral("srv=0:0"), QStringLiteral("<root>/backups=missing")};
        QTest::newRow("backup root elsewhere, made here")
            << pkexec << QStringList{QStringLiteral("srv=dir")} << QStringLiteral("srv/tarnis/backups")
            << root_data + QStringList{QStringLiteral("srv=0:0"), QStringLiteral("srv/tarnis=4242:0"),
                                       QStringLiteral("srv/tarnis/backups=4242:0")};
        QTest::newRow("state folder is a link")
            << pkexec
            << QStringList{QStringLiteral("elsewhere=dir"), QStringLiteral("<root>/state=link:elsewhere")}
            << QString()
            << QStringList{QStringLiteral("<root>=4242:0"), QStringLiteral("<root>/state=0:0"),
                           QStringLiteral("elsewhere=0:0"), QStringLiteral("<root>/media=4242:0")};
        QTest::newRow("installation root reached through a link")
            << pkexec << QStringList{QStringLiteral("real-root=dir"), QStringLiteral("<root>=link:real-root")}
            << QString()
            << QStringList{QStringLiteral("real-root=0:0"), QStringLiteral("real-root/state=0:0"),
                           QStringLiteral("<root>=0:0")};
        QTest::newRow("repair backups of an earlier root run")
            << pkexec << QStringList{QStringLiteral("<root>/repair-backups/Tarnis-Deploy_1=dir")} << QString()
            << root_data + QStringList{QStringLiteral("<root>/repair-backups=4242:0"),
                                       QStringLiteral("<root>/repair-backups/Tarnis-Deploy_1=0:0")};
        // The installation root a folder directly below the file system root, like /opt: never
        // handed over, while what the preparation makes inside it is.
        QTest::newRow("system folder as installation root")
            << pkexec << QStringList() << QString()
            << QStringList{QStringLiteral("<top>=0:0"), QStringLiteral("<top>/state=4242:0"),
                           QStringLiteral("<top>/media=4242:0"), QStringLiteral("<top>/backups=4242:0")};
    }

    // The manager and the scripts run as the user, so the folders they write must be the user's:
    // each folder itself, never what it holds, never through a link, never a system folder.
    void hands_the_folders_to_the_user_who_asked() {
        QFETCH(QStringList, variables);
        QFETCH(QStringList, before);
        QFETCH(QString, backup_root);
        QFETCH(QStringList, owners);
        if (::geteuid() != 0) {
            QSKIP("changing owners needs root");
        }
        for (const char* program : {"docker", "zip", "unzip"}) {
            write_program(QString::fromLatin1(program), "#!/bin/sh\nexit 0\n");
        }
        // The rows lay out links and folders beside the root that the next test must not meet.
        auto clear = [this] {
            for (const char* name : {"root", "srv", "elsewhere", "real-root"}) {
                const QString folder = _dir.filePath(QString::fromLatin1(name));
                if (QFileInfo(folder).isSymLink()) {
                    QFile::remove(folder);
                } else {
                    QDir(folder).removeRecursively();
                }
            }
        };
        clear();
        const auto cleared = qScopeGuard(clear);
        // A folder directly below "/" as the installation root, only where the row asks for it.
        std::optional<QTemporaryDir> top;
        QString root = _dir.filePath(QStringLiteral("root"));
        if (owners.first().startsWith(QLatin1String("<top>"))) {
            top.emplace(QStringLiteral("/tarnis-contract-XXXXXX"));
            QVERIFY(top->isValid());
            root = top->path();
        }
        auto resolve = [&](QString folder) {
            folder.replace(QStringLiteral("<root>"), root).replace(QStringLiteral("<top>"), root);
            return QDir::isAbsolutePath(folder) ? QDir::cleanPath(folder)
                                                : QDir::cleanPath(_dir.filePath(folder));
        };
        for (const QString& entry : before) {
            const QString target = resolve(entry.section(QLatin1Char('='), 0, 0));
            const QString kind = entry.section(QLatin1Char('='), 1);
            if (kind == QLatin1String("dir")) {
                QVERIFY(QDir().mkpath(target));
            } else if (kind == QLatin1String("file")) {
                write_bytes(target, "data\n");
            } else {
                QVERIFY(QDir().mkpath(QFileInfo(target).path()));
                QVERIFY(QFile::link(resolve(kind.mid(5)), target));
            }
        }
        QStringList args = {QStringLiteral("--log-path"),        log_path(),
                            QStringLiteral("--deploy-root"),     root + QStringLiteral("/Tarnis-Deploy"),
                            QStringLiteral("--hollowmark-root"), root};
        if (!backup_root.isEmpty()) {
            args << QStringLiteral("--backup-root") << resolve(backup_root);
        }
        QProcess process;
        start(process, args, variables);
        QVERIFY(process.waitForFinished(30'000));
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
        for (const QString& entry : owners) {
            const QString folder = resolve(entry.section(QLatin1Char('='), 0, 0));
            struct stat info {};
            const bool exists = ::lstat(QFile::encodeName(folder).constData(), &info) == 0;
            const QString actual = exists ? QStringLiteral("%1:%2").arg(info.st_uid).arg(info.st_gid)
                                          : QStringLiteral("missing");
            QVERIFY2(actual == entry.section(QLatin1Char('='), 1),
                     qPrintable(entry + QStringLiteral(" is ") + actual));
        }
        QVERIFY(!apt_calls().contains("install"));
    }

    void refusals_have_their_exit_codes_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("id_script");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        const QByteArray root = "#!/bin/sh\necho 0\n";
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")} << root << 2
                                        << QStringLiteral("Unbekannte Option: --bogus");
        QTest::newRow("option without value")
            << QStringList{QStringLiteral("--log-path")} << root << 2 << QStringLiteral("braucht einen Wert");
        QTest::newRow("not root") << QStringList{} << QByteArray("#!/bin/sh\necho 1000\n") << 1
                                  << QStringLiteral("Root-Rechte");
        QTest::newRow("offline without packages") << QStringList{QStringLiteral("--offline")} << root << 1
                                                  << QStringLiteral("Keine passenden Offline-Pakete");
    }

    void refusals_have_their_exit_codes() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, id_script);
        QFETCH(int, code);
        QFETCH(QString, message);
        write_program(QStringLiteral("id"), id_script);
        QProcess process;
        start(process, args);
        QVERIFY(process.waitForFinished(30'000));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitCode(), code);
        QVERIFY2(err.contains(message), qPrintable(err));
        QVERIFY(!apt_calls().contains("install"));
    }
};

QTEST_GUILESS_MAIN(ReleaseScriptContractTest)
#include "tst_release_script_contract.moc"
