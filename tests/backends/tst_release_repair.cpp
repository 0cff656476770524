// Repair on both backends, continuing an installation, and the Linux staging with root rights
// through the release stager.
#include "backends/linux_docker_compose.h"
#include "backends/root_helper.h"
#include "backends/wsl_docker_compose.h"
#include "platform/simulated_windows_host.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// Folder inside the package that holds the deploy files; package() puts every entry below it
// unless a test passes another prefix, such as the empty one that leaves the files at the zip's
// top level.
const QString PREFIX = QStringLiteral("Release/Tarnis-Deploy/");
// Host secrets that the package never ships (it has only root.env.example), so every repair and
// staging must leave this file byte for byte as it was.
const QByteArray SECRETS = "MONGO_ROOT_PASSWORD=host-secret\nMONGO_APP_PASSWORD=other\n";
// Host .env with a comment, a host-only port and an older image tag; the Linux repair is expected
// to keep the first two lines and take the package's 2.0.0 tag.
const QByteArray HOST_ENV = "# mine\nTARNIS_WEB_PORT_PUBLIC=8443\nTARNIS_API_IMAGE_TAG=1.0.0\n";

// Five files, the same number that the Linux repair and the stager report in their last output
// line.
ZipEntries package(const QString& prefix = PREFIX) {
    return {
        {prefix + QStringLiteral("docker/docker-compose.yml"), "services: {}\n"},
        {prefix + QStringLiteral("docker/.env"), "TARNIS_API_IMAGE_TAG=2.0.0\n"},
        {prefix + QStringLiteral("docker/root.env.example"), "MONGO_ROOT_PASSWORD=\n"},
        {prefix + QStringLiteral("scripts/update.sh"), "#!/bin/sh\n"},
        {prefix + QStringLiteral("scripts/update.ps1"), "Write-Output update\n"},
    };
}


// Names of all entries, hidden ones included, without . and ..; a folder that does not exist gives
// an empty list, which is what repair() expects when no backup was made.
QStringList entries_of(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// Leaves the calling thread without the rights that let root write any folder, so that the
// manager's own staging meets a permission error as an ordinary user would. Programs it starts
// run as root again with every right.
class WithoutRootFileRights {
public:
    // Reads the thread's capability sets (pid 0 means the caller; version 3 fills two 32-bit
    // words), then clears three rights from the effective set only, so the permitted set still
    // lets the destructor raise them again.
    WithoutRootFileRights() {
        _header.version = _LINUX_CAPABILITY_VERSION_3;
        _header.pid = 0;
        // If the sets cannot be read, nothing changes and active() stays false.
        if (::syscall(SYS_capget, &_header, _saved) != 0) {
            return;
        }
        __user_cap_data_struct reduced[2] = {_saved[0], _saved[1]};
        // CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER are all numbered below 32, so they
        // sit in the first word.
        reduced[0].effective &=
            ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        // The test requires active() to be true, so a run where capset fails stops instead of
        // staging with full rights.
        _active = ::syscall(SYS_capset, &_header, reduced) == 0;
    }
    // Puts back both words read in the constructor, so later tests run with full root rights
    // again.
    ~WithoutRootFileRights() {
        if (_active) {
            ::syscall(SYS_capset, &_header, _saved);
        }
    }
    bool active() const { return _active; }

private:
    __user_cap_header_struct _header{};
    __user_cap_data_struct _saved[2]{};
    bool _active = false;
};

// A backend whose checks, repair and preparation answer with prepared results and record their
// calls, so that the order of continue_installation shows.
template <class Backend> class ScriptedSteps : public Backend {
public:
    using Backend::Backend;
    // `installation_after_repair` answers the checks after the first one.
    CommandResult installation, repair, prerequisites, preparation, full, installation_after_repair;
    // Step names in the order they were called; the flags of repair and preparation show as 0 or
    // 1, as in "repair 0".
    QStringList calls;
    CommandResult check_installation() override {
        // Looks up the name before step() records it, so only the very first check gets
        // installation and every later one gets installation_after_repair.
        const bool first = !calls.contains(QStringLiteral("check_installation"));
        return step(QStringLiteral("check_installation"), first ? installation : installation_after_repair);
    }
    CommandResult repair_from_release_zip(bool backup) override {
        return step(QStringLiteral("repair %1").arg(backup), repair);
    }
    CommandResult check_prerequisites() override {
        return step(QStringLiteral("check_prerequisites"), prerequisites);
    }
    CommandResult prepare_prerequisites(const OutputCallback& output, bool offline) override {
        // Emits a line only when a callback is given, so the expected lines show where preparation
        // output falls among the messages that continue_installation passes on.
        if (output) {
            output(QStringLiteral("preparing"));
        }
        return step(QStringLiteral("prepare %1").arg(offline), preparation);
    }
    CommandResult check_full_installation() override {
        return step(QStringLiteral("check_full_installation"), full);
    }

private:
    // Records the name first, then returns the prepared result unchanged.
    CommandResult step(const QString& name, const CommandResult& result) {
        calls << name;
        return result;
    }
};

using Results = QList<CommandResult>;

} // namespace

