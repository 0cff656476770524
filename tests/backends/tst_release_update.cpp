// Applying release packages on both backends: the update script's arguments per system (with the
// backup settings, which update.ps1 declares and hands to its shell twin), the pinned image tags, the
// persisted command log, the manager check before staging, the components' files left out of a manager-only
// update, the network step after an update, the kept package, and the two halves of an offline installation.
// The scripts are small shell stand-ins that record their arguments; the fake powershell.exe runs the Windows
// ones.

#include "backends/linux_docker_compose.h"
#include "backends/release_update.h"
#include "config/applied_release.h"
#include "config/paths.h"
#include "support/test_support.h"
#include "support/windows_setup.h"
#include "support/zip_fixture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include <type_traits>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// Records its arguments in "<script>.args" beside itself, appends FAKE_SCRIPT_LOG to the file
// given last (the log path), prints FAKE_SCRIPT_OUT and exits with FAKE_SCRIPT_EXIT.
const QByteArray FAKE_SCRIPT = R"sh(#!/bin/sh
name=$(basename "$0")
printf '%s\n' "$@" > "$(dirname "$0")/$name.args"
last=
for arg in "$@"; do last=$arg; done
if [ -n "${FAKE_SCRIPT_LOG:-}" ]; then mkdir -p "$(dirname "$last")" && printf '%s\n' "$FAKE_SCRIPT_LOG" >> "$last"; fi
echo "${FAKE_SCRIPT_OUT:-$name ran}"
if [ "${FAKE_SCRIPT_EXIT:-0}" != 0 ]; then echo "$name failed" >&2; fi
exit "${FAKE_SCRIPT_EXIT:-0}"
)sh";

// Each name here is written twice by write_release, once as .sh and once as .ps1. With
// docker-compose.yml and .env, a plain package therefore holds 8 entries. That is the
// "Deploy-Dateien aktualisiert: 8" the offline tests expect, and one extra manager entry makes it
// 9.
const QStringList SCRIPTS = {QStringLiteral("update"), QStringLiteral("start-offline"),
                             QStringLiteral("load-offline-images")};

// Sets a file's modification time (Qt needs the file open for that).
bool set_modified(const QString& path, const QDateTime& time) {
    // Opening in Append mode leaves the content as it is. The result is false when the file cannot
    // be opened or its time cannot be set, so callers wrap this in QVERIFY.
    QFile file(path);
    return file.open(QIODevice::Append) && file.setFileTime(time, QFileDevice::FileModificationTime);
}

// This is the .env every written package carries. Tests look for its MONGO_IMAGE line and its
// 1.0.0 web tag in the deployed .env to tell whether the release's image settings were staged.
const QByteArray RELEASE_ENV =
    "MONGO_IMAGE=ghcr.io/hollowmark/tarnis-mongodb:7.0.14\nTARNIS_WEB_IMAGE_TAG=1.0.0\n";

// A backend whose preparation answers as told and whose web access step records that it ran.
template <typename Base> class ScriptedSteps : public Base {
public:
    using Base::Base;

    // When left empty, prepare_prerequisites succeeds with the text "prepared". Tests set it to
    // make preparation fail or to return a restart code.
    std::optional<CommandResult> preparation;
    // When left empty, the web step passes on the result it was given. When set, it replaces that
    // result, which is how a failing network step is simulated.
    std::optional<CommandResult> start_step;
    // One entry per preparation call, "offline" or "online" after the flag. Tests compare the
    // whole list, so an extra call would show up as an extra entry.
    QStringList preparations;
    // Gets one "web" entry per run of the Windows web access step. It stays empty on Linux.
    QStringList start_steps;

    CommandResult prepare_prerequisites(const OutputCallback&, bool offline) override {
        // The mode is recorded before the answer is chosen, so it appears even when the
        // preparation fails.
        preparations << (offline ? QStringLiteral("offline") : QStringLiteral("online"));
        return preparation.value_or(CommandResult::success(QStringLiteral("prepared")));
    }

protected:
    // Only the Windows backend has a web access step; Linux keeps the base's unchanged result.
    CommandResult _with_web_lan_access(const CommandResult& result, const OutputCallback& callback) override {
        // This is resolved at compile time per instantiation. LinuxBackend forwards to its base
        // without recording anything, which is why every Linux row expects an empty start_steps.
        if constexpr (!std::is_same_v<Base, WslDockerCompose>) {
            return Base::_with_web_lan_access(result, callback);
        }
        // Recording happens before the answer, so a failing web step still counts as having run.
        start_steps << QStringLiteral("web");
        return start_step.value_or(result);
    }
};

using LinuxBackend = ScriptedSteps<LinuxDockerCompose>;
using WindowsBackend = ScriptedSteps<WslDockerCompose>;

} // namespace

// init rebuilds _config before every test function and data row. A field one test changes, such as
// backup_root or stack_image_tags, never reaches the next.
class ReleaseUpdateTest : public QObject, public SimulatedWindowsSetup {
    Q_OBJECT

    AppConfig _config;

