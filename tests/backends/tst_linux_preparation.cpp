// The Linux prerequisite preparation: the package's script run with root rights and the manager's
// argument list, its log read back into the result, and the ready marker written only on success.

#include "backends/linux_docker_compose.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// Records its arguments beside itself and whether the log folder was there before it ran, logs
// one line, prints one, and exits with FAKE_EXIT.
const QByteArray FAKE_SCRIPT = R"sh(#!/bin/bash
printf '%s\n' "$@" > "$(dirname "$0")/args"
[ -d "$(dirname "$2")" ] && echo there > "$(dirname "$0")/log-folder"
mkdir -p "$(dirname "$2")"
echo "[log] installing" >> "$2"
echo "run output"
[ "${FAKE_EXIT:-0}" = 0 ] || echo "it failed" >&2
exit "${FAKE_EXIT:-0}"
)sh";

// Runs as root, so the command is started without pkexec or sudo.
class RootLinuxDockerCompose : public LinuxDockerCompose {
public:
    using LinuxDockerCompose::LinuxDockerCompose;

protected:
    unsigned _effective_uid() const override { return 0; }
};

} // namespace

class LinuxPreparationTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<ScopedEnv> _env;

    AppConfig config() const {
        AppConfig config = AppConfig::defaults();
        config.hollowmark_root = _dir.filePath(QStringLiteral("root it's"));
        config.deploy_dir = config.hollowmark_root + QStringLiteral("/Tarnis-Deploy");
        config.scripts_dir = config.deploy_dir + QStringLiteral("/scripts");
        config.backup_root = config.hollowmark_root + QStringLiteral("/backups");
        config.release_zip_path = package();
        return config;
    }
    QString package() const { return _dir.filePath(QStringLiteral("Release.zip")); }
    // The release package whose scripts the preparation installs before it runs; `separator`
    // joins the folders of the entry names.
    bool write_package(const QStringList& scripts, QChar separator = QLatin1Char('/')) const {
        ZipEntries entries = {
            {QStringLiteral("Release/Tarnis-Deploy/docker/docker-compose.yml"), "services: {}\n"}};
        for (const QString& name : scripts) {
            entries.append({QStringLiteral("Release/Tarnis-Deploy/scripts/") + name, FAKE_SCRIPT});
        }
        for (auto& entry : entries) {
            entry.first.replace(QLatin1Char('/'), separator);
        }
        return write_zip(package(), entries);
    }
    QString script() const { return config().scripts_dir + QStringLiteral("/prepare-prerequisites.sh"); }
    QStringList recorded_args() const {
        return QString::fromUtf8(read_bytes(config().scripts_dir + QStringLiteral("/args")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private Q_SLOTS:
    void init() {
        QVERIFY(_dir.isValid());
        QDir(_dir.path()).removeRecursively();
        QVERIFY(QDir().mkpath(_dir.path()));
        _env = std::make_unique<ScopedEnv>("XDG_STATE_HOME", _dir.filePath(QStringLiteral("state")));
        _env->unset("FAKE_EXIT");
        // An old script that the package's replaces before the run.
        write_bytes(script(), "#!/bin/bash\nexit 99\n");
        QVERIFY(write_package({QStringLiteral("prepare-prerequisites.sh")}));
    }

    void cleanup() { _env.reset(); }

    void success_reads_the_log_and_marks_ready_data() {
        QTest::addColumn<bool>("offline");
        QTest::newRow("online") << false;
        QTest::newRow("offline") << true;
    }

    void success_reads_the_log_and_marks_ready() {
        QFETCH(bool, offline);
        RootLinuxDockerCompose backend(config());
        QStringList streamed;
        const CommandResult result =
            backend.prepare_prerequisites([&](const QString& line) { streamed << line; }, offline);
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(result.stdout_text, QStringLiteral("run output\n\n[log] installing"));
        QVERIFY(streamed.contains(QStringLiteral("run output")));
        QCOMPARE(read_bytes(linux_prerequisites_ready_marker()), QByteArray("ready\n"));

        const QStringList args = recorded_args();
        QCOMPARE(args.size(), offline ? 7 : 6);
        QCOMPARE(args.at(0), QStringLiteral("--log-path"));
        QVERIFY(args.at(1).startsWith(linux_manager_log_dir() + QStringLiteral("/prepare-prerequisites-")));
        QVERIFY(args.at(1).endsWith(QStringLiteral(".log")));
        QCOMPARE(args.mid(2, 4),
                 (QStringList{QStringLiteral("--deploy-root"), config().deploy_dir,
                              QStringLiteral("--hollowmark-root"), config().hollowmark_root}));
        if (offline) {
            QCOMPARE(args.last(), QStringLiteral("--offline"));
        }
        // Made by the manager, as the user: the root run finds it and creates no folder of its own
        // in the user's home.
        QCOMPARE(read_bytes(config().scripts_dir + QStringLiteral("/log-folder")), QByteArray("there\n"));
    }

    void backup_root_is_named_when_it_is_not_the_usual_one_data() {
        QTest::addColumn<QString>("backup_root"); // "<root>" stands for the installation root
        QTest::addColumn<QStringList>("named");
        QTest::newRow("the installation root's") << "<root>/backups" << QStringList();
        QTest::newRow("written another way") << "<root>/./backups/" << QStringList();
        QTest::newRow("elsewhere") << "/srv/tarnis backups"
                                   << QStringList{QStringLiteral("--backup-root"),
                                                  QStringLiteral("/srv/tarnis backups")};
        QTest::newRow("another folder in the root")
            << "<root>/nightly"
            << QStringList{QStringLiteral("--backup-root"),
                           config().hollowmark_root + QStringLiteral("/nightly")};
    }

    // The script knows the usual backup root below the installation root; another one it must be
    // told, or it could not make it and give it to the user.
    void backup_root_is_named_when_it_is_not_the_usual_one() {
        QFETCH(QString, backup_root);
        QFETCH(QStringList, named);
        AppConfig changed = config();
        changed.backup_root = backup_root.replace(QStringLiteral("<root>"), changed.hollowmark_root);
        const CommandResult result = RootLinuxDockerCompose(changed).prepare_prerequisites();
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(recorded_args().mid(6), named);
    }

    void failure_removes_the_ready_marker() {
        const QString marker = linux_prerequisites_ready_marker();
        write_bytes(marker, "ready\n");
        _env->set("FAKE_EXIT", QStringLiteral("7"));
        RootLinuxDockerCompose backend(config());
        const CommandResult result = backend.prepare_prerequisites();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 7);
        QCOMPARE(result.stderr_text, QStringLiteral("it failed"));
        QCOMPARE(result.stdout_text, QStringLiteral("run output\n\n[log] installing"));
        QVERIFY(!QFile::exists(marker));
    }

    void scripts_the_refresh_cannot_read_are_staged() {
        // The refresh takes names as stored and finds no scripts folder; the staging reads them.
        QVERIFY(write_package({QStringLiteral("prepare-prerequisites.sh")}, QLatin1Char('\\')));
        const CommandResult result = RootLinuxDockerCompose(config()).prepare_prerequisites();
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(read_bytes(script()), FAKE_SCRIPT);
    }

    void missing_script_starts_nothing() {
        write_bytes(linux_prerequisites_ready_marker(), "ready\n");
        QVERIFY(QFile::remove(script()));
        QVERIFY(write_package({QStringLiteral("other.sh")}));
        RootLinuxDockerCompose backend(config());
        const CommandResult result = backend.prepare_prerequisites();
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text, QStringLiteral("Script nicht gefunden: %1").arg(script()));
        QVERIFY(!QFile::exists(linux_prerequisites_ready_marker()));
        QVERIFY(QDir(linux_manager_log_dir()).entryList({QStringLiteral("*.log")}, QDir::Files).isEmpty());
    }
};

QTEST_GUILESS_MAIN(LinuxPreparationTest)
#include "tst_linux_preparation.moc"