class ReleaseRepairTest : public QObject {
    Q_OBJECT

private:
    // One temporary folder for the whole class, emptied and made again by init() before each test.
    QTemporaryDir _dir;
    AppConfig _config;
    QString _zip;
    ScopedEnv _env;

    QString path(const QString& relative) const { return _dir.filePath(relative); }

    // The root helper's staging, on behalf of user 4242 in group 4343.
    static int stage(const QStringList& args, QStringList& out, QStringList& err) {
        RootHelperContext context;
        context.caller = {4242, 4343};
        context.out = [&out](const QString& line) { out << line; };
        context.err = [&err](const QString& line) { err << line; };
        // The stage command goes first, then the test's arguments; the tests below expect 0 after
        // staging, 2 without a deploy folder argument and 1 for a package without deploy files.
        return run_root_helper(QStringList{ROOT_HELPER_STAGE} + args, context);
    }
    QString deployed(const QString& relative) const {
        return _config.deploy_dir + QLatin1Char('/') + relative;
    }
    // Folder beside the deploy folder where a repair with backup moves the old deploy folder;
    // tests expect it absent whenever no backup was taken.
    QString backups() const { return _config.hollowmark_root + QStringLiteral("/repair-backups"); }

    // Lays out an earlier installation: secrets and a .env that the repair must keep, an update.sh
    // that the package replaces, and old-only.sh, which the package lacks and which tells a
    // replaced folder from one updated in place.
    void install_host() {
        write_bytes(deployed(QStringLiteral("docker/root.env")), SECRETS);
        write_bytes(deployed(QStringLiteral("docker/.env")), HOST_ENV);
        write_bytes(deployed(QStringLiteral("scripts/old-only.sh")), "old\n");
        write_bytes(deployed(QStringLiteral("scripts/update.sh")), "old\n");
    }

private Q_SLOTS:
    // Each test starts from an empty folder with every configured path below it; release_zip_path
    // names Release.zip, which most tests write first, and XDG_STATE_HOME is redirected into the
    // same folder.
    void init() {
        QVERIFY(_dir.isValid());
        // removeRecursively deletes the temporary folder itself, so mkpath has to create it again.
        QDir(_dir.path()).removeRecursively();
        QDir().mkpath(_dir.path());
        _config = AppConfig::defaults();
        _config.hollowmark_root = path(QStringLiteral("root"));
        _config.deploy_dir = path(QStringLiteral("root/Tarnis-Deploy"));
        _config.scripts_dir = path(QStringLiteral("root/Tarnis-Deploy/scripts"));
        _zip = path(QStringLiteral("Release.zip"));
        _config.release_zip_path = _zip;
        _env.set("XDG_STATE_HOME", path(QStringLiteral("state-home")));
    }

    void repair_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QByteArray>("env"); // the .env afterwards
        QTest::addColumn<bool>("old_only_kept");

