// The copy of the previous release that the manager takes before an update changes a deploy file:
// an update that fails, is cancelled or stops for a restart before its script took the journal
// over leaves the compose file, the environment files and the scripts byte for byte as they were;
// a successful one keeps the release's files; an unfinished update stops the next one before
// anything changes; and a copy left by a manager that was killed is put back, by the next update
// or by "update.sh --recover". The update script is a stand-in that prints and exits as told.

#include "backends/linux_docker_compose.h"
#include "backends/update_journal.h"
#include "support/e2e_support.h"
#include "support/test_support.h"
#include "support/windows_setup.h"
#include "support/zip_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QByteArray FAKE_UPDATE = "#!/bin/sh\necho \"update ran\"\nexit \"${FAKE_UPDATE_EXIT:-0}\"\n";
const QByteArray RELEASE_COMPOSE = "services: {web: {image: web:2.0.0}}\n";
const QByteArray RELEASE_ENV = "TARNIS_WEB_IMAGE_TAG=2.0.0\n";
const QByteArray PREVIOUS_COMPOSE = "services: {web: {image: web:1.0.0}}\n";
const QByteArray PREVIOUS_ENV = "TARNIS_WEB_IMAGE_TAG=1.0.0\nTARNIS_WEB_PORT_PUBLIC=47000\n";
const QByteArray PREVIOUS_SECRETS = "MONGO_INITDB_ROOT_PASSWORD=previous-secret\n";

// A Windows backend whose prerequisite preparation answers as told.
class PreparedWsl : public WslDockerCompose {
public:
    using WslDockerCompose::WslDockerCompose;
    std::optional<CommandResult> preparation;

    CommandResult prepare_prerequisites(const OutputCallback&, bool) override {
        return preparation.value_or(CommandResult::success(QStringLiteral("prepared")));
    }

protected:
    // The network step after an update is another test's subject.
    CommandResult _with_web_lan_access(const CommandResult& result, const OutputCallback&) override {
        return result;
    }
};

// Every file below `folder` with its bytes.
QMap<QString, QByteArray> contents(const QString& folder) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), read_bytes(path));
    }
    return files;
}

} // namespace

class UpdateJournalTest : public QObject, public SimulatedWindowsSetup {
    Q_OBJECT

    AppConfig _config;

    QString package() const { return path(QStringLiteral("packages/Release.zip")); }
    QString deploy(const QString& relative) const { return _config.deploy_dir + QLatin1Char('/') + relative; }
    QString journal_dir() const { return update_journal_dir(_config); }
    QByteArray last_outcome() const {
        return read_bytes(_config.hollowmark_root + QStringLiteral("/.tarnis-recovery/update.last"))
            .split('\n')
            .value(0);
    }

