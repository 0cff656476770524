// Backup and restore through the backend, and once through the window, against a real Docker
// Engine: the private engine of tests/e2e/docker-sandbox with the stand-in images. The release's
// whole Tarnis-Deploy folder is laid out as on a host; one stack is started once and reused by the
// functions in their order.

#include "app/main_window.h"
#include "backends/interrupted_runs.h"
#include "backends/linux_docker_compose.h"
#include "config/paths.h"
#include "support/e2e_support.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/test_timing.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>
#include <thread>

#include <csignal>
#include <sys/types.h>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// Compose project name that initTestCase hands to enter_sandbox. An empty result from that call
// skips the whole case with the reason it reports.
const QString PROJECT = QStringLiteral("tarnis-e2e-backup-restore");
// Five minutes, always passed through scaled_ms. It bounds the waits for a window operation to go
// idle and for the app to allow its exit after a rollback.
constexpr int OPERATION_TIMEOUT_MS = 300'000;


// Lists the names in folder that match one glob, hidden ones included so that
// ".tarnis-backup-partial*" and ".state*" are found. The names are sorted, so two listings of the
// same folder compare equal with QCOMPARE. A folder that does not exist yet, such as the backup
// root before the first backup, gives an empty list.
QStringList entries(const QString& folder, const QString& pattern) {
    return QDir(folder).entryList({pattern}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// Stands in front of a real program (docker, mv) and holds the first call whose arguments match
// HOLD_MATCH, before it runs or right after it ran (HOLD_WHEN=after), until the test creates the
// release file: an interruption then surely meets the script at that step. Later calls pass, so a
// rollback that runs the same command is not held again.
const QByteArray HOLD_WRAPPER = "#!/bin/sh\n"
                                "if [ ! -e \"$HOLD_HELD\" ] && printf '%s\\n' \"$*\" | grep -Eq -- \"$HOLD_MATCH\"; then\n"
                                "    status=0\n"
                                "    if [ \"$HOLD_WHEN\" = after ]; then \"$HOLD_REAL\" \"$@\" || status=$?; fi\n"
                                "    : > \"$HOLD_HELD\"\n"
                                "    while [ ! -e \"$HOLD_RELEASE\" ]; do sleep 0.1; done\n"
                                "    [ \"$HOLD_WHEN\" = after ] && exit $status\n"
                                "fi\n"
                                "exec \"$HOLD_REAL\" \"$@\"\n";

// One held step: the wrapper stands first on the search path while this lives.
class HeldStep {
public:
    // Writes the wrapper as folder/hold-bin/program and fills the variables the wrapper reads.
    // With after true and match "--drop", the real docker call runs first and its exit status is
    // kept. The wrapper then holds until release and exits with that same status.
    HeldStep(const QString& folder, const QString& program, const QString& match, bool after) {
        // Looked up before prepend_path runs below. Otherwise HOLD_REAL could point at the wrapper
        // itself, which would then exec itself forever.
        const QString real = QStandardPaths::findExecutable(program);
        const QString bin = folder + QStringLiteral("/hold-bin");
        // Clears a wrapper that an earlier HeldStep left in the same folder, for example a docker
        // wrapper before an mv one. Only the program of this hold is shadowed.
        QDir(bin).removeRecursively();
        _held = folder + QStringLiteral("/step-held");
        _release = folder + QStringLiteral("/step-release");
        // A release file left by an earlier hold's destructor would let this wrapper pass straight
        // through. A stale held file would make held() true at once and keep the wrapper from
        // holding at all.
        QFile::remove(_held);
        QFile::remove(_release);
        write_bytes(bin + QLatin1Char('/') + program, HOLD_WRAPPER);
        // False when the program is not on the path or the wrapper cannot be made executable.
        // Callers check ready() before they start the run they mean to hold.
        _ready = !real.isEmpty() &&
                 QFile::setPermissions(bin + QLatin1Char('/') + program,
                                       QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        _env.set("HOLD_REAL", real);
        _env.set("HOLD_MATCH", match);
        _env.set("HOLD_WHEN", after ? QStringLiteral("after") : QStringLiteral("before"));
        _env.set("HOLD_HELD", _held);
        _env.set("HOLD_RELEASE", _release);
        prepend_path(_env, {bin});
    }
    // Releases before the members go, so a wrapper that is still waiting cannot block the script
    // forever after a failed check ends the test function early.
    ~HeldStep() { release(); }

    bool ready() const { return _ready; }
    // The wrapper creates this file only when it reaches the matching call, just before it starts
    // to wait.
    bool held() const { return QFile::exists(_held); }
    // Writing the release file again is harmless. The scope guards, the tests and the destructor
    // may all call this for the same hold.
    void release() const { write_bytes(_release, "go"); }

private:
    // Holds the HOLD_* variables and the changed PATH for exactly as long as the hold lives.
    ScopedEnv _env;
    QString _held;
    QString _release;
    bool _ready = false;
};

} // namespace

// The test functions run in their declared order against the one stack that initTestCase starts.
// Every function that needs the stack first calls healthy_stack_problem, so one that leaves the
// stack down does not fail the rest.
class BackupRestoreE2eTest : public QObject {
    Q_OBJECT

    ScopedEnv _env;
    // Holds the deploy folder, the backups, the state and media folders, XDG state and the wrapper
    // folders. All of it goes away with the object.
    QTemporaryDir _root;
    QString _deploy_dir;
    QString _docker_dir;
    QString _backup_root;
    QMap<QString, Standin> _standins;
    // Set just before the engine is first changed. A case skipped for a missing sandbox therefore
    // removes no compose project in cleanupTestCase.
    bool _touched_engine = false;

    // Built fresh on each call from the defaults and the temporary layout. A test can change its
    // copy, such as the retention or the script time-out, without touching the others. The 30-day
    // retention is what the 31- and 29-day markers in the retention test are set against.
    AppConfig config() const {
        AppConfig config = AppConfig::defaults();
        config.hollowmark_root = _root.path();
        config.deploy_dir = _deploy_dir;
        config.compose_project_dir = _docker_dir;
        config.compose_file = QStringLiteral("docker-compose.yml");
        config.scripts_dir = _deploy_dir + QStringLiteral("/scripts");
        config.backup_root = _backup_root;
        config.backup_retention_days = 30;
        config.mongo_image = _standins.value(QStringLiteral("mongodb")).repository + QLatin1Char(':') +
                             _standins.value(QStringLiteral("mongodb")).version;
        config.release_zip_path = packaged_release_zip_path();
        return config;
    }

    // The file in the state folder whose content each restore test compares afterwards.
    QString state_file() const { return _root.filePath(QStringLiteral("state/notes.txt")); }

    // Starts the stack again when an earlier function left it down, so failures do not cascade.
    QString healthy_stack_problem() {
        // First a quick health check without waiting. Only when it fails is the stack started and
        // checked again, with up to 180 seconds to come up.
        LinuxDockerCompose backend(config());
        if (backend.run_script(QStringLiteral("Test-DeploymentHealth.ps1")).ok) {
            return {};
        }
        const CommandResult start = backend.run_script(QStringLiteral("start.ps1"));
        if (!start.ok) {
            // The description of whichever step failed is returned, so the caller's QVERIFY2 shows
            // it.
            return describe(start);
        }
        const CommandResult health =
            backend.run_script(QStringLiteral("Test-DeploymentHealth.ps1"),
                               {QStringLiteral("--wait-seconds"), QStringLiteral("180")});
        return health.ok ? QString() : describe(health);
    }

    // The one backup folder that `after` holds beyond `before`.
    QString new_backup(const QStringList& before) const {
        QStringList made;
        for (const QString& name : entries(_backup_root, QStringLiteral("tarnis-backup-*"))) {
            if (!before.contains(name)) {
                made << _backup_root + QLatin1Char('/') + name;
            }
        }
        return made.size() == 1 ? made.first() : QString();
    }

private Q_SLOTS:
    // The sandbox comes first, so a machine without the engine skips instead of failing.
    // XDG_STATE_HOME is pointed into the temporary root so that state the app writes there stays
    // inside it.
    void initTestCase() {
        QString why;
        if (enter_sandbox(_env, PROJECT, &why).isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        QVERIFY(_root.isValid());
        _env.set("XDG_STATE_HOME", _root.filePath(QStringLiteral("xdg-state")));
        _standins = read_standin_table();
        const QString missing = missing_standin_image(_standins);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        QVERIFY2(QFileInfo::exists(packaged_release_zip_path()), qPrintable(packaged_release_zip_path()));
        // Returns an empty string on success, otherwise the problem, which is then reported.
        const QString guarded = install_systemctl_guard(_root.path(), _env);
        QVERIFY2(guarded.isEmpty(), qPrintable(guarded));

        _deploy_dir = _root.filePath(QStringLiteral("Tarnis-Deploy"));
        _docker_dir = _deploy_dir + QStringLiteral("/docker");
        _backup_root = _root.filePath(QStringLiteral("backups"));
        // The release's deploy folder is copied whole, so the scripts run from the same relative
        // places they have on a host.
        QVERIFY(copy_tree(SOURCE_DIR + QStringLiteral("/release/Release/Tarnis-Deploy"), _deploy_dir));
        QVERIFY(QDir().mkpath(_root.filePath(QStringLiteral("state"))));
        QVERIFY(QDir().mkpath(_root.filePath(QStringLiteral("media"))));
        // Free ports for web and database, set in this process's environment, which child
        // processes inherit, so they cannot clash with anything else on the machine.
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));

        // Set before the first engine change so that cleanup also runs when a check below fails.
        _touched_engine = true;
        // A project left by an earlier run of this case is removed first. After that, any stack
        // containers the engine still reports belong to something else and fail the start.
        remove_compose_project(_docker_dir);
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() {
        if (_touched_engine) {
            remove_compose_project(_docker_dir);
        }
    }

    // Two rows: an uncompressed backup restored without the environment files, and a ZIP backup
    // restored with them.
    void restore_undoes_a_change_data() {
        QTest::addColumn<bool>("compress");
        QTest::addColumn<bool>("restore_config");
        QTest::newRow("folder") << false << false;
        QTest::newRow("zip with configuration") << true << true;
    }

    // A backup, a change, a restore: the change is gone. The restore runs the package's script even
    // when the installed one is broken, because it refreshes the scripts first.
    void restore_undoes_a_change() {
        // Done in order: known data, a backup, a change to every kind of data, a broken installed
        // restore script, then a restore.
        QFETCH(bool, compress);
        QFETCH(bool, restore_config);
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QString env_file = _docker_dir + QStringLiteral("/.env");
        const QByteArray env_before = read_bytes(env_file);
        const QString media_file = _root.filePath(QStringLiteral("media/photo/1.jpg"));
        QVERIFY(write_database_document(QStringLiteral("before")));
        write_bytes(state_file(), "state before\n");
        write_bytes(media_file, "media before\n");

        LinuxDockerCompose backend(config());
        QStringList lines;
        // The lock keeps appends apart should the backend call the callback from more than one
        // thread.
        std::mutex lines_lock;
        const OutputCallback collect = [&](const QString& line) {
            std::lock_guard guard(lines_lock);
            lines << line;
        };
        // Names before the backup, so new_backup can find the one folder it made.
        const QStringList before = entries(_backup_root, QStringLiteral("tarnis-backup-*"));
        const CommandResult backup = backend.backup(compress, collect);
        QVERIFY2(backup.ok, qPrintable(describe(backup)));
        const QString made = new_backup(before);
        QVERIFY2(!made.isEmpty(),
                 qPrintable(entries(_backup_root, QStringLiteral("*")).join(QLatin1Char(' '))));
        // A folder either way, readable by its owner only, marked as made by the script.
        QVERIFY(QFileInfo(made).isDir());
        // Both read bits for group and others must be clear. The masked value must equal the empty
        // permission set.
        QCOMPARE(QFileInfo(made).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
        QVERIFY(QFile::exists(made + QStringLiteral("/.tarnis-backup")));
        // With compression the folder holds tarnis-backup.zip and no loose database archive.
        // Without it the folder holds mongodb.archive.
        QCOMPARE(QFile::exists(made + QStringLiteral("/tarnis-backup.zip")), compress);
        QCOMPARE(QFile::exists(made + QStringLiteral("/mongodb.archive")), !compress);
        // A finished backup leaves no work folder beside the finished one.
        QVERIFY(entries(_backup_root, QStringLiteral(".tarnis-backup-partial*")).isEmpty());
        QVERIFY2(lines.join(QLatin1Char('\n')).contains(QStringLiteral("Sicherung erstellt: ") + made),
                 qPrintable(lines.join(QLatin1Char('\n'))));

        QVERIFY(write_database_document(QStringLiteral("after")));
        write_bytes(state_file(), "state after\n");
        QVERIFY(QFile::remove(media_file));
        // A file made after the backup must be gone after the restore. So the state folder is
        // replaced, not merged.
        write_bytes(_root.filePath(QStringLiteral("state/new.txt")), "made after the backup\n");
        // The mark stays after a restore without configuration and goes with one. The check after
        // the restore compares its presence against !restore_config.
        write_bytes(env_file, env_before + "TARNIS_E2E_MARK=changed\n");
        const QString installed_restore = _deploy_dir + QStringLiteral("/scripts/restore.sh");
        // The installed script now only fails with status 3. The restore can only succeed if the
        // script from the package runs in its place.
        write_bytes(installed_restore, "echo 'an old restore script' >&2\nexit 3\n");

        lines.clear();
        const CommandResult restore = backend.restore_backup(made, restore_config, collect);
        QVERIFY2(restore.ok, qPrintable(describe(restore)));
        QVERIFY2(
            restore.stdout_text.startsWith(QStringLiteral("Deploy-Skripte aus Release.zip aktualisiert: ")),
            qPrintable(restore.stdout_text));
        // The refresh of the scripts is the first line the callback receives, before any output of
        // the restore itself.
        QVERIFY(lines.first().startsWith(QStringLiteral("Deploy-Skripte aus Release.zip aktualisiert: ")));
        QCOMPARE(database_document(), QStringLiteral("before"));
        QCOMPARE(read_bytes(state_file()), QByteArray("state before\n"));
        QCOMPARE(read_bytes(media_file), QByteArray("media before\n"));
        QVERIFY(!QFile::exists(_root.filePath(QStringLiteral("state/new.txt"))));
        QCOMPARE(read_bytes(env_file).contains("TARNIS_E2E_MARK"), !restore_config);
        // The original .env is put back for the following functions, whatever this row restored.
        // The health check then gives the stack up to 180 seconds.
        write_bytes(env_file, env_before);
        const CommandResult health = backend.run_script(QStringLiteral("Test-DeploymentHealth.ps1"),
                                                        {QStringLiteral("--wait-seconds"), QStringLiteral("180")});
        QVERIFY2(health.ok, qPrintable(describe(health)));
    }

    // Backups of the script older than the retention go; younger ones and foreign folders stay.
    void retention_removes_only_old_backups() {
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Builds the marker content with "created" in epoch seconds. For 31 days that is 31 ×
        // 86400 = 2,678,400 seconds before now, past the 30-day retention. For 29 days it is
        // 2,505,600 seconds, within it.
        auto marker = [](int days_ago) -> QByteArray {
            return "format=1\ncreated=" +
                   QByteArray::number(QDateTime::currentSecsSinceEpoch() - days_ago * 86400) +
                   "\ncompressed=false\n";
        };
        // The dates in the folder names are all old. Age comes from the marker, which is why
        // young_one, named for 2020, is kept.
        const QString old_one = _backup_root + QStringLiteral("/tarnis-backup-20200101-000000");
        const QString young_one = _backup_root + QStringLiteral("/tarnis-backup-20200102-000000");
        const QString foreign = _backup_root + QStringLiteral("/operator-notes");
        // Old, but not the script's: without its marker, or under a name of someone else's.
        const QString unmarked = _backup_root + QStringLiteral("/tarnis-backup-20200103-000000");
        const QString foreign_marked = _backup_root + QStringLiteral("/my-tarnis-backup-20200101-000000");
        const QString photos = _backup_root + QStringLiteral("/holiday-photos");
        write_bytes(old_one + QStringLiteral("/.tarnis-backup"), marker(31));
        write_bytes(young_one + QStringLiteral("/.tarnis-backup"), marker(29));
        // Old by its marker, but its name does not match "tarnis-backup-*".
        write_bytes(foreign + QStringLiteral("/.tarnis-backup"), marker(400));
        write_bytes(unmarked + QStringLiteral("/mongodb.archive"), "x");
        write_bytes(foreign_marked + QStringLiteral("/.tarnis-backup"), marker(40));
        write_bytes(photos + QStringLiteral("/1.jpg"), "x");

        AppConfig keep_all = config();
        keep_all.backup_retention_days = 0;
        // With retention 0 even the 31-day backup stays, as the next check shows.
        const CommandResult kept = LinuxDockerCompose(keep_all).backup();
        QVERIFY2(kept.ok, qPrintable(describe(kept)));
        QVERIFY(QFileInfo::exists(old_one));

        // The same backup with 30 days must remove the old one and name its path in its output.
        const CommandResult pruned = LinuxDockerCompose(config()).backup();
        QVERIFY2(pruned.ok, qPrintable(describe(pruned)));
        QVERIFY2(!QFileInfo::exists(old_one), qPrintable(pruned.stdout_text));
        QVERIFY(pruned.stdout_text.contains(old_one));
        // Every folder that lacks either the marker or the exact name pattern must survive the
        // pruning.
        for (const QString& kept : {young_one, foreign, unmarked, foreign_marked, photos}) {
            QVERIFY2(QFileInfo::exists(kept), qPrintable(kept));
        }
    }

    void damaged_backup_changes_nothing_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("message");
        // Three kinds of damage, each with the message expected on stderr: a truncated database
        // archive, a removed marker, and a state.tar replaced with 4096 bytes of 'x'.
        QTest::newRow("database archive cut short") << "archive"
                                                    << "Das Datenbankarchiv der Sicherung ist nicht lesbar.";
        QTest::newRow("unfinished, no marker") << "marker"
                                               << "Markierungsdatei .tarnis-backup fehlt";
        QTest::newRow("state archive damaged") << "state"
                                               << "Archiv state.tar der Sicherung ist beschädigt.";
    }

    // A restore from a damaged copy of a real backup fails with a clear message and leaves the
    // running data and the stack as they were.
    void damaged_backup_changes_nothing() {
        // The backup holds "backed up". The live data is then changed to "live" before the damaged
        // backup is restored, so a partial restore would show as a mismatch.
        QFETCH(QString, damage);
        QFETCH(QString, message);
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(write_database_document(QStringLiteral("backed up")));
        LinuxDockerCompose backend(config());
        const QStringList before = entries(_backup_root, QStringLiteral("tarnis-backup-*"));
        const CommandResult backup = backend.backup();
        QVERIFY2(backup.ok, qPrintable(describe(backup)));
        const QString made = new_backup(before);
        QVERIFY(!made.isEmpty());
        if (damage == QLatin1String("archive")) {
            const QByteArray archive = read_bytes(made + QStringLiteral("/mongodb.archive"));
            write_bytes(made + QStringLiteral("/mongodb.archive"),
                        archive.left(archive.size() / 3) + "garbage");
        } else if (damage == QLatin1String("marker")) {
            QVERIFY(QFile::remove(made + QStringLiteral("/.tarnis-backup")));
        } else {
            write_bytes(made + QStringLiteral("/state.tar"), QByteArray(4096, 'x'));
        }

        QVERIFY(write_database_document(QStringLiteral("live")));
        write_bytes(state_file(), "live state\n");
        const CommandResult restore = backend.restore_backup(made);
        // Both failure and exit code 1 are required, so a time-out or a crash does not pass as a
        // refused backup.
        QVERIFY2(!restore.ok && restore.returncode == 1, qPrintable(describe(restore)));
        QVERIFY2(restore.stderr_text.contains(message), qPrintable(describe(restore)));
        QCOMPARE(database_document(), QStringLiteral("live"));
        QCOMPARE(read_bytes(state_file()), QByteArray("live state\n"));
        // The stack must still pass the quick health check without being started again.
        QVERIFY(backend.run_script(QStringLiteral("Test-DeploymentHealth.ps1")).ok);
        // Nothing left beside the live folders.
        QVERIFY(entries(_root.path(), QStringLiteral(".state*")).isEmpty());
        QVERIFY(entries(_root.path(), QStringLiteral(".media*")).isEmpty());
    }

    // A cancel in the middle of a backup leaves nothing that looks like a finished backup: no new
    // "tarnis-backup-*" folder and no work folder.
    void cancelled_backup_leaves_no_finished_folder() {
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The database dump is the backup's only "docker exec -i".
        const HeldStep hold(_root.path(), QStringLiteral("docker"), QStringLiteral("^exec -i "), false);
        QVERIFY(hold.ready());

        LinuxDockerCompose backend(config());
        const QStringList before = entries(_backup_root, QStringLiteral("tarnis-backup-*"));
        // Written by the worker only and read only after join.
        std::optional<CommandResult> result;
        std::thread worker([&] { result = backend.backup(true); });
        // If a check returns early, the guard releases the hold and joins. A joinable std::thread
        // destroyed without join would terminate the program.
        auto join = qScopeGuard([&] {
            hold.release();
            worker.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(hold.held(), scaled_ms(60'000));
        // The backup is half made now: its work folder exists under a name no backup has.
        QCOMPARE(entries(_backup_root, QStringLiteral(".tarnis-backup-partial*")).size(), 1);
        // Cancelled while the wrapper is still waiting. The guard is dismissed only after this,
        // since the worker must already be ending before it is joined directly.
        QVERIFY(backend.cancel_current());
        join.dismiss();
        worker.join();
        QVERIFY(result.has_value());
        QVERIFY2(!result->ok, qPrintable(describe(*result)));
        // The sorted listing must equal the one from before, so no new folder of any kind is left.
        QCOMPARE(entries(_backup_root, QStringLiteral("tarnis-backup-*")), before);
        QCOMPARE(entries(_backup_root, QStringLiteral(".tarnis-backup-partial*")), QStringList());
    }

    void backup_of_a_changing_folder_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        // "changed" lets tar succeed but report status 1. "cut" also truncates the archive.
        // "failed" exits 2 without writing anything.
        QTest::newRow("a file changed while tar read it")
            << "changed" << true << "haben sich während der Sicherung Dateien geändert";
        QTest::newRow("archive cut short") << "cut" << false << "das Archiv ist nicht lesbar";
        QTest::newRow("tar could not read a file") << "failed" << false << "tar: Status 2";
    }

    // tar's status 1 on a live folder is a warning once the archive reads back whole; a short
    // archive or any other status fails the backup, and nothing that looks finished is left.
    void backup_of_a_changing_folder() {
        // A fake tar first on the path changes only calls that create an archive. Any other call,
        // such as reading an archive back, goes to the real tar.
        QFETCH(QString, mode);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // 20000 bytes of state make the archive surely longer than the 1500 bytes that "cut"
        // keeps, so the cut archive is short.
        write_bytes(state_file(), QByteArray(20000, 's'));
        const QString bin = _root.filePath(QStringLiteral("tar-bin"));
        write_bytes(bin + QStringLiteral("/tar"),
                    "#!/bin/sh\n"
                    "case \" $* \" in *\" -cf \"*) ;; *) exec \"$REAL_TAR\" \"$@\" ;; esac\n"
                    "[ \"$TAR_MODE\" = failed ] && exit 2\n"
                    "\"$REAL_TAR\" \"$@\" || exit\n"
                    "if [ \"$TAR_MODE\" = cut ]; then\n"
                    "    while [ \"$1\" != -cf ]; do shift; done\n"
                    "    head -c 1500 \"$2\" > \"$2.cut\" && mv \"$2.cut\" \"$2\"\n"
                    "fi\n"
                    "exit 1\n");
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/tar"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        // Local, so the fake tar leaves the path when the function ends.
        ScopedEnv env;
        env.set("REAL_TAR", QStandardPaths::findExecutable(QStringLiteral("tar")));
        env.set("TAR_MODE", mode);
        prepend_path(env, {bin});

        const QStringList before = entries(_backup_root, QStringLiteral("tarnis-backup-*"));
        const CommandResult backup = LinuxDockerCompose(config()).backup();
        QCOMPARE(backup.ok, ok);
        QVERIFY2(QString(backup.stdout_text + backup.stderr_text).contains(message), qPrintable(describe(backup)));
        const QString made = new_backup(before);
        // A folder appears exactly when the backup succeeded. A failed one leaves no
        // finished-looking folder.
        QCOMPARE(made.isEmpty(), !ok);
        if (ok) {
            // "-tf" does not match the fake's create pattern, so the real tar checks that the kept
            // archive lists whole.
            QVERIFY(run_program(QStringLiteral("tar"), {QStringLiteral("-tf"), made + QStringLiteral("/state.tar")}).ok());
        }
        QCOMPARE(entries(_backup_root, QStringLiteral(".tarnis-backup-partial*")), QStringList());
    }

    // A backup of "backed up" data, then the live data changed to "live" (database, state folder,
    // .env): what an interrupted restore must either replace completely or leave exactly so.
    QString backup_then_change_live_data(QByteArray* live_env) {
        const QString problem = healthy_stack_problem();
        if (!problem.isEmpty()) {
            return {};
        }
        const QString env_file = _docker_dir + QStringLiteral("/.env");
        QByteArray env = read_bytes(env_file);
        // Removes the mark a previous call appended, so the backed-up .env never holds it and only
        // the live one does.
        env.replace("TARNIS_E2E_MARK=live\n", "");
        write_bytes(env_file, env);
        if (!write_database_document(QStringLiteral("backed up"))) {
            return {};
        }
        write_bytes(state_file(), "backed up state\n");
        const QStringList before = entries(_backup_root, QStringLiteral("tarnis-backup-*"));
        if (!LinuxDockerCompose(config()).backup().ok) {
            return {};
        }
        const QString made = new_backup(before);
        write_database_document(QStringLiteral("live"));
        write_bytes(state_file(), "live state\n");
        *live_env = env + "TARNIS_E2E_MARK=live\n";
        write_bytes(env_file, *live_env);
        return made;
    }

    // Empty when the live data is exactly `document`/`state`/`env`, the stack is healthy, and the
    // restore left no journal and no unpacked or set-aside folder behind.
    QString data_problem(const QString& document, const QByteArray& state, const QByteArray& env) {
        // Collects every mismatch instead of stopping at the first, so one failed check shows the
        // whole state.
        QStringList problems;
        if (database_document() != document) {
            problems << QStringLiteral("database: %1, expected %2").arg(database_document(), document);
        }
        if (read_bytes(state_file()) != state) {
            problems << QStringLiteral("state: %1").arg(QString::fromUtf8(read_bytes(state_file())));
        }
        if (read_bytes(_docker_dir + QStringLiteral("/.env")) != env) {
            problems << QStringLiteral(".env differs");
        }
        // Gives the stack up to 120 seconds, because a rollback may have just started it again.
        const CommandResult health = LinuxDockerCompose(config()).run_script(
            QStringLiteral("Test-DeploymentHealth.ps1"), {QStringLiteral("--wait-seconds"), QStringLiteral("120")});
        if (!health.ok) {
            problems << QStringLiteral("stack not healthy: %1").arg(describe(health));
        }
        // A journal entry that is still present means a run is still recorded as unfinished.
        if (const QStringList kinds = journalled_run_kinds(config()); !kinds.isEmpty()) {
            problems << QStringLiteral("journal left: %1").arg(kinds.join(QLatin1Char(' ')));
        }
        const QStringList litter = entries(_root.path(), QStringLiteral(".state*")) +
                                   entries(_root.path(), QStringLiteral(".media*"));
        if (!litter.isEmpty()) {
            problems << QStringLiteral("left behind: %1").arg(litter.join(QLatin1Char(' ')));
        }
        return problems.join(QLatin1Char('\n'));
    }

    // Each row names the wrapped program, an extended regex matched against its whole argument
    // line, whether to hold after the call ran, and the interruption to apply.
    void interrupted_restore_changes_nothing_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("match");
        QTest::addColumn<bool>("after");
        QTest::addColumn<QString>("interruption");
        // Each step of the restore, held where an interruption hurts most: a database already
        // replaced, a folder moved aside but not yet replaced, a stack not yet started.
        QTest::newRow("cancel while the backup is checked") << "docker" << "--dryRun" << false << "cancel";
        QTest::newRow("cancel during the safety copy") << "docker" << "mongodump" << false << "cancel";
        QTest::newRow("cancel during the database restore") << "docker" << "--drop" << true << "cancel";
        QTest::newRow("cancel during the folder swap") << "mv" << "before-restore" << true << "cancel";
        QTest::newRow("time-out while the restored stack starts") << "docker" << "compose .*up -d" << false
                                                                  << "timeout";
        QTest::newRow("killed outright during the database restore, then recovered")
            << "docker" << "--drop" << true << "kill";
    }

    // Whatever stops a restore before its stack runs again, the data afterwards is the live data
    // before it (database, state folder, .env), the stack runs, and nothing of the run is left.
    void interrupted_restore_changes_nothing() {
        // The backup holds "backed up" and the live data is "live". Every row must end with "live"
        // data, a healthy stack and no journal.
        QFETCH(QString, program);
        QFETCH(QString, match);
        QFETCH(bool, after);
        QFETCH(QString, interruption);
        QByteArray live_env;
        const QString made = backup_then_change_live_data(&live_env);
        QVERIFY2(!made.isEmpty(), "no backup to restore");

        AppConfig restore_config = config();
        if (interruption == QLatin1String("timeout")) {
            // 45 seconds of script time. The held "compose up" never returns on its own, so the
            // backend's time-out must fire while the wrapper waits.
            restore_config.script_timeout_sec = 45;
        }
        LinuxDockerCompose backend(restore_config);
        HeldStep hold(_root.path(), program, match, after);
        QVERIFY(hold.ready());
        std::optional<CommandResult> result;
        std::thread worker([&] { result = backend.restore_backup(made, true); });
        auto join = qScopeGuard([&] {
            hold.release();
            worker.join();
        });
        // Also ends when the restore finishes or fails before reaching the step. The next check
        // then reports that result instead of waiting the full time.
        QTRY_VERIFY_WITH_TIMEOUT(hold.held() || result.has_value(), scaled_ms(120'000));
        QVERIFY2(hold.held(), qPrintable(describe(*result)));
        if (interruption == QLatin1String("cancel")) {
            QVERIFY(backend.cancel_current());
        } else if (interruption == QLatin1String("kill")) {
            // Killed outright, like a power loss: the whole group, no trap runs.
            const Run script = run_program(QStringLiteral("pgrep"),
                                           {QStringLiteral("-f"), QStringLiteral("(^|/)bash %1/scripts/restore.sh ").arg(_deploy_dir)});
            QVERIFY2(script.ok(), qPrintable(script.describe()));
            const pid_t pid = QString::fromUtf8(script.out).split(QLatin1Char('\n')).first().trimmed().toInt();
            // toInt gives 0 on a parse failure. kill with 0 or -1 would hit this test's own group
            // or every process it may signal.
            QVERIFY(pid > 1);
            // A negative PID sends SIGKILL to the whole process group with that id, so the held
            // wrapper dies along with the script.
            QCOMPARE(::kill(-pid, SIGKILL), 0);
        }
        join.dismiss();
        worker.join();
        QVERIFY(result.has_value());
        QVERIFY2(!result->ok, qPrintable(describe(*result)));
        if (interruption == QLatin1String("timeout")) {
            // The backend reports a time-out with its own exit code, not with the status of the
            // killed script.
            QCOMPARE(result->returncode, COMMAND_TIMEOUT_EXIT_CODE);
        }
        if (interruption == QLatin1String("kill")) {
            // What the next start of the manager finds and settles.
            QCOMPARE(journalled_run_kinds(config()), QStringList{QStringLiteral("restore")});
            const CommandResult recovered = backend.recover_interrupted_run(QStringLiteral("restore"));
            QVERIFY2(recovered.ok, qPrintable(describe(recovered)));
            QCOMPARE(recovery_outcome(recovered.stdout_text), QStringLiteral("rolled-back"));
        }
        const QString problem = data_problem(QStringLiteral("live"), "live state\n", live_env);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + QStringLiteral("\n") + describe(*result)));
    }

    // The manager dies during the database restore: the script loses its reader, goes on writing
    // to its log only, and completes; the next start has nothing to roll back and says so.
    void restore_completes_without_its_reader() {
        QByteArray live_env;
        const QString made = backup_then_change_live_data(&live_env);
        QVERIFY2(!made.isEmpty(), "no backup to restore");
        // The restore uses --restore-config, so the expected .env afterwards is the backed-up one
        // without the mark.
        QByteArray backed_up_env = live_env;
        backed_up_env.replace("TARNIS_E2E_MARK=live\n", "");

        HeldStep hold(_root.path(), QStringLiteral("docker"), QStringLiteral("--drop"), true);
        QVERIFY(hold.ready());
        // Run directly rather than through the backend, so this test alone decides when the
        // script's output pipes lose their reader.
        QProcess script;
        script.setProgram(QStringLiteral("bash"));
        script.setArguments({_deploy_dir + QStringLiteral("/scripts/restore.sh"), QStringLiteral("--backup-path"), made,
                             QStringLiteral("--mongo-image"), config().mongo_image, QStringLiteral("--restore-config")});
        QProcessEnvironment env = LinuxDockerCompose(config())._command_env();
        script.setProcessEnvironment(env);
        script.start();
        QVERIFY(script.waitForStarted());
        // Ends early if the script stops before the hold. Its stderr then explains why.
        QTRY_VERIFY_WITH_TIMEOUT(hold.held() || script.state() == QProcess::NotRunning, scaled_ms(120'000));
        QVERIFY2(hold.held(), script.readAllStandardError().constData());
        // Closing both read channels while the script waits in the hold leaves it with no reader
        // for the rest of its output.
        script.closeReadChannel(QProcess::StandardOutput);
        script.closeReadChannel(QProcess::StandardError);
        hold.release();
        // An unscaled 240 seconds for the rest of the restore, including the start of the stack.
        QVERIFY(script.waitForFinished(240'000));
        QCOMPARE(script.exitCode(), 0);

        const QString problem = data_problem(QStringLiteral("backed up"), "backed up state\n", backed_up_env);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The finished script leaves nothing to roll back. Recovery must report "completed" rather
        // than "rolled-back".
        const CommandResult recovered = LinuxDockerCompose(config()).recover_interrupted_run(QStringLiteral("restore"));
        QVERIFY2(recovered.ok, qPrintable(describe(recovered)));
        QCOMPARE(recovery_outcome(recovered.stdout_text), QStringLiteral("completed"));
        write_bytes(_docker_dir + QStringLiteral("/.env"), backed_up_env);
    }

    // Quit while the restore changes data asks, rolls back, and only then lets the app go.
    void quit_during_a_restore_rolls_back_first() {
        QByteArray live_env;
        const QString made = backup_then_change_live_data(&live_env);
        QVERIFY2(!made.isEmpty(), "no backup to restore");

        MainWindow::Options options;
        options.runtime_state_path = _root.filePath(QStringLiteral("runtime_state.json"));
        MainWindow window(test::with_local_update_server(config()), options);
        MainWindowProbe probe(window);
        QStringList questions;
        QList<QMessageBox::StandardButton> answers;
        // File dialogs select the backup and accept. Every other dialog is recorded and answered
        // with the next queued button, or Ok when the queue is empty.
        DialogAnswerer answerer([&](QWidget* dialog) {
            if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
                chooser->selectFile(made);
                static_cast<QDialog*>(chooser)->accept();
                return;
            }
            questions << dialog_text(dialog);
            press(dialog, answers.isEmpty() ? QMessageBox::Ok : answers.takeFirst());
        });
        // Waits for the window's own installation check to end before forcing the state to "ready"
        // and refreshing the controls.
        QTRY_VERIFY_WITH_TIMEOUT(!probe.is_checking_installation_state() &&
                                     probe.installation_state() != "checking",
                                 scaled_ms(60'000));
        probe.installation_state() = QStringLiteral("ready");
        probe.update_control_state();
        QTRY_VERIFY_WITH_TIMEOUT(!probe.is_busy() && probe.active_workers().empty(),
                                 scaled_ms(OPERATION_TIMEOUT_MS));

        HeldStep hold(_root.path(), QStringLiteral("docker"), QStringLiteral("--drop"), true);
        QVERIFY(hold.ready());
        // Both restore questions are answered Yes, so the restore replaces the environment files
        // too and the expected .env after rollback is live_env.
        answers = {QMessageBox::Yes, QMessageBox::Yes}; // replace the data and the environment files
        probe.restore_backup();
        QVERIFY(probe.is_busy());
        QTRY_VERIFY_WITH_TIMEOUT(hold.held(), scaled_ms(120'000));
        questions.clear();
        answers = {QMessageBox::Yes}; // quit, rolling back first
        // Asked while the wrapper holds just after the database was replaced. Exactly one
        // question, about the running restore, must appear.
        window.quit_app();
        QCOMPARE(questions.size(), 1);
        QVERIFY2(questions.first().contains(window.tr_text(QStringLiteral("restore_backup_title"))),
                 qPrintable(questions.first()));
        // The app may not exit yet: the rollback is still running and the window stays busy until
        // it ends.
        QVERIFY(!probe.allow_exit());
        QVERIFY(probe.is_busy());
        // Exit is allowed only once the rollback has finished. The data is then checked against
        // the live values.
        QTRY_VERIFY_WITH_TIMEOUT(probe.allow_exit(), scaled_ms(OPERATION_TIMEOUT_MS));
        QVERIFY(!probe.is_busy());
        const QString problem = data_problem(QStringLiteral("live"), "live state\n", live_env);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // The menu entries, answered like a user: backup, change, restore, and the change is gone.
    void window_backup_and_restore() {
        const QString problem = healthy_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(write_database_document(QStringLiteral("window before")));
        write_bytes(state_file(), "window state before\n");

        MainWindow::Options options;
        options.runtime_state_path = _root.filePath(QStringLiteral("runtime_state.json"));
        MainWindow window(test::with_local_update_server(config()), options);
        MainWindowProbe probe(window);
        QString chosen;
        QStringList unexpected;
        QList<QMessageBox::StandardButton> answers;
        // Answers come from the queue in order. A dialog with the queue empty is recorded as
        // unexpected and answered with Ok.
        DialogAnswerer answerer([&](QWidget* dialog) {
            if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
                chooser->selectFile(chosen);
                static_cast<QDialog*>(chooser)->accept();
                return;
            }
            if (answers.isEmpty()) {
                unexpected << dialog_text(dialog);
                press(dialog, QMessageBox::Ok);
                return;
            }
            press(dialog, answers.takeFirst());
        });
        QTRY_VERIFY_WITH_TIMEOUT(!probe.is_checking_installation_state() &&
                                     probe.installation_state() != "checking",
                                 scaled_ms(60'000));
        probe.installation_state() = QStringLiteral("ready");
        probe.update_control_state();
        auto wait_until_idle = [&] {
            QTRY_VERIFY_WITH_TIMEOUT(!probe.is_busy() && probe.active_workers().empty(),
                                     scaled_ms(OPERATION_TIMEOUT_MS));
        };
        wait_until_idle();

        const QStringList before = entries(_backup_root, QStringLiteral("tarnis-backup-*"));
        // The privacy question is answered Yes and the ZIP question No, so the new folder must
        // hold no tarnis-backup.zip.
        answers = {QMessageBox::Yes, QMessageBox::No}; // privacy confirmed, no ZIP
        probe.create_backup();
        QVERIFY(probe.is_busy());
        wait_until_idle();
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QStringLiteral("\n---\n"))));
        // Set before the restore, because the file dialog the restore opens selects this path.
        chosen = new_backup(before);
        QVERIFY(!chosen.isEmpty());
        QVERIFY(!QFile::exists(chosen + QStringLiteral("/tarnis-backup.zip")));

        QVERIFY(write_database_document(QStringLiteral("window after")));
        write_bytes(state_file(), "window state after\n");
        answers = {QMessageBox::Yes, QMessageBox::No}; // replace the data, keep the environment files
        probe.restore_backup();
        QVERIFY(probe.is_busy());
        wait_until_idle();
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QStringLiteral("\n---\n"))));
        // An empty queue proves the restore asked both of its questions.
        QVERIFY(answers.isEmpty());
        QCOMPARE(database_document(), QStringLiteral("window before"));
        QCOMPARE(read_bytes(state_file()), QByteArray("window state before\n"));
    }
};

QTEST_MAIN(BackupRestoreE2eTest)
#include "tst_backup_restore.moc"