        // The host's comment and port stay, and the image tag comes from the package's .env.
        const QByteArray merged = "# mine\nTARNIS_WEB_PORT_PUBLIC=8443\nTARNIS_API_IMAGE_TAG=2.0.0\n";
        QTest::newRow("Linux, with backup") << false << true << merged << false;
        QTest::newRow("Linux, in place") << false << false << merged << true;
        // Windows brings both files back as they were, without a merge.
        QTest::newRow("Windows, with backup") << true << true << HOST_ENV << false;
        QTest::newRow("Windows, in place") << true << false << HOST_ENV << true;
    }

    // Repairs on one backend and checks what survives: the secrets always, the .env merged on
    // Linux or kept on Windows, the script replaced, and old-only.sh only without backup.
    void repair() {
        QFETCH(bool, windows);
        QFETCH(bool, backup);
        QFETCH(QByteArray, env);
        QFETCH(bool, old_only_kept);
        QVERIFY(write_zip(_zip, package()));
        install_host();
        std::unique_ptr<DockerBackend> backend;
        if (windows) {
            backend = std::make_unique<WslDockerCompose>(
                _config, std::make_shared<SimulatedWindowsHost>(path(QStringLiteral("host"))));
        } else {
            backend = std::make_unique<LinuxDockerCompose>(_config);
        }
        const CommandResult result = backend->repair_from_release_zip(backup);
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(read_bytes(deployed(QStringLiteral("docker/root.env"))), SECRETS);
        QCOMPARE(read_bytes(deployed(QStringLiteral("docker/.env"))), env);
        QCOMPARE(read_bytes(deployed(QStringLiteral("scripts/update.sh"))), QByteArray("#!/bin/sh\n"));
        // With backup the old folder is moved away whole, so the file that only the host had
        // disappears from the deploy folder; in place it stays.
        QCOMPARE(QFileInfo::exists(deployed(QStringLiteral("scripts/old-only.sh"))), old_only_kept);

        const QStringList moved = entries_of(backups());
        // One timestamped entry after a backup, none otherwise.
        QCOMPARE(moved.size(), backup ? 1 : 0);
        if (backup) {
            // The moved folder is named after the deploy folder, followed by its date and time as
            // YYYY-MM-DD_HH-MM-SS.
            QVERIFY2(QRegularExpression(
                         QStringLiteral("^Tarnis-Deploy_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d$"))
                         .match(moved.first())
                         .hasMatch(),
                     qPrintable(moved.first()));
            const QString old = backups() + QLatin1Char('/') + moved.first();
            QCOMPARE(read_bytes(old + QStringLiteral("/scripts/old-only.sh")), QByteArray("old\n"));
            // The backup keeps the host .env from before the merge.
            QCOMPARE(read_bytes(old + QStringLiteral("/docker/.env")), HOST_ENV);
        }
        // Windows reports where the old folder went and where the repair finished, one line each;
        // Linux reports only the count of updated files.
        if (windows) {
            QStringList lines;
            if (backup) {
                lines << QStringLiteral("Existing deploy directory moved to: %1/%2")
                             .arg(backups(), moved.first());
            }
            lines << QStringLiteral("Repair completed: ") + _config.deploy_dir;
            QCOMPARE(result.stdout_text, lines.join(QLatin1Char('\n')));
        } else {
            QCOMPARE(result.stdout_text, QStringLiteral("Deploy-Dateien aktualisiert: 5"));
        }
    }

    void failed_repair_leaves_the_host_as_it_was_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("backup");
        QTest::newRow("Linux, with backup") << false << true;
        QTest::newRow("Linux, in place") << false << false;
        QTest::newRow("Windows, with backup") << true << true;
        QTest::newRow("Windows, in place") << true << false;
    }

    void failed_repair_leaves_the_host_as_it_was() {
        QFETCH(bool, windows);
        QFETCH(bool, backup);
        // The package passes every check but cannot be laid out: it wants a folder where the
        // host's root.env is.
        QVERIFY(write_zip(_zip, package() + ZipEntries{{PREFIX + QStringLiteral("docker/root.env/x"), "x"}}));
        install_host();
        // Snapshot of everything under the installation root, taken before the repair and compared
        // afterwards.
        const QMap<QString, QByteArray> before = folder_snapshot(_config.hollowmark_root);
        std::unique_ptr<DockerBackend> backend;
        if (windows) {
            backend = std::make_unique<WslDockerCompose>(
                _config, std::make_shared<SimulatedWindowsHost>(path(QStringLiteral("host"))));
        } else {
            backend = std::make_unique<LinuxDockerCompose>(_config);
        }
        const CommandResult result = backend->repair_from_release_zip(backup);
        QVERIFY(!result.ok);
        // The restore notice ends stderr only with backup, because an in-place repair has no moved
        // folder to bring back.
        QCOMPARE(result.stderr_text.endsWith(
                     QStringLiteral("\nDer bisherige Deploy-Ordner wurde wiederhergestellt.")),
                 backup);
        // Moved back after the failure, or never touched: byte for byte what it was.
        QCOMPARE(folder_snapshot(_config.hollowmark_root), before);
    }

    void repair_takes_the_shipped_package_when_none_is_configured() {
        // The package built from release/ lies beside the tests, as it lies beside the manager.
        _config.release_zip_path = path(QStringLiteral("none.zip"));
        // No deploy folder existed before, and the Linux repair with backup leaves no backups
        // folder behind.
        const CommandResult on_linux = LinuxDockerCompose(_config).repair_from_release_zip(true);
        QVERIFY2(on_linux.ok, qPrintable(on_linux.stderr_text));
        // Shell scripts from the package come out executable.
        QVERIFY(QFileInfo(deployed(QStringLiteral("scripts/prepare-prerequisites.sh"))).isExecutable());
        QVERIFY(QFileInfo(deployed(QStringLiteral("docker/docker-compose.yml"))).isFile());
        QVERIFY(QFileInfo(deployed(QStringLiteral("docker/.env"))).isFile());
        QVERIFY(!QFileInfo::exists(backups()));

        // Removed so that the Windows repair also starts without a deploy folder.
        QDir(_config.deploy_dir).removeRecursively();
        const CommandResult on_windows =
            WslDockerCompose(_config, std::make_shared<SimulatedWindowsHost>(path(QStringLiteral("host"))))
                .repair_from_release_zip(false);
        QVERIFY2(on_windows.ok, qPrintable(on_windows.stderr_text));
        QVERIFY(QFileInfo(deployed(QStringLiteral("scripts/Configure-NetworkAccess.ps1"))).isFile());
    }

    void windows_repair_needs_a_deploy_folder_in_the_package() {
        // An empty prefix puts docker/ and scripts/ at the zip's top level, with no Tarnis-Deploy
        // folder at all.
        QVERIFY(write_zip(_zip, package(QString())));
        install_host();
        const CommandResult result =
            WslDockerCompose(_config, std::make_shared<SimulatedWindowsHost>(path(QStringLiteral("host"))))
                .repair_from_release_zip(true);
        QCOMPARE(result.stderr_text,
                 QStringLiteral("Release.zip does not contain Release\\Tarnis-Deploy or Tarnis-Deploy"));
        // The Windows repair stops on this check before anything is moved: there is no backups
        // folder, and the old update.sh is still in place.
        QVERIFY(!QFileInfo::exists(backups()));
        QCOMPARE(read_bytes(deployed(QStringLiteral("scripts/update.sh"))), QByteArray("old\n"));
    }

    void continue_installation_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<Results>("steps");
        // installation, repair, prerequisites, preparation, full[, installation after the repair]
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<CommandResult>("expected");
        // Lines handed to the output callback, in order.
        QTest::addColumn<QStringList>("emitted");

        const CommandResult list = CommandResult::success(QStringLiteral("[OK] list"));
        const CommandResult missing =
            CommandResult::failure(QStringLiteral("Fehlende Komponenten: x"), 1, QStringLiteral("[FEHLT] x"));
        const CommandResult repaired =
            CommandResult::success(QStringLiteral("Deploy-Dateien aktualisiert: 5"));
        const CommandResult ready = CommandResult::success(QStringLiteral("docker ok"));
        const CommandResult not_ready = CommandResult::failure(QStringLiteral("Docker fehlt"), 10);
        const CommandResult prepared = CommandResult::success(QStringLiteral("prepared"));
        const CommandResult full = CommandResult::success(QStringLiteral("[OK] list\n\ndocker ok"));
        // Default result for steps that the row never reaches; a call to one of them would show in
        // the calls comparison.
        const CommandResult unused;
        const QStringList start = {QStringLiteral("check_installation"),
                                   QStringLiteral("check_prerequisites")};
        // The preparation runs online, so its flag shows as 0.
        const QStringList preparing = start + QStringList{QStringLiteral("prepare 0")};

        // A passing installation check and ready prerequisites end the run at once: the two stdout
        // texts are joined by a blank line, nothing is emitted and no preparation runs.
        QTest::newRow("ready host") << false << Results{list, unused, ready, unused, unused} << start
                                    << CommandResult::success(QStringLiteral("[OK] list\n\ndocker ok"))
                                    << QStringList();
        // After a repair, the installation is checked once more before the prerequisites.
        const QStringList repairing = {QStringLiteral("check_installation"), QStringLiteral("repair 0"),
                                       QStringLiteral("check_installation"),
                                       QStringLiteral("check_prerequisites")};
        // The failed check's stderr is emitted, and the final stdout starts with the repair's
        // output instead of the first check's.
        QTest::newRow("missing files repaired without backup")
            << false << Results{missing, repaired, ready, unused, unused, list} << repairing
            << CommandResult::success(QStringLiteral("Deploy-Dateien aktualisiert: 5\n\ndocker ok"))
            << QStringList{QStringLiteral("Fehlende Komponenten: x")};
        // The package holds no data folders: with Docker in place the preparation still makes them.
        const CommandResult no_data =
            CommandResult::failure(QStringLiteral("Fehlende Komponenten: State directory"), 1,
                                   QStringLiteral("[FEHLT] State directory"));
        // The second check still fails, so preparation and the full check follow even though the
        // prerequisites are ready; each failing check's stderr is emitted before the preparation's
        // own line.
        QTest::newRow("repaired, data folders still missing")
            << false << Results{missing, repaired, ready, prepared, full, no_data}
            << repairing + QStringList{QStringLiteral("prepare 0"), QStringLiteral("check_full_installation")}
            << CommandResult::success(
                   QStringLiteral("Deploy-Dateien aktualisiert: 5\n\nprepared\n\n[OK] list\n\ndocker ok"))
            << QStringList{QStringLiteral("Fehlende Komponenten: x"),
                           QStringLiteral("Fehlende Komponenten: State directory"),
                           QStringLiteral("preparing")};
        // A failed repair ends the run: its stderr and code are kept, and its stderr is also
        // appended to its stdout.
        QTest::newRow("repair fails")
            << false
            << Results{missing, CommandResult::failure(QStringLiteral("kaputt"), 1, QStringLiteral("out")),
                       unused, unused, unused}
            << QStringList{QStringLiteral("check_installation"), QStringLiteral("repair 0")}
            << CommandResult::failure(QStringLiteral("kaputt"), 1, QStringLiteral("out\n\nkaputt"))
            << QStringList{QStringLiteral("Fehlende Komponenten: x")};
        // Missing prerequisites lead to preparation and then the full check, whose stdout closes
        // the result.
        QTest::newRow("prepared, then checked")
            << false << Results{list, unused, not_ready, prepared, full}
            << preparing + QStringList{QStringLiteral("check_full_installation")}
            << CommandResult::success(QStringLiteral("[OK] list\n\nprepared\n\n[OK] list\n\ndocker ok"))
            << QStringList{QStringLiteral("Docker fehlt"), QStringLiteral("preparing")};
        // A failing full check makes the whole result fail with its stderr and code 11, after the
        // earlier stdout texts.
        QTest::newRow("full check still fails")
            << false
            << Results{list, unused, not_ready, prepared,
                       CommandResult::failure(QStringLiteral("noch nicht"), 11)}
            << preparing + QStringList{QStringLiteral("check_full_installation")}
            << CommandResult::failure(QStringLiteral("noch nicht"), 11,
                                      QStringLiteral("[OK] list\n\nprepared\n\nnoch nicht"))
            << QStringList{QStringLiteral("Docker fehlt"), QStringLiteral("preparing")};
        // A failing preparation stops the run before the full check and keeps its code 126.
        QTest::newRow("preparation fails")
            << false
            << Results{list, unused, not_ready, CommandResult::failure(QStringLiteral("abgelehnt"), 126),
                       unused}
            << preparing
            << CommandResult::failure(QStringLiteral("abgelehnt"), 126,
                                      QStringLiteral("[OK] list\n\nabgelehnt"))
            << QStringList{QStringLiteral("Docker fehlt"), QStringLiteral("preparing")};
        // On Windows, both 3010 and 194 from preparation count as success with code 3010, so 194
        // comes back as ok with 3010; the full check is skipped, and the preparation's stdout and
        // stderr both join the stdout.
        for (const int code : {3010, 194}) {
            const CommandResult restart{false, QStringLiteral("Neustart"), QStringLiteral("restart"), code};
            QTest::addRow("Windows restart %d", code)
                << true << Results{list, unused, not_ready, restart, unused} << preparing
                << CommandResult{true, QStringLiteral("[OK] list\n\nNeustart\n\nrestart"),
                                 QStringLiteral("restart"), 3010}
                << QStringList{QStringLiteral("Docker fehlt"), QStringLiteral("preparing")};
        }
        // On Linux, 3010 is an ordinary failure that stops the run like any other.
        QTest::newRow("Linux knows no restart")
            << false
            << Results{list, unused, not_ready, CommandResult::failure(QStringLiteral("restart"), 3010),
                       unused}
            << preparing
            << CommandResult::failure(QStringLiteral("restart"), 3010, QStringLiteral("[OK] list\n\nrestart"))
            << QStringList{QStringLiteral("Docker fehlt"), QStringLiteral("preparing")};
    }

    void continue_installation() {
        QFETCH(bool, windows);
        QFETCH(Results, steps);
        QFETCH(QStringList, calls);
        QFETCH(CommandResult, expected);
        QFETCH(QStringList, emitted);
        QStringList lines;
        const OutputCallback output = [&lines](const QString& line) { lines << line; };
        // A generic lambda, so the same filling and call serve both backend types; it copies the
        // calls out while the backend still exists.
        auto run = [&](auto& backend) {
            backend.installation = steps.at(0);
            backend.repair = steps.at(1);
            backend.prerequisites = steps.at(2);
            backend.preparation = steps.at(3);
            backend.full = steps.at(4);
            // Rows with five results answer every installation check with the first one.
            backend.installation_after_repair = steps.value(5, steps.at(0));
            const CommandResult result = backend.continue_installation(output);
            return std::make_pair(result, backend.calls);
        };
        std::pair<CommandResult, QStringList> outcome;
        // Each backend lives only inside its branch, which is why run() returns the calls along
        // with the result.
        if (windows) {
            ScriptedSteps<WslDockerCompose> backend(
                _config, std::make_shared<SimulatedWindowsHost>(path(QStringLiteral("host"))));
            outcome = run(backend);
        } else {
            ScriptedSteps<LinuxDockerCompose> backend(_config);
            outcome = run(backend);
        }
        const CommandResult& result = outcome.first;
        // Checks the order of steps first, then each result field, then the emitted lines.
        QCOMPARE(outcome.second, calls);
        QCOMPARE(result.ok, expected.ok);
        QCOMPARE(result.stdout_text, expected.stdout_text);
        QCOMPARE(result.stderr_text, expected.stderr_text);
        QCOMPARE(result.returncode, expected.returncode);
        QCOMPARE(lines, emitted);
    }

    // Runs the root helper's stage command directly and checks that ownership passes to the
    // calling user for the deploy folder and nothing above or outside it.
    void stager_hands_only_the_deploy_folder_to_the_user() {
        if (::geteuid() != 0) {
            QSKIP("changing owners needs root");
        }
        QVERIFY(write_zip(_zip, package()));
        install_host();
        const QString outside = path(QStringLiteral("outside.txt"));
        write_bytes(outside, "outside\n");
        // A link inside the deploy folder to a file outside it, to show that changing owners does
        // not follow links.
        QVERIFY(QFile::link(outside, deployed(QStringLiteral("docker/link"))));
        QStringList out;
        QStringList err;
        const int code = stage({_zip, _config.deploy_dir}, out, err);
        QVERIFY2(code == 0, qPrintable(err.join(QLatin1Char('\n'))));
        QCOMPARE(out.constLast(), QStringLiteral("Deploy-Dateien aktualisiert: 5"));
        QCOMPARE(read_bytes(deployed(QStringLiteral("docker/root.env"))), SECRETS);
        auto owner = [](const QString& file) {
            // lstat reads the link's own owner, not its target's.
            struct stat info {};
            ::lstat(QFile::encodeName(file).constData(), &info);
            return QStringLiteral("%1:%2").arg(info.st_uid).arg(info.st_gid);
        };
        QDirIterator it(_config.deploy_dir,
                        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        // The deploy folder itself and every entry below it, hidden ones and the link included,
        // must belong to 4242:4343.
        QCOMPARE(owner(_config.deploy_dir), QStringLiteral("4242:4343"));
        while (it.hasNext()) {
            const QString file = it.next();
            QCOMPARE(owner(file), QStringLiteral("4242:4343"));
        }
        // Neither the root above the deploy folder nor what a link points to changes hands.
        QCOMPARE(owner(_config.hollowmark_root), QStringLiteral("0:0"));
        QCOMPARE(owner(outside), QStringLiteral("0:0"));

        // Without a deploy folder argument the helper answers 2; err is cleared only afterwards,
        // so its message is not checked.
        QCOMPARE(stage({_zip}, out, err), 2);
        // A package whose only entry lies outside any Tarnis-Deploy folder.
        QVERIFY(write_zip(_zip, {{QStringLiteral("other/file"), "x"}}));
        err.clear();
        // Exit code 1 with exactly one error line.
        QCOMPARE(stage({_zip, _config.deploy_dir}, out, err), 1);
        QCOMPARE(err,
                 QStringList{QStringLiteral(
                     "Release.zip enthält keinen Tarnis-Deploy Ordner oder keine Tarnis-Deploy Dateien.")});
    }

    void stager_hands_over_the_root_that_holds_the_deploy_folder_data() {
        QTest::addColumn<QString>("deploy_dir"); // below the test folder
        QTest::addColumn<QString>(
            "installation_root"); // the option's value, below the test folder; empty: none
        QTest::addColumn<bool>("handed_over");
        QTest::addColumn<QString>("note");
        // The option names the deploy folder's parent, so that root changes hands.
        QTest::newRow("the deploy folder's parent") << "root/Tarnis-Deploy"
                                                    << "root" << true << QString();
        // Without the option, the root keeps its owner.
        QTest::newRow("not named") << "root/Tarnis-Deploy" << QString() << false << QString();
        // A deploy folder configured elsewhere says nothing about the root's owner.
        QTest::newRow("not the deploy folder's parent") << "elsewhere/Tarnis-Deploy"
                                                        << "root" << false << QString();
        // linked is a link to the installation root made by the test, so the option reaches the
        // right folder through a link; the root stays as it was and a note with the option's path
        // is printed.
        QTest::newRow("reached through a link")
            << "linked/Tarnis-Deploy"
            << "linked" << false << "Hinweis: Der Besitzer von %1 bleibt unverändert (Pfad über einen Link).";
    }

    // The scripts write beside the deploy folder (a restore swaps the state folder there, a repair
    // moves the deploy folder aside): the root that holds it is handed over too, itself only.
    void stager_hands_over_the_root_that_holds_the_deploy_folder() {
        QFETCH(QString, deploy_dir);
        QFETCH(QString, installation_root);
        QFETCH(bool, handed_over);
        QFETCH(QString, note);
        if (::geteuid() != 0) {
            QSKIP("changing owners needs root");
        }
        // A state folder with a file stands for whatever else the root holds; both must stay owned
        // by root.
        QVERIFY(QDir().mkpath(_config.hollowmark_root + QStringLiteral("/state")));
        write_bytes(_config.hollowmark_root + QStringLiteral("/state/written-by-a-container"), "data\n");
        // linked points at the installation root and is used by the last row.
        QVERIFY(QFile::link(_config.hollowmark_root, path(QStringLiteral("linked"))));
        QVERIFY(write_zip(_zip, package()));
        QStringList args = {_zip, path(deploy_dir)};
        if (!installation_root.isEmpty()) {
            // The option and its value form one argument.
            args << STAGER_INSTALLATION_ROOT_OPTION + path(installation_root);
        }
        QStringList out;
        QStringList err;
        const int code = stage(args, out, err);
        QVERIFY2(code == 0, qPrintable(err.join(QLatin1Char('\n'))));
        auto owner = [](const QString& file) {
            struct stat info {};
            ::lstat(QFile::encodeName(file).constData(), &info);
            return QStringLiteral("%1:%2").arg(info.st_uid).arg(info.st_gid);
        };
        // canonicalFilePath resolves the link in the last row, so the real deploy folder is
        // checked; in every row it belongs to the user after staging.
        QCOMPARE(owner(QFileInfo(path(deploy_dir)).canonicalFilePath()), QStringLiteral("4242:4343"));
        QCOMPARE(owner(_config.hollowmark_root),
                 handed_over ? QStringLiteral("4242:4343") : QStringLiteral("0:0"));
        // What the root holds besides the deploy folder keeps its owner, and so does the folder above.
        QCOMPARE(owner(_config.hollowmark_root + QStringLiteral("/state")), QStringLiteral("0:0"));
        QCOMPARE(owner(_config.hollowmark_root + QStringLiteral("/state/written-by-a-container")),
                 QStringLiteral("0:0"));
        // The link itself, read with lstat, keeps its owner.
        QCOMPARE(owner(path(QStringLiteral("linked"))), QStringLiteral("0:0"));
        QCOMPARE(owner(_dir.path()), QStringLiteral("0:0"));
        QCOMPARE(out.constLast(), QStringLiteral("Deploy-Dateien aktualisiert: 5"));
        if (!note.isEmpty()) {
            // %1 is the option's value as passed, not the resolved path.
            QVERIFY2(out.contains(note.arg(path(installation_root))),
                     qPrintable(out.join(QLatin1Char('\n'))));
        }
    }

    void permission_error_falls_back_to_the_stager_data() {
        QTest::addColumn<QString>("stager"); // empty: the real one
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("err");
        QTest::newRow("stager stages") << QString() << true << QString();
        // The fake stager writes one line to each stream and exits 3; the expected error puts its
        // stderr after a fixed prefix.
        QTest::newRow("stager fails")
            << QStringLiteral("#!/bin/sh\necho partial\necho 'kein Platz' >&2\nexit 3\n") << false
            << QStringLiteral("Deploy-Dateien konnten nicht erhöht aktualisiert werden: kein Platz");
    }

    // Makes a direct write to the deploy folder fail and checks that the backend runs the stager
    // instead and takes over its result.
    void permission_error_falls_back_to_the_stager() {
        QFETCH(QString, stager);
        QFETCH(bool, ok);
        QFETCH(QString, err);
        if (::geteuid() != 0) {
            QSKIP("needs root to take a foreign deploy folder away and to run the stager as root");
        }
        QVERIFY(write_zip(_zip, package()));
        install_host();
        // The deploy folder belongs to another user and only they may write it.
        QDirIterator it(_config.deploy_dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        // Owner 4242 goes to the folder and, through lchown so that links are not followed, to
        // each entry below it.
        QVERIFY(::chown(QFile::encodeName(_config.deploy_dir).constData(), 4242, 4242) == 0);
        while (it.hasNext()) {
            QVERIFY(::lchown(QFile::encodeName(it.next()).constData(), 4242, 4242) == 0);
        }

        // Replaces only the program that the backend starts as root helper; an empty program keeps
        // the real one.
        class FakeStager : public LinuxDockerCompose {
        public:
            using LinuxDockerCompose::LinuxDockerCompose;
            QString program;
            QString _root_helper_program() const override {
                return program.isEmpty() ? LinuxDockerCompose::_root_helper_program() : program;
            }
        } backend(_config);
        if (!stager.isEmpty()) {
            backend.program = path(QStringLiteral("fake-stager"));
            write_bytes(backend.program, stager.toUtf8());
            // Owner-only rights are enough because the fake stager runs as root.
            QFile::setPermissions(backend.program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QStringList lines;
        CommandResult result;
        {
            WithoutRootFileRights limited;
            QVERIFY(limited.active());
            result = backend.stage_deploy_files_from_release_zip(
                _zip, [&lines](const QString& line) { lines << line; });
        }
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.stderr_text, err);
        if (ok) {
            QCOMPARE(result.stdout_text.split(QLatin1Char('\n')).constLast(),
                     QStringLiteral("Deploy-Dateien aktualisiert: 5"));
            QCOMPARE(read_bytes(deployed(QStringLiteral("scripts/update.sh"))), QByteArray("#!/bin/sh\n"));
            QCOMPARE(read_bytes(deployed(QStringLiteral("docker/root.env"))), SECRETS);
            // The callback received a line for the replaced script.
            QVERIFY(lines.contains(QStringLiteral("Ersetzt: scripts/update.sh")));
            // The stager hands the folder to the user who runs the manager (here root).
            QCOMPARE(QFileInfo(deployed(QStringLiteral("scripts/update.sh"))).ownerId(), ::getuid());
        } else {
            // The stager's exit code comes through, stdout is its output without the trailing line
            // feed, and the deploy folder is unchanged.
            QCOMPARE(result.returncode, 3);
            QCOMPARE(result.stdout_text, QStringLiteral("partial"));
            QCOMPARE(read_bytes(deployed(QStringLiteral("scripts/update.sh"))), QByteArray("old\n"));
        }
    }
};

// Runs with a console application object only, without a GUI.
QTEST_GUILESS_MAIN(ReleaseRepairTest)
#include "tst_release_repair.moc"
