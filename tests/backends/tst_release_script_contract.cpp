// The release package's prerequisite script, run by bash on a search path that holds only the
// tools it may use and fakes of the package manager, "id" and Docker: the package choice, the
// cancel file (checked before every step and every second while a package manager runs) and its
// exit codes. Nothing is installed and nothing runs as root.

#include "backends/linux_docker_compose.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace tarnis::test;

namespace {

const QString SCRIPTS_DIR = QStringLiteral(TARNIS_SOURCE_DIR "/release/Release/Tarnis-Deploy/scripts");
// What the scripts exit with when their cancel file appeared (1223 does not fit an exit status).
constexpr int CANCELLED = 130;

// The programs the script and its helpers call, linked from the host.
const QStringList HOST_TOOLS = {"bash",  "sh",     "dirname", "basename", "date",  "mkdir",
                                "sleep", "mktemp", "rm",      "getent",   "cut",   "tr",
                                "grep",  "env",    "cat",     "mv",       "chmod", "usermod"};

// Records its arguments; "update" waits a long time (so a cancel has something to stop); "install"
// puts fakes of what it installs on the search path.
const QByteArray FAKE_APT_GET = R"sh(#!/bin/sh
bin=$(dirname "$0")
echo "$*" >> "$bin/../apt-get.calls"
echo $$ > "$bin/../apt-get.pid"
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

    void start(QProcess& process, const QStringList& args) {
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), _bin);
        env.insert(QStringLiteral("HOME"), _dir.path());
        env.insert(QStringLiteral("TARNIS_DEPLOY_ROOT"), _dir.filePath(QStringLiteral("root/Tarnis-Deploy")));
        env.insert(QStringLiteral("HOLLOWMARK_ROOT"), _dir.filePath(QStringLiteral("root")));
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
        QTRY_VERIFY_WITH_TIMEOUT(apt_calls().contains("update"), 20'000);
        const qint64 apt_pid =
            read_bytes(_dir.filePath(QStringLiteral("apt-get.pid"))).trimmed().toLongLong();
        QVERIFY(apt_pid > 0);
        QElapsedTimer timer;
        timer.start();
        write_bytes(log_path() + QStringLiteral(".cancel"), "cancelled\n");
        QVERIFY(process.waitForFinished(10'000));
        QCOMPARE(process.exitCode(), CANCELLED);
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(::kill(static_cast<pid_t>(apt_pid), 0) != 0, 5000);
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