    // Without an argument this is the package the tests apply. init also writes Bundled.zip, which
    // stays the configured release_zip_path, so the two can be told apart when a package is
    // resolved.
    QString package(const QString& name = QStringLiteral("Release.zip")) const {
        return path(QStringLiteral("packages/") + name);
    }
    // Paths under the deploy folder, where a package's Release/Tarnis-Deploy/ entries end up once
    // staged.
    QString deploy(const QString& relative) const { return _config.deploy_dir + QLatin1Char('/') + relative; }
    // A release package with the fake scripts of both systems; `extra` entries below the prefix.
    bool write_release(const QString& zip, const ZipEntries& extra = {}) const {
        // Every package starts from the compose file and RELEASE_ENV under the same prefix the
        // extra entries get. An extra "manager/TarnisManager.exe" is therefore staged as
        // deploy("manager/TarnisManager.exe").
        ZipEntries entries = {
            {QStringLiteral("Release/Tarnis-Deploy/docker/docker-compose.yml"), "services: {}\n"},
            {QStringLiteral("Release/Tarnis-Deploy/docker/.env"), RELEASE_ENV}};
        // Both systems' scripts go into every package, so the same zip serves the Linux and the
        // Windows backend.
        for (const QString& script : SCRIPTS) {
            for (const QString& ext : {QStringLiteral(".sh"), QStringLiteral(".ps1")}) {
                entries.append(
                    {QStringLiteral("Release/Tarnis-Deploy/scripts/") + script + ext, FAKE_SCRIPT});
            }
        }
        // Extras are appended after the base entries.
        for (const auto& [name, data] : extra) {
            entries.append({QStringLiteral("Release/Tarnis-Deploy/") + name, data});
        }
        // False when the zip cannot be written. Callers check it with QVERIFY so a broken fixture
        // fails the test early.
        return write_zip(zip, entries);
    }
    // A new backend per call. Only the shared _config ties its runs to the previous ones.
    std::unique_ptr<LinuxBackend> linux_backend() const { return std::make_unique<LinuxBackend>(_config); }
    std::unique_ptr<WindowsBackend> windows_backend() const {
        // The Windows backend also takes the simulated host, whose restricted folders and errors
        // the staging tests read and inject.
        return std::make_unique<WindowsBackend>(_config, host());
    }
    // The arguments the script got in its last run; empty when it did not run.
    QStringList script_args(const QString& script) const {
        // The scripts run from scripts_dir after staging, and FAKE_SCRIPT writes "<name>.args"
        // beside itself. This is where the arguments of the latest run are found.
        const QString file = _config.scripts_dir + QLatin1Char('/') + script + QStringLiteral(".args");
        if (!QFileInfo::exists(file)) {
            return {};
        }
        // SkipEmptyParts drops the trailing newline's empty part. It would also drop an argument
        // that is an empty string.
        return QString::fromUtf8(read_bytes(file)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    bool script_ran(const QString& script) const {
        // Checks only that the .args file exists. A script that ran with no arguments still
        // counts, while script_args alone could not tell that case from no run.
        return QFileInfo::exists(_config.scripts_dir + QLatin1Char('/') + script + QStringLiteral(".args"));
    }

private Q_SLOTS:
    // A failing set_up aborts the whole test case, not just the first function.
    void initTestCase() { QVERIFY(set_up()); }

    void init() {
        // The simulated host goes back to its start state. Restricted folders and an injected
        // restriction error from one test must not carry over.
        reset_host();
        // Removing hm, packages and state means each test begins with nothing deployed, no package
        // files and no record of an applied package.
        QDir(path(QStringLiteral("hm"))).removeRecursively();
        QDir(path(QStringLiteral("packages"))).removeRecursively();
        QDir(path(QStringLiteral("state"))).removeRecursively();
        // Every test begins from config(). The deploy, scripts and compose folders are then
        // pointed into the test's own tree.
        _config = config();
        _config.deploy_dir = path(QStringLiteral("hm/Tarnis-Deploy"));
        _config.scripts_dir = _config.deploy_dir + QStringLiteral("/scripts");
        _config.compose_project_dir = _config.deploy_dir + QStringLiteral("/docker");
        // The configured package is Bundled.zip, while package() defaults to Release.zip.
        // resolve_release_zip_path results can then show which of the two won.
        _config.release_zip_path = package(QStringLiteral("Bundled.zip"));
        // State files under XDG_STATE_HOME land in a folder the lines above remove at every init.
        env().set("XDG_STATE_HOME", path(QStringLiteral("state")));
        // Without these variables, FAKE_SCRIPT exits 0, prints "<name> ran" and writes no log
        // line. Tests set only what they change.
        for (const char* name : {"FAKE_SCRIPT_LOG", "FAKE_SCRIPT_OUT", "FAKE_SCRIPT_EXIT"}) {
            env().unset(name);
        }
        // Both packages get the same content. Only their paths and modification times differ.
        QVERIFY(write_release(package(QStringLiteral("Bundled.zip"))));
        QVERIFY(write_release(package()));
    }

    void update_arguments_data() {
        QTest::addColumn<bool>("windows");
        // The flag order matches the assignments in update_arguments: index 0 is skip_backup and
        // index 4 is skip_manager_update.
        QTest::addColumn<QList<bool>>("flags"); // skip backup, compress, offline, skip docker, skip manager
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("web_step");
        // -ServiceList is expected only in Windows rows where the components are updated. No Linux
        // row expects it.
        const QString services = QStringLiteral("mongodb,api,ingestion,web");
        // The staged manager's hash goes with the process id, and only where the manager is replaced.
        const QString HASH = QStringLiteral("ab12");
        // PID, LOG and BACKUP are swapped in update_arguments for the process id, the real log
        // path and the configured backup settings.
        QTest::newRow("windows, everything updated")
            << true << QList<bool>{false, false, false, false, false}
            << QStringList{"-ManagerProcessId", "PID",    "-ManagerSha256", HASH,  "-ServiceList", services,
                           "-AutoRollbackOnFailure", "BACKUP", "-LogPath", "LOG"}
            << true;
        // With the manager skipped, both -ManagerProcessId and -ManagerSha256 are left out.
        // -SkipManagerUpdate appears instead.
        QTest::newRow("windows, manager skipped")
            << true << QList<bool>{false, false, false, false, true}
            << QStringList{"-SkipManagerUpdate", "-ServiceList", services, "-AutoRollbackOnFailure", "BACKUP",
                           "-LogPath",           "LOG"}
            << true;
        // Skipping the components removes -ServiceList and the web step (false).
        // -AutoRollbackOnFailure is absent here, while backup is not skipped.
        QTest::newRow("windows, components skipped")
            << true << QList<bool>{false, false, false, true, false}
            << QStringList{"-SkipDockerUpdate", "-ManagerProcessId", "PID", "-ManagerSha256", HASH, "BACKUP",
                           "-LogPath", "LOG"}
            << false;
        // Skipping the backup removes -AutoRollbackOnFailure, but the BACKUP settings still
        // follow.
        QTest::newRow("windows, no backup")
            << true << QList<bool>{true, false, false, false, false}
            << QStringList{"-SkipBackup", "-ManagerProcessId", "PID", "-ManagerSha256", HASH, "-ServiceList",
                           services, "BACKUP", "-LogPath", "LOG"}
            << true;
        // With every switch set, only the five switches, the backup settings and the log path
        // remain.
        QTest::newRow("windows, every switch")
            << true << QList<bool>{true, true, true, true, true}
            << QStringList{"-SkipBackup",        "-CompressBackup", "-Offline", "-SkipDockerUpdate",
                           "-SkipManagerUpdate", "BACKUP",          "-LogPath", "LOG"}
            << false;
        // Linux gets no manager or service arguments and never runs the web step, so web_step is
        // false in every Linux row.
        QTest::newRow("linux, everything updated")
            << false << QList<bool>{false, false, false, false, false}
            << QStringList{"--auto-rollback-on-failure", "BACKUP", "--log-path", "LOG"} << false;
        QTest::newRow("linux, compressed backup")
            << false << QList<bool>{false, true, false, false, false}
            << QStringList{"--compress-backup", "--auto-rollback-on-failure", "BACKUP", "--log-path", "LOG"}
            << false;
        // The switches keep a fixed order: --skip-backup comes before --offline even though they
        // sit at indexes 0 and 2 of the flags.
        QTest::newRow("linux, offline without backup")
            << false << QList<bool>{true, false, true, false, false}
            << QStringList{"--skip-backup", "--offline", "BACKUP", "--log-path", "LOG"} << false;
        // No Linux manager switch exists. Skipping the manager adds nothing, and only
        // --skip-docker-update appears.
        QTest::newRow("linux, components and manager skipped")
            << false << QList<bool>{false, false, false, true, true}
            << QStringList{"--skip-docker-update", "BACKUP", "--log-path", "LOG"} << false;
    }

    void update_arguments() {
        QFETCH(bool, windows);
        QFETCH(QList<bool>, flags);
        QFETCH(QStringList, expected);
        QFETCH(bool, web_step);
        UpdateOptions options;
        options.skip_backup = flags.at(0);
        options.compress_backup = flags.at(1);
        options.offline = flags.at(2);
        options.skip_docker_update = flags.at(3);
        options.skip_manager_update = flags.at(4);
        options.manager_sha256 = QStringLiteral("ab12");
        // The start_steps list is reached through the concrete type before ownership moves into
        // the base pointer. The pointer stays valid because the object itself does not move.
        std::unique_ptr<DockerBackendBase> backend;
        QStringList* steps = nullptr;
        if (windows) {
            auto w = windows_backend();
            steps = &w->start_steps;
            backend = std::move(w);
        } else {
            auto l = linux_backend();
            steps = &l->start_steps;
            backend = std::move(l);
        }
        // No output callback is given. The package is passed explicitly, not resolved from the
        // configuration.
        const CommandResult result = backend->update(options, {}, package());
        QVERIFY2(result.ok, qPrintable(result.stderr_text));

        const QString script = windows ? QStringLiteral("update.ps1") : QStringLiteral("update.sh");
        QStringList args = script_args(script);
        QVERIFY(!args.isEmpty());
        // The log path is always the last argument, which is also the file FAKE_SCRIPT appends to.
        const QString log = args.last();
        // The log name is "update-" then groups of 8, 6 and 3 digits joined by hyphens, then
        // ".log". An optional extra "-<digits>" lets two runs in the same millisecond get
        // different files.
        QVERIFY2(QRegularExpression(QStringLiteral("/update-\\d{8}-\\d{6}-\\d{3}(-\\d+)?\\.log$"))
                     .match(log)
                     .hasMatch(),
                 qPrintable(log));
        // The LOG marker is replaced by the exact path the script received, since its timestamp
        // cannot be predicted.
        expected.replace(expected.indexOf(QStringLiteral("LOG")), log);
        // The configured backup settings, the same on every run.
        const QStringList backup = windows ? QStringList{"-BackupRoot",         _config.backup_root,
                                                         "-MongoContainerName", "tarnis-mongodb",
                                                         "-RetentionDays",      "30",
                                                         "-MongoImage",         "mongo:7"}
                                           : QStringList{"--backup-root",          _config.backup_root,
                                                         "--mongo-container-name", "tarnis-mongodb",
                                                         "--retention-days",       "30",
                                                         "--mongo-image",          "mongo:7"};
        const qsizetype at = expected.indexOf(QStringLiteral("BACKUP"));
        QVERIFY(at >= 0);
        // The single BACKUP entry is replaced by the eight-item list. For "linux, everything
        // updated", at is 1, and the result is --auto-rollback-on-failure, the eight backup items,
        // --log-path and the log.
        expected = expected.mid(0, at) + backup + expected.mid(at + 1);
        // Only rows that replace the manager carry PID. Manager-skipped rows have no entry to
        // replace.
        if (const qsizetype pid = expected.indexOf(QStringLiteral("PID")); pid >= 0) {
            expected.replace(pid, QString::number(QCoreApplication::applicationPid()));
        }
        QCOMPARE(args, expected);
        // Only a Windows run that updates the components runs the web step, exactly once.
        QCOMPARE(*steps, web_step ? QStringList{QStringLiteral("web")} : QStringList{});
        // The scripts were refreshed from the package before the run.
        QCOMPARE(read_bytes(_config.scripts_dir + QLatin1Char('/') + script), FAKE_SCRIPT);
    }

    void backup_settings_reach_the_update_script_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("skip_backup");
        QTest::addColumn<QString>("image");
        // These arguments sit directly before "--log-path <log>", that is, they end two from the
        // end.
        QTest::addColumn<QStringList>("expected"); // the arguments between the switches and the log path
        // The image is passed through unchanged, registry and tag included.
        const QString image = QStringLiteral("registry.example/tarnis-mongodb:7.0.14");
        // A retention of 0 must reach the script as "0" and not be dropped as an unset value.
        QTest::newRow("linux, keep all backups")
            << false << false << image
            << QStringList{"--backup-root",    "ROOT", "--mongo-container-name", "db-main",
                           "--retention-days", "0",    "--mongo-image",          image};
        QTest::newRow("windows, keep all backups")
            << true << false << image
            << QStringList{"-BackupRoot",    "ROOT", "-MongoContainerName", "db-main",
                           "-RetentionDays", "0",    "-MongoImage",         image};
        // Without an image the script's own default serves, as for a backup from the menu.
        QTest::newRow("linux, no image")
            << false << false << QString()
            << QStringList{"--backup-root",    "ROOT", "--mongo-container-name", "db-main",
                           "--retention-days", "0"};
        // Without an image, only the image option is missing. The other three settings are still
        // passed.
        QTest::newRow("windows, no image")
            << true << false << QString()
            << QStringList{"-BackupRoot", "ROOT", "-MongoContainerName", "db-main", "-RetentionDays", "0"};
        // The settings still decide where the safety copy of a rollback is read from.
        QTest::newRow("windows, no backup")
            << true << true << image
            << QStringList{"-BackupRoot",    "ROOT", "-MongoContainerName", "db-main",
                           "-RetentionDays", "0",    "-MongoImage",         image};
    }

    // The update's backup is made with the configured folder, container, retention and image, not
    // with the script's defaults (a retention of 0 keeps every backup).
    void backup_settings_reach_the_update_script() {
        // skip_backup is the only option set. Every other UpdateOptions field keeps its default.
        QFETCH(bool, windows);
        QFETCH(bool, skip_backup);
        QFETCH(QString, image);
        QFETCH(QStringList, expected);
        _config.backup_root = path(QStringLiteral("elsewhere/backups"));
        _config.backup_retention_days = 0;
        _config.mongo_container_name = QStringLiteral("db-main");
        _config.mongo_image = image;
        // The ROOT marker takes the backup root set on the next lines, so the expected path
        // changes with the test folder.
        expected.replace(expected.indexOf(QStringLiteral("ROOT")), _config.backup_root);
        UpdateOptions options;
        options.skip_backup = skip_backup;
        std::unique_ptr<DockerBackendBase> backend;
        if (windows) {
            backend = windows_backend();
        } else {
            backend = linux_backend();
        }
        const CommandResult result = backend->update(options, {}, package());
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        const QStringList args =
            script_args(windows ? QStringLiteral("update.ps1") : QStringLiteral("update.sh"));
        // At least one argument must come before the settings, and the final two are the log
        // option and its path.
        QVERIFY(args.size() > expected.size() + 2);
        // Compares the slice that ends two before the end. With 6 expected items and N arguments,
        // that is arguments N-8 through N-3.
        QCOMPARE(args.mid(args.size() - 2 - expected.size(), expected.size()), expected);
    }

    // update.ps1 declares every parameter the manager passes it, and hands the backup settings on to
    // update.sh under the options that update.sh reads. PowerShell refuses a run that names an
    // undeclared parameter, and a setting that is declared but not handed on is silently lost.
    void windows_update_script_takes_the_manager_arguments() {
        // These are the release scripts from the source tree, not the FAKE_SCRIPT copies the other
        // tests stage.
        const QString scripts = QStringLiteral(TARNIS_SOURCE_DIR "/release/Release/Tarnis-Deploy/scripts/");
        const QString ps1 = QString::fromUtf8(read_bytes(scripts + QStringLiteral("update.ps1")));
        const QString sh = QString::fromUtf8(read_bytes(scripts + QStringLiteral("update.sh")));
        const qsizetype start = ps1.indexOf(QStringLiteral("param("));
        // The parameter block is taken to end at the first line that starts with ")". A
        // parenthesised default value on its own line inside the block would end it early.
        const qsizetype end = ps1.indexOf(QStringLiteral("\n)"), start);
        QVERIFY(start >= 0 && end > start);
        QSet<QString> declared;
        const QRegularExpression parameter(QStringLiteral("\\$([A-Za-z]+)"));
        for (auto it = parameter.globalMatch(ps1.mid(start, end - start)); it.hasNext();) {
            // Names are compared in lower case because PowerShell matches parameter names without
            // regard to case.
            declared.insert(it.next().captured(1).toLower());
        }

        // A non-empty image makes -MongoImage appear, so its declaration is checked too.
        _config.mongo_image = QStringLiteral("mongo:7");
        auto backend = windows_backend();
        QStringList passed;
        // One run with every option false and one with every option true. Between them, every
        // switch and every value option the manager can pass is collected.
        for (const bool skip : {false, true}) {
            UpdateOptions options;
            options.skip_backup = options.compress_backup = options.offline = skip;
            options.skip_docker_update = options.skip_manager_update = skip;
            passed << backend->_update_script_args(options, QStringLiteral("update.log"));
        }
        for (const QString& arg : std::as_const(passed)) {
            // Only entries starting with '-' are taken as parameter names. Their values, such as
            // the log name or "30", are skipped.
            if (arg.startsWith(QLatin1Char('-'))) {
                QVERIFY2(declared.contains(arg.mid(1).toLower()), qPrintable(arg));
            }
        }
        const QList<std::pair<QString, QString>> forwarded = {
            {"BackupRoot", "--backup-root"},
            {"MongoContainerName", "--mongo-container-name"},
            {"RetentionDays", "--retention-days"},
            {"MongoImage", "--mongo-image"}};
        for (const auto& [name, option] : forwarded) {
            // update.ps1 must append the shell option to $twinArgs on a line that later uses the
            // PowerShell variable. \b keeps $RetentionDays from matching a longer variable name
            // that begins the same way.
            const QRegularExpression hands_on(QStringLiteral("\\$twinArgs \\+= @\\('%1', [^\\n]*\\$%2\\b")
                                                  .arg(QRegularExpression::escape(option), name));
            QVERIFY2(hands_on.match(ps1).hasMatch(), qPrintable(name));
            // update.sh must have a case arm for the option at eight spaces of indent that demands
            // a value, or the handed-on setting would not be read.
            QVERIFY2(sh.contains(QStringLiteral("\n        %1) tarnis_need_value").arg(option)),
                     qPrintable(option));
        }
    }

    void image_tags_data() {
        QTest::addColumn<bool>("offline");
        QTest::addColumn<bool>("respect");
        QTest::addColumn<QByteArray>("tag");
        // Online with pins respected, the configured web tag 2.0.0 replaces the release's 1.0.0.
        QTest::newRow("online") << false << true << QByteArray("TARNIS_WEB_IMAGE_TAG=2.0.0");
        QTest::newRow("online, tags not respected")
            << false << false << QByteArray("TARNIS_WEB_IMAGE_TAG=1.0.0");
        // Offline, the release's tag stays even though pins are respected.
        QTest::newRow("offline") << true << true << QByteArray("TARNIS_WEB_IMAGE_TAG=1.0.0");
    }

    void image_tags() {
        QFETCH(bool, offline);
        QFETCH(bool, respect);
        QFETCH(QByteArray, tag);
        // The pin is keyed by service name. Only the web tag is pinned, so MONGO_IMAGE is not
        // involved.
        _config.stack_image_tags[QStringLiteral("web")] = QStringLiteral("2.0.0");
        // The deploy .env already holds the release values. The check is therefore about what the
        // update leaves in it, not about a file created fresh.
        write_bytes(deploy(QStringLiteral("docker/.env")), RELEASE_ENV);
        UpdateOptions options;
        options.offline = offline;
        options.respect_stack_image_tags = respect;
        const CommandResult result = linux_backend()->update(options, {}, package());
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QVERIFY2(read_bytes(deploy(QStringLiteral("docker/.env"))).contains(tag),
                 read_bytes(deploy(QStringLiteral("docker/.env"))).constData());
    }

    void persisted_log_data() {
        // When non-empty, FAKE_SCRIPT appends this text to the log file given as its last
        // argument.
        QTest::addColumn<QString>("script_log"); // what the script writes to its log; empty: nothing
        QTest::addColumn<QString>("script_out");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<bool>("log_appended");
        // Failing with exit code 3 must still write the manager's own log.
        QTest::newRow("no log, success") << ""
                                         << "all done" << 0 << true;
        QTest::newRow("no log, failure") << ""
                                         << "half done" << 3 << true;
        QTest::newRow("own log") << "[log] step one\n[log] step two"
                                 << "all done" << 0 << true;
        // The script's log equals what it printed. In this row the output is not followed by the
        // log path and log text.
        QTest::newRow("own log already shown") << "[log] all done"
                                               << "[log] all done" << 0 << false;
    }

    void persisted_log() {
        QFETCH(QString, script_log);
        QFETCH(QString, script_out);
        QFETCH(int, exit_code);
        QFETCH(bool, log_appended);
        // The variable is only set when there is log text. FAKE_SCRIPT then writes nothing and the
        // manager's own log is what the file holds.
        if (!script_log.isEmpty()) {
            env().set("FAKE_SCRIPT_LOG", script_log);
        }
        env().set("FAKE_SCRIPT_OUT", script_out);
        env().set("FAKE_SCRIPT_EXIT", QString::number(exit_code));
        UpdateOptions options;
        options.skip_docker_update = true;
        const CommandResult result = linux_backend()->update(options, {}, package());
        // A failing exit code reaches the caller as ok false, with the same return code and the
        // script's stderr.
        QCOMPARE(result.ok, exit_code == 0);
        QCOMPARE(result.returncode, exit_code);
        QCOMPARE(result.stderr_text, exit_code == 0 ? QString() : QStringLiteral("update.sh failed"));

        // The last argument is the log path. The file must exist both when the script wrote it and
        // when it did not.
        const QString log = script_args(QStringLiteral("update.sh")).last();
        QVERIFY(QFileInfo(log).isFile());
        const QString log_text = QString::fromUtf8(read_bytes(log)).trimmed();
        if (script_log.isEmpty()) {
            const QStringList lines = log_text.split(QLatin1Char('\n'));
            // The manager's own log opens with a bracketed "YYYY-MM-DD HH:MM:SS" stamp and a fixed
            // title.
            QVERIFY2(QRegularExpression(
                         QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] Tarnis Manager "
                                        "command log$"))
                         .match(lines.first())
                         .hasMatch(),
                     qPrintable(lines.first()));
            QCOMPARE(lines.mid(1), (QStringList{QStringLiteral("Exitcode: %1").arg(exit_code), QString(),
                                                QStringLiteral("STDOUT:"), script_out, QString(),
                                                QStringLiteral("STDERR:"), result.stderr_text})
                                       .mid(0, exit_code == 0 ? 6 : 7));
        } else {
            QCOMPARE(log_text, script_log);
        }
        if (log_appended) {
            // When appended, stdout becomes the script output, a blank line, "Logdatei: <path>", a
            // blank line, then the trimmed log text.
            QCOMPARE(result.stdout_text,
                     script_out + QStringLiteral("\n\nLogdatei: ") + log + QStringLiteral("\n\n") + log_text);
        } else {
            QCOMPARE(result.stdout_text, script_out);
        }
    }

    void linux_refuses_a_package_that_needs_a_new_manager() {
        ReleaseUpdateOptions options;
        // The Linux backend rejects a package that must bring a new manager. It returns the fixed
        // code TARNIS_LINUX_MANAGER_PACKAGE_REQUIRED.
        options.require_manager_exe = true;
        const CommandResult result = linux_backend()->apply_release_zip_update(package(), options);
        QCOMPARE(result.ok, false);
        QCOMPARE(result.stderr_text, QStringLiteral("TARNIS_LINUX_MANAGER_PACKAGE_REQUIRED"));
        QCOMPARE(result.returncode, 1);
        // The refusal comes before anything is staged. Neither the deploy folder nor the applied
        // package exists afterwards.
        QVERIFY(!QFileInfo::exists(_config.deploy_dir));
        QVERIFY(!QFileInfo::exists(applied_release_zip_path()));
    }

    void manager_is_looked_for_before_staging_data() {
        QTest::addColumn<bool>("with_manager");
        QTest::newRow("package without the manager") << false;
        QTest::newRow("package with the manager") << true;
    }

    void manager_is_looked_for_before_staging() {
        QFETCH(bool, with_manager);
        // Release.zip is rewritten, so only the manager entry differs between the two rows.
        QVERIFY(write_release(package(), with_manager
                                             ? ZipEntries{{QStringLiteral("manager/TarnisManager.exe"), "MZ"}}
                                             : ZipEntries{}));
        auto backend = windows_backend();
        // Only folders restricted during this run are looked at later. Earlier ones from the
        // simulated host do not count.
        const qsizetype restricted_before = host()->restricted_folders().size();
        ReleaseUpdateOptions options;
        options.require_manager_exe = true;
        QStringList lines;
        const CommandResult result = backend->apply_release_zip_update(
            package(), options, [&lines](const QString& line) { lines << line; });
        if (!with_manager) {
            QCOMPARE(result.ok, false);
            // The message names the deploy path where the manager file was expected.
            QCOMPARE(
                result.stderr_text,
                QStringLiteral("Das Update-Paket enthält keine TarnisManager.exe für das Manager-Update: ") +
                    deploy(QStringLiteral("manager/TarnisManager.exe")));
            QCOMPARE(result.returncode, 1);
            // Nothing of the package reached the host.
            QVERIFY(!QFileInfo::exists(_config.deploy_dir));
            QVERIFY(!script_ran(QStringLiteral("update.ps1")));
            return;
        }
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(read_bytes(deploy(QStringLiteral("manager/TarnisManager.exe"))), QByteArray("MZ"));
        // 9 files are staged: the 8 base entries plus the manager. The staging count comes first
        // in stdout, followed by the script's own output.
        QVERIFY(
            result.stdout_text.startsWith(QStringLiteral("Deploy-Dateien aktualisiert: 9\nupdate.ps1 ran")));
        // The staging count also went to the callback line by line, not only into the result.
        QVERIFY(lines.contains(QStringLiteral("Deploy-Dateien aktualisiert: 9")));
        // The running manager is replaced only by a file with the hash of the staged one.
        const QStringList args = script_args(QStringLiteral("update.ps1"));
        QVERIFY(args.contains(QStringLiteral("-ManagerProcessId")));
        const qsizetype hash = args.indexOf(QStringLiteral("-ManagerSha256"));
        QVERIFY2(hash > 0 && hash + 1 < args.size(), qPrintable(args.join(QLatin1Char(' '))));
        // The hash is the lower-case hex SHA-256 of the staged bytes "MZ". The running manager is
        // then replaced only by a file with that hash.
        QCOMPARE(args.at(hash + 1),
                 QString::fromLatin1(QCryptographicHash::hash("MZ", QCryptographicHash::Sha256).toHex()));
        // The installation root got its protected access list before anything was written.
        QVERIFY(host()->restricted_folders().mid(restricted_before).contains(_config.hollowmark_root));
    }

    // Where the installation root cannot be protected, nothing of the package is written.
    void staging_stops_when_the_installation_root_cannot_be_protected() {
        // The injected error makes the simulated host fail to restrict a folder.
        host()->set_folder_restriction_error(5);
        const CommandResult result =
            windows_backend()->apply_release_zip_update(package(), ReleaseUpdateOptions());
        QCOMPARE(result.ok, false);
        // The error names the installation root it could not protect.
        QVERIFY2(result.stderr_text.contains(_config.hollowmark_root), qPrintable(result.stderr_text));
        QVERIFY(!QFileInfo::exists(_config.deploy_dir));
        QVERIFY(!script_ran(QStringLiteral("update.ps1")));
    }

    void manager_only_update_leaves_the_components_files_alone() {
        // The deployed compose file and .env already hold other values. The update must leave the
        // compose file as it is.
        write_bytes(deploy(QStringLiteral("docker/docker-compose.yml")), "services: {old: {}}\n");
        write_bytes(deploy(QStringLiteral("docker/.env")), "TARNIS_WEB_IMAGE_TAG=0.9.0\n");
        QVERIFY(write_release(package(), {{QStringLiteral("manager/TarnisManager.exe"), "MZ"}}));
        ReleaseUpdateOptions options;
        // A manager-only update: no components, a required manager file and no backup.
        options.update_docker = false;
        options.require_manager_exe = true;
        options.skip_backup = true;
        auto backend = windows_backend();
        const CommandResult result = backend->apply_release_zip_update(package(), options);
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(read_bytes(deploy(QStringLiteral("docker/docker-compose.yml"))),
                 QByteArray("services: {old: {}}\n"));
        // The release's image settings stayed out; only the settings' pins are written, as at every start.
        const QByteArray env_file = read_bytes(deploy(QStringLiteral("docker/.env")));
        // Neither the release's MONGO_IMAGE nor its 1.0.0 tag may reach the deployed .env.
        QVERIFY2(!env_file.contains("MONGO_IMAGE") && !env_file.contains("1.0.0"), env_file.constData());
        QCOMPARE(read_bytes(deploy(QStringLiteral("manager/TarnisManager.exe"))), QByteArray("MZ"));
        // The scripts are refreshed from the package even though the components are not updated.
        QCOMPARE(read_bytes(deploy(QStringLiteral("scripts/update.ps1"))), FAKE_SCRIPT);
        QVERIFY(script_args(QStringLiteral("update.ps1")).contains(QStringLiteral("-SkipDockerUpdate")));
        // Skipping the components also skips the Windows web step.
        QCOMPARE(backend->start_steps, QStringList{});
        // The package was not the components' update, so it does not become what repairs stage.
        QVERIFY(!QFileInfo::exists(applied_release_zip_path()));
        // With no applied package, resolution falls back to the configured Bundled.zip.
        QCOMPARE(resolve_release_zip_path(_config), package(QStringLiteral("Bundled.zip")));
    }

    void applied_package_is_kept_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<int>("script_exit");
        // When non-empty, the web step fails with this text in the Windows rows.
        QTest::addColumn<QString>("step_error"); // the network step's error text; empty: it succeeds
        QTest::addColumn<QString>("stderr_text");
        // Whether the update counts as installed and its package is kept. This differs from
        // result.ok when only the network step fails.
        QTest::addColumn<bool>("installed");
        QTest::newRow("linux") << false << 0 << ""
                               << "" << true;
        QTest::newRow("windows") << true << 0 << ""
                                 << "" << true;
        // A failing network step whose text already starts with the marker is passed on unchanged.
        QTest::newRow("windows, network step fails")
            << true << 0 << "TARNIS_NETWORK_ACCESS_FAILED\n{\"ReasonCode\":\"WSL_WEB_UNREACHABLE\"}"
            << "TARNIS_NETWORK_ACCESS_FAILED\n{\"ReasonCode\":\"WSL_WEB_UNREACHABLE\"}" << true;
        // Without the marker, "TARNIS_NETWORK_ACCESS_FAILED" is placed on its own line before the
        // step's text.
        QTest::newRow("windows, network step fails without its marker")
            << true << 0 << "netsh failed"
            << "TARNIS_NETWORK_ACCESS_FAILED\nnetsh failed" << true;
        // The script's failure text is what FAKE_SCRIPT prints on stderr for a nonzero exit.
        QTest::newRow("windows, update script fails") << true << 5 << ""
                                                      << "update.ps1 failed" << false;
        QTest::newRow("linux, update script fails") << false << 5 << ""
                                                    << "update.sh failed" << false;
    }

    void applied_package_is_kept() {
        QFETCH(bool, windows);
        QFETCH(int, script_exit);
        QFETCH(QString, step_error);
        QFETCH(QString, stderr_text);
        QFETCH(bool, installed);
        // The exit code applies to every script run in this test.
        env().set("FAKE_SCRIPT_EXIT", QString::number(script_exit));
        // The bundled package is older than the one applied now.
        QVERIFY(
            set_modified(package(QStringLiteral("Bundled.zip")), QDateTime::currentDateTime().addDays(-30)));
        std::unique_ptr<DockerBackendBase> backend;
        if (windows) {
            auto w = windows_backend();
            if (!step_error.isEmpty()) {
                // Only a non-empty step_error replaces the web step's result.
                w->start_step = CommandResult::failure(step_error);
            }
            backend = std::move(w);
        } else {
            backend = linux_backend();
        }
        // Default options and no callback.
        const CommandResult result = backend->apply_release_zip_update(package());
        QCOMPARE(result.ok, installed && step_error.isEmpty());
        QCOMPARE(result.stderr_text, stderr_text);
        QCOMPARE(update_counts_as_installed(result), installed);
        // The package is kept only when the update counts as installed. A failed script leaves no
        // kept copy.
        QCOMPARE(QFileInfo::exists(applied_release_zip_path()), installed);
        if (!installed) {
            QCOMPARE(resolve_release_zip_path(_config), package(QStringLiteral("Bundled.zip")));
            return;
        }
        // The kept package is a byte-for-byte copy of the applied one.
        QCOMPARE(read_bytes(applied_release_zip_path()), read_bytes(package()));
        // Repair, continue installation and offline installation now stage the applied package, not
        // the older configured one; a package put in place after the update goes first again.
        QCOMPARE(resolve_release_zip_path(_config), applied_release_zip_path());
        AppConfig unconfigured = _config;
        unconfigured.release_zip_path.clear();
        // The kept package is also found when no package is configured at all.
        QCOMPARE(resolve_release_zip_path(unconfigured), applied_release_zip_path());
        QVERIFY(
            set_modified(package(QStringLiteral("Bundled.zip")), QDateTime::currentDateTime().addSecs(60)));
        QCOMPARE(resolve_release_zip_path(_config), package(QStringLiteral("Bundled.zip")));
    }

    void offline_installation_data() {
        QTest::addColumn<bool>("windows");
        QTest::newRow("linux") << false;
        QTest::newRow("windows") << true;
    }

    void offline_installation() {
        QFETCH(bool, windows);
        // The offline package holds only an image archive under docker/images.
        const QString offline = package(QStringLiteral("images.zip"));
        QVERIFY(write_zip(offline, {{QStringLiteral("docker/images/stack.tar"), "tar"}}));
        std::unique_ptr<DockerBackendBase> backend;
        QStringList* preparations = nullptr;
        if (windows) {
            auto w = windows_backend();
            preparations = &w->preparations;
            backend = std::move(w);
        } else {
            auto l = linux_backend();
            preparations = &l->preparations;
            backend = std::move(l);
        }
        QStringList lines;
        // The output callback collects each line so the progress messages can be checked apart
        // from the final text.
        const CommandResult result = backend->install_offline_package_zips(
            {offline}, true, false, [&lines](const QString& l) { lines << l; });
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        const QString script = windows ? QStringLiteral("update.ps1") : QStringLiteral("update.sh");
        // Output order: 8 staged files, the prepared offline package with its one file, the
        // preparation's "prepared", then the update script's output.
        QVERIFY(
            result.stdout_text.startsWith(QStringLiteral("Deploy-Dateien aktualisiert: 8\nOffline-Pakete "
                                                         "vorbereitet: 1 Paket(e), 1 Datei(en)\nprepared\n") +
                                          script + QStringLiteral(" ran")));
        QVERIFY(lines.contains(QStringLiteral("Offline-Pakete vorbereitet: 1 Paket(e), 1 Datei(en)")));
        // Preparation ran exactly once, in offline mode.
        QCOMPARE(*preparations, QStringList{QStringLiteral("offline")});
        // The image archive is placed under the deploy folder at its path inside the offline
        // package.
        QCOMPARE(read_bytes(deploy(QStringLiteral("docker/images/stack.tar"))), QByteArray("tar"));
        const QStringList args = script_args(script);
        // The offline installation passes the offline switch and skips the backup on both systems.
        QVERIFY(args.contains(windows ? QStringLiteral("-Offline") : QStringLiteral("--offline")));
        QVERIFY(args.contains(windows ? QStringLiteral("-SkipBackup") : QStringLiteral("--skip-backup")));
        // The staged release was the resolved one, the configured package.
        QCOMPARE(read_bytes(deploy(QStringLiteral("docker/.env"))), RELEASE_ENV);
    }

    void offline_installation_stops_early_data() {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        // A package without docker/images is rejected after the deploy files are staged but before
        // preparation.
        QTest::newRow("bad offline package") << "package" << false << 1;
        // The preparation succeeds with 3010, and the installation stops there, returning ok with
        // that code.
        QTest::newRow("restart required") << "3010" << true << 3010;
        // Per this row, a preparation code of 194 is also reported as 3010.
        QTest::newRow("restart required (194)") << "194" << true << 3010;
        // A failing preparation stops with its own code, 7, and its stderr.
        QTest::newRow("preparation fails") << "fail" << false << 7;
    }

    void offline_installation_stops_early() {
        QFETCH(QString, step);
        QFETCH(bool, ok);
        QFETCH(int, code);
        const QString offline = package(QStringLiteral("images.zip"));
        // The "package" row's zip holds only a README, so it has no images to prepare.
        QVERIFY(write_zip(offline, step == QLatin1String("package")
                                       ? ZipEntries{{QStringLiteral("README.md"), "docs"}}
                                       : ZipEntries{{QStringLiteral("docker/images/stack.tar"), "tar"}}));
        auto backend = windows_backend();
        if (step == QLatin1String("fail")) {
            // Fails with stdout "prep out", stderr "no WSL" and code 7.
            backend->preparation =
                CommandResult{false, QStringLiteral("prep out"), QStringLiteral("no WSL"), 7};
        } else if (step != QLatin1String("package")) {
            // Success carries the row's code, 3010 or 194, as the return code.
            backend->preparation = CommandResult{true, QStringLiteral("prep out"), QString(), step.toInt()};
        }
        const CommandResult result = backend->install_offline_package_zips({offline});
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.returncode, code);
        // In every row the installation stops before the update script runs.
        QVERIFY(!script_ran(QStringLiteral("update.ps1")));
        if (step == QLatin1String("package")) {
            QCOMPARE(result.stdout_text, QStringLiteral("Deploy-Dateien aktualisiert: 8"));
            QVERIFY(result.stderr_text.startsWith(
                QStringLiteral("Offline-Pakete konnten nicht vorbereitet werden: ")));
            // The rejected package never reaches preparation.
            QCOMPARE(backend->preparations, QStringList{});
            return;
        }
        // The window keeps the offline installation pending by this text.
        QCOMPARE(result.stdout_text,
                 QStringLiteral("Deploy-Dateien aktualisiert: 8\nOffline-Pakete vorbereitet: 1 "
                                "Paket(e), 1 Datei(en)\nprep out"));
        QCOMPARE(result.stderr_text, step == QLatin1String("fail") ? QStringLiteral("no WSL") : QString());

        // After the restart the continuation stages the release again on top of the copy it keeps
        // for a rollback, then runs the offline update.
        backend->preparation.reset();
        // The continuation takes no package argument and finds what it needs from the stopped
        // installation.
        const CommandResult continued = backend->continue_staged_offline_install();
        QVERIFY2(continued.ok, qPrintable(continued.stderr_text));
        // Only the first three lines are compared: 8 restaged files, the preparation and the
        // script output.
        QCOMPARE(continued.stdout_text.section(QLatin1Char('\n'), 0, 2),
                 QStringLiteral("Deploy-Dateien aktualisiert: 8\nprepared\nupdate.ps1 ran"));
        QVERIFY(script_args(QStringLiteral("update.ps1")).contains(QStringLiteral("-Offline")));
    }

    void direct_offline_scripts_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<int>("exit_code");
        QTest::newRow("windows") << true << 0;
        QTest::newRow("windows, failing") << true << 4;
        QTest::newRow("linux") << false << 0;
    }

    void direct_offline_scripts() {
        QFETCH(bool, windows);
        QFETCH(int, exit_code);
        // The scripts of both systems are staged into the scripts folder that both backends share
        // through _config. The Linux backend therefore also provides the .ps1 files for the
        // Windows row.
        QVERIFY(linux_backend()->refresh_deploy_scripts_from_release_zip(package()).ok);
        // Set after the refresh so only the two offline scripts run with the row's exit code.
        env().set("FAKE_SCRIPT_EXIT", QString::number(exit_code));
        std::unique_ptr<DockerBackendBase> backend;
        QStringList* steps = nullptr;
        if (windows) {
            auto w = windows_backend();
            steps = &w->start_steps;
            backend = std::move(w);
        } else {
            auto l = linux_backend();
            steps = &l->start_steps;
            backend = std::move(l);
        }
        const QString ext = windows ? QStringLiteral(".ps1") : QStringLiteral(".sh");
        QStringList lines;
        // The script's output reaches the callback, so the "ran" line appears in lines.
        const CommandResult started = backend->start_offline([&lines](const QString& l) { lines << l; });
        QCOMPARE(started.returncode, exit_code);
        QVERIFY(lines.contains(QStringLiteral("start-offline") + ext + QStringLiteral(" ran")));
        QCOMPARE(script_args(QStringLiteral("start-offline") + ext), QStringList{});
        QVERIFY(script_ran(QStringLiteral("start-offline") + ext));
        // The web step follows start_offline only on Windows and only when the script succeeded.
        QCOMPARE(*steps, windows && exit_code == 0 ? QStringList{QStringLiteral("web")} : QStringList{});

        // Loading the images runs its own script with the same exit code.
        const CommandResult loaded = backend->load_offline_images();
        QCOMPARE(loaded.returncode, exit_code);
        QVERIFY(script_ran(QStringLiteral("load-offline-images") + ext));
        // Loading images adds no web step. The count stays as start_offline left it.
        QCOMPARE(steps->size(), windows && exit_code == 0 ? 1 : 0);
    }
};

// A console application without a GUI. QCoreApplication::applicationPid, which the expected
// -ManagerProcessId value uses, is available there.
QTEST_GUILESS_MAIN(ReleaseUpdateTest)
#include "tst_release_update.moc"
