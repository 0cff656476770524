// The Linux prerequisite preparation: the root helper asked to prepare with the manager's argument
// list, its output written by the manager into the log, and the ready marker written only on
// success.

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

// A script of the package.
const QByteArray PACKAGE_SCRIPT = "#!/bin/bash\necho package\n";

// Stands in for the root helper: records its arguments beside itself, prints a line, and exits
// with FAKE_EXIT.
const QByteArray FAKE_HELPER = R"sh(#!/bin/bash
printf '%s\n' "$@" > "$(dirname "$0")/args"
echo "[log] installing"
[ "${FAKE_EXIT:-0}" = 0 ] || echo "it failed" >&2
exit "${FAKE_EXIT:-0}"
)sh";

// Runs as root, so the helper is started without pkexec or sudo.
class RootLinuxDockerCompose : public LinuxDockerCompose {
public:
    RootLinuxDockerCompose(AppConfig config, QString helper)
        : LinuxDockerCompose(std::move(config)), _helper(std::move(helper)) {}

protected:
    unsigned _effective_uid() const override { return 0; }
    QString _root_helper_program() const override { return _helper; }

private:
    QString _helper;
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
            entries.append({QStringLiteral("Release/Tarnis-Deploy/scripts/") + name, PACKAGE_SCRIPT});
        }
        for (auto& entry : entries) {
            entry.first.replace(QLatin1Char('/'), separator);
        }
        return write_zip(package(), entries);
    }
    QString script() const { return config().scripts_dir + QStringLiteral("/prepare-prerequisites.sh"); }
    QString helper() const { return _dir.filePath(QStringLiteral("helper/tarnis-root-helper")); }
    RootLinuxDockerCompose backend(const AppConfig& config) const { return RootLinuxDockerCompose(config, helper()); }
    QStringList recorded_args() const {
        return QString::fromUtf8(read_bytes(_dir.filePath(QStringLiteral("helper/args"))))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The one log the preparation left.
    QString log_file() const {
        const QStringList logs =
            QDir(linux_manager_log_dir()).entryList({QStringLiteral("prepare-prerequisites-*.log")}, QDir::Files);
        return logs.size() == 1 ? QDir(linux_manager_log_dir()).filePath(logs.first()) : QString();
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
        write_bytes(helper(), FAKE_HELPER);
        QVERIFY(QFile::setPermissions(helper(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void cleanup() { _env.reset(); }

    void success_reads_the_log_and_marks_ready_data() {
        QTest::addColumn<bool>("offline");
        QTest::newRow("online") << false;
        QTest::newRow("offline") << true;
    }

    // The helper is asked to prepare with checked arguments (it runs its own copy of the script,
    // never the deploy folder's); the manager writes what it printed into the log, as the user.
    void success_reads_the_log_and_marks_ready() {
        QFETCH(bool, offline);
        RootLinuxDockerCompose root = backend(config());
        QStringList streamed;
        const CommandResult result =
            root.prepare_prerequisites([&](const QString& line) { streamed << line; }, offline);
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(result.stdout_text, QStringLiteral("[log] installing"));
        QVERIFY(streamed.contains(QStringLiteral("[log] installing")));
        QCOMPARE(read_bytes(linux_prerequisites_ready_marker()), QByteArray("ready\n"));
        QVERIFY2(!log_file().isEmpty(), qPrintable(linux_manager_log_dir()));
        QCOMPARE(read_bytes(log_file()), QByteArray("[log] installing\n"));

        QStringList expected = {QStringLiteral("prepare"), QStringLiteral("--deploy-root=") + config().deploy_dir,
                                QStringLiteral("--installation-root=") + config().hollowmark_root};
        if (offline) {
            expected << QStringLiteral("--offline");
        }
        expected << QStringLiteral("--cancel-file=") + log_file() + QStringLiteral(".cancel");
        QCOMPARE(recorded_args(), expected);
        // The deploy folder still gets the package's scripts (an offline preparation reads its
        // packages from there).
        QCOMPARE(read_bytes(script()), PACKAGE_SCRIPT);
    }

    void backup_root_is_named_when_it_is_not_the_usual_one_data() {
        QTest::addColumn<QString>("backup_root"); // "<root>" stands for the installation root
        QTest::addColumn<QStringList>("named");
        QTest::newRow("the installation root's") << "<root>/backups" << QStringList();
        QTest::newRow("written another way") << "<root>/./backups/" << QStringList();
        QTest::newRow("elsewhere") << "/srv/tarnis backups"
                                   << QStringList{QStringLiteral("--backup-root=/srv/tarnis backups")};
        QTest::newRow("another folder in the root")
            << "<root>/nightly/" << QStringList{QStringLiteral("--backup-root=") + config().hollowmark_root + QStringLiteral("/nightly")};
    }

    // The script knows the usual backup root below the installation root; another one it must be
    // told, or it could not make it and give it to the user.
    void backup_root_is_named_when_it_is_not_the_usual_one() {
        QFETCH(QString, backup_root);
        QFETCH(QStringList, named);
        AppConfig changed = config();
        changed.backup_root = backup_root.replace(QStringLiteral("<root>"), changed.hollowmark_root);
        const CommandResult result = backend(changed).prepare_prerequisites();
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(recorded_args().mid(3, recorded_args().size() - 4), named);
    }

    void failure_removes_the_ready_marker() {
        const QString marker = linux_prerequisites_ready_marker();
        write_bytes(marker, "ready\n");
        _env->set("FAKE_EXIT", QStringLiteral("7"));
        const CommandResult result = backend(config()).prepare_prerequisites();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 7);
        QCOMPARE(result.stderr_text, QStringLiteral("it failed"));
        QCOMPARE(result.stdout_text, QStringLiteral("[log] installing"));
        QCOMPARE(read_bytes(log_file()), QByteArray("[log] installing\nit failed\n"));
        QVERIFY(!QFile::exists(marker));
    }

    void scripts_the_refresh_cannot_read_are_staged() {
        // The refresh takes names as stored and finds no scripts folder; the staging reads them.
        QVERIFY(write_package({QStringLiteral("prepare-prerequisites.sh")}, QLatin1Char('\\')));
        const CommandResult result = backend(config()).prepare_prerequisites();
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(read_bytes(script()), PACKAGE_SCRIPT);
    }
};

QTEST_GUILESS_MAIN(LinuxPreparationTest)
#include "tst_linux_preparation.moc"