    // The installed previous release, with offline images that are no release file.
    void lay_out_previous_release() {
        write_bytes(deploy(QStringLiteral("docker/docker-compose.yml")), PREVIOUS_COMPOSE);
        write_bytes(deploy(QStringLiteral("docker/.env")), PREVIOUS_ENV);
        write_bytes(deploy(QStringLiteral("docker/root.env")), PREVIOUS_SECRETS);
        QVERIFY(QFile::setPermissions(deploy(QStringLiteral("docker/root.env")),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        write_bytes(deploy(QStringLiteral("docker/images/stack.tar")), "offline images");
        for (const char* name : {"update.sh", "update.ps1", "restore.sh"}) {
            write_bytes(deploy(QStringLiteral("scripts/") + QLatin1String(name)),
                        QByteArray("previous ").append(name).append('\n'));
        }
        write_bytes(deploy(QStringLiteral("scripts/retired.sh")), "only in the previous release\n");
    }

    std::unique_ptr<DockerBackendBase> backend(bool windows) const {
        if (windows) {
            return std::make_unique<PreparedWsl>(_config, host());
        }
        return std::make_unique<LinuxDockerCompose>(_config);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(set_up()); }

    void init() {
        reset_host();
        QDir(path(QStringLiteral("hm"))).removeRecursively();
        _config = config();
        _config.deploy_dir = path(QStringLiteral("hm/Tarnis-Deploy"));
        _config.scripts_dir = _config.deploy_dir + QStringLiteral("/scripts");
        _config.compose_project_dir = _config.deploy_dir + QStringLiteral("/docker");
        _config.release_zip_path = package();
        env().set("XDG_STATE_HOME", path(QStringLiteral("state")));
        env().unset("FAKE_UPDATE_EXIT");
        ZipEntries entries = {
            {QStringLiteral("Release/Tarnis-Deploy/docker/docker-compose.yml"), RELEASE_COMPOSE},
            {QStringLiteral("Release/Tarnis-Deploy/docker/.env"), RELEASE_ENV},
            {QStringLiteral("Release/Tarnis-Deploy/docker/root.env"), "FROM_THE_PACKAGE=1\n"},
            {QStringLiteral("Release/Tarnis-Deploy/docker/override.yml"), "services: {}\n"},
            {QStringLiteral("Release/Tarnis-Deploy/scripts/added.sh"), "new in the release\n"}};
        for (const char* name : {"update.sh", "update.ps1", "restore.sh"}) {
            entries.append(
                {QStringLiteral("Release/Tarnis-Deploy/scripts/") + QLatin1String(name), FAKE_UPDATE});
        }
        QVERIFY(write_zip(package(), entries));
        lay_out_previous_release();
    }

    void previous_files_come_back_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("stop");
        QTest::newRow("linux, the update script fails") << false << "script fails";
        QTest::newRow("windows, the update script fails") << true << "script fails";
        QTest::newRow("linux, cancelled before the script ran") << false << "cancel";
        QTest::newRow("windows, cancelled before the script ran") << true << "cancel";
        QTest::newRow("windows, a restart before the offline update") << true << "restart";
    }

    // Whatever stops an update before its script took the journal over, the deploy files are
    // the previous release's again, byte for byte, with the offline content left in place.
    void previous_files_come_back() {
        QFETCH(bool, windows);
        QFETCH(QString, stop);
        const QMap<QString, QByteArray> before = contents(_config.deploy_dir);
        auto updater = backend(windows);
        CommandResult result;
        if (stop == QLatin1String("restart")) {
            static_cast<PreparedWsl*>(updater.get())->preparation =
                CommandResult{true, QStringLiteral("restart needed"), QString(), 3010};
            const QString offline = path(QStringLiteral("packages/images.zip"));
            QVERIFY(write_zip(offline, {{QStringLiteral("docker/images/next.tar"), "next images"}}));
            result = updater->install_offline_package_zips({offline});
            QCOMPARE(result.returncode, 3010);
        } else {
            if (stop == QLatin1String("cancel")) {
                updater->cancel_current();
            } else {
                env().set("FAKE_UPDATE_EXIT", QStringLiteral("5"));
            }
            result = updater->apply_release_zip_update(package());
            QVERIFY(!result.ok);
        }
        QVERIFY2(result.stdout_text.contains(QStringLiteral("Die Deploy-Dateien des vorherigen Releases")),
                 qPrintable(result.stdout_text));
        QMap<QString, QByteArray> after = contents(_config.deploy_dir);
        if (stop == QLatin1String("restart")) {
            // The offline content stays staged for the continuation after the restart.
            QCOMPARE(after.take(QStringLiteral("docker/images/next.tar")), QByteArray("next images"));
        }
        QCOMPARE(after, before);
        QCOMPARE(QFileInfo(deploy(QStringLiteral("docker/root.env"))).permissions() &
                     ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QVERIFY(!QFileInfo::exists(journal_dir()));
        QCOMPARE(last_outcome(), QByteArray("outcome=rolled-back"));
    }

    // After the restart the continuation stages the release again on top of a new copy, so the
    // offline update installs it.
    void offline_installation_continues_after_a_restart() {
        auto updater = std::make_unique<PreparedWsl>(_config, host());
        updater->preparation = CommandResult{true, QStringLiteral("restart needed"), QString(), 3010};
        const QString offline = path(QStringLiteral("packages/images.zip"));
        QVERIFY(write_zip(offline, {{QStringLiteral("docker/images/next.tar"), "next images"}}));
        QCOMPARE(updater->install_offline_package_zips({offline}).returncode, 3010);
        QCOMPARE(read_bytes(deploy(QStringLiteral("docker/docker-compose.yml"))), PREVIOUS_COMPOSE);

        updater->preparation.reset();
        const CommandResult continued = updater->continue_staged_offline_install();
        QVERIFY2(continued.ok, qPrintable(continued.stderr_text));
        QVERIFY2(continued.stdout_text.startsWith(QStringLiteral("Deploy-Dateien aktualisiert: ")),
                 qPrintable(continued.stdout_text));
        QCOMPARE(read_bytes(deploy(QStringLiteral("docker/docker-compose.yml"))), RELEASE_COMPOSE);
        QCOMPARE(read_bytes(deploy(QStringLiteral("docker/images/next.tar"))), QByteArray("next images"));
        QVERIFY(!QFileInfo::exists(journal_dir()));
        QCOMPARE(last_outcome(), QByteArray("outcome=completed"));
    }

    void successful_update_keeps_the_release() {
        const CommandResult result = LinuxDockerCompose(_config).apply_release_zip_update(package());
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(read_bytes(deploy(QStringLiteral("docker/docker-compose.yml"))), RELEASE_COMPOSE);
        QCOMPARE(read_bytes(deploy(QStringLiteral("docker/root.env"))), PREVIOUS_SECRETS);
        QCOMPARE(read_bytes(deploy(QStringLiteral("scripts/added.sh"))), QByteArray("new in the release\n"));
        QVERIFY(!QFileInfo::exists(journal_dir()));
        QCOMPARE(last_outcome(), QByteArray("outcome=completed"));
    }

    // A journal that an update script took over belongs to an update that is not finished: no
    // second one begins on top of it, and nothing changes.
    void unfinished_update_stops_the_next_one() {
        write_bytes(journal_dir() + QStringLiteral("/journal"), "kind=update\npid=1\nphase=starting\n");
        const QMap<QString, QByteArray> before = contents(_config.deploy_dir);
        const CommandResult result = LinuxDockerCompose(_config).apply_release_zip_update(package());
        QVERIFY(!result.ok);
        QVERIFY2(result.stderr_text.contains(QStringLiteral("Ein unterbrochenes Update (Schritt: starting)")),
                 qPrintable(result.stderr_text));
        QCOMPARE(contents(_config.deploy_dir), before);
        QCOMPARE(read_bytes(journal_dir() + QStringLiteral("/journal")),
                 QByteArray("kind=update\npid=1\nphase=starting\n"));
    }

    // A manager killed after staging left the release's files and its copy: the next update puts
    // the copy back first, so a failure then ends with the release that ran before both.
    void copy_of_a_killed_manager_is_put_back_first() {
        const QMap<QString, QByteArray> before = contents(_config.deploy_dir);
        PreviousReleaseCopy killed(_config);
        QVERIFY(killed.begin().isEmpty());
        QVERIFY(killed.begun());
        const QString journal = journal_dir() + QStringLiteral("/journal");
        write_bytes(journal, read_bytes(journal).replace("pid=", "pid=1"));
        write_bytes(deploy(QStringLiteral("docker/docker-compose.yml")), "services: {half: {}}\n");
        write_bytes(deploy(QStringLiteral("scripts/half-staged.sh")), "x\n");

        env().set("FAKE_UPDATE_EXIT", QStringLiteral("5"));
        QStringList lines;
        const CommandResult result = LinuxDockerCompose(_config).apply_release_zip_update(
            package(), {}, [&lines](const QString& line) { lines << line; });
        QVERIFY(!result.ok);
        QVERIFY2(lines.contains(
                     QStringLiteral("Die Deploy-Dateien eines abgebrochenen Updates wurden zurückgeholt.")),
                 qPrintable(lines.join(QLatin1Char('\n'))));
        QCOMPARE(contents(_config.deploy_dir), before);
        QVERIFY(!QFileInfo::exists(journal_dir()));
    }

    // The same copy, found at the next start: the shipped update.sh puts it back with --recover
    // and names the outcome; no Docker command is needed for that.
    void recovery_puts_a_staged_copy_back() {
        QDir(_config.deploy_dir).removeRecursively();
        QVERIFY(copy_tree(SOURCE_DIR + QStringLiteral("/release/Release/Tarnis-Deploy"), _config.deploy_dir));
        write_bytes(deploy(QStringLiteral("docker/.env.local")), "kept\n");
        const QMap<QString, QByteArray> before = contents(_config.deploy_dir);
        PreviousReleaseCopy killed(_config);
        QVERIFY(killed.begin().isEmpty());
        write_bytes(deploy(QStringLiteral("docker/docker-compose.yml")), RELEASE_COMPOSE);
        write_bytes(deploy(QStringLiteral("docker/.env")), RELEASE_ENV);
        write_bytes(deploy(QStringLiteral("scripts/restore.sh")), "staged\n");
        write_bytes(deploy(QStringLiteral("scripts/added.sh")), "staged\n");

        const QString bin = path(QStringLiteral("recover-bin"));
        write_bytes(bin + QStringLiteral("/docker"), "#!/bin/sh\nexit 0\n");
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/docker"), QFileDevice::ReadOwner |
                                                                           QFileDevice::WriteOwner |
                                                                           QFileDevice::ExeOwner));
        QProcess recover;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"),
                           bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        environment.insert(QStringLiteral("HOLLOWMARK_ROOT"), _config.hollowmark_root);
        environment.insert(QStringLiteral("TARNIS_DEPLOY_ROOT"), _config.deploy_dir);
        recover.setProcessEnvironment(environment);
        recover.start(QStringLiteral("bash"),
                      {deploy(QStringLiteral("scripts/update.sh")), QStringLiteral("--recover"),
                       QStringLiteral("--wait-seconds"), QStringLiteral("5")});
        QVERIFY(recover.waitForFinished(60'000));
        const QString out = QString::fromUtf8(recover.readAllStandardOutput());
        QVERIFY2(recover.exitCode() == 0,
                 qPrintable(out + QString::fromUtf8(recover.readAllStandardError())));
        QVERIFY2(out.trimmed().endsWith(QStringLiteral("\nTARNIS_RECOVERY_OUTCOME=rolled-back")),
                 qPrintable(out));
        QCOMPARE(contents(_config.deploy_dir), before);
        QVERIFY(!QFileInfo::exists(journal_dir()));
    }
};

QTEST_GUILESS_MAIN(UpdateJournalTest)
#include "tst_update_journal.moc"
