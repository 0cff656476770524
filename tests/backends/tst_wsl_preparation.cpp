/*
 * Tests how the WSL backend prepares prerequisites against a simulated Windows host. Each test
 * sets the fake elevated script's behaviour through environment variables and calls
 * prepare_prerequisites or an internal helper. It then checks the returned CommandResult, the
 * arguments the script recorded, the launch parameters, the ready marker and the log folder.
 * Before every test, init() rebuilds Release.zip and clears markers, logs, installed scripts and
 * recorded files, so tests share the fixture's folders but start from the same state. Some tests
 * run the backend on a worker thread, to cancel it mid-run or to race two bundle extractions.
 */
#include "backends/wsl_docker_compose.h"
#include "platform/windows_command_line.h"
#include "support/line_log.h"
#include "support/test_support.h"
#include "support/test_timing.h"
#include "support/windows_setup.h"
#include "support/zip_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <zip.h>

#include <list>
#include <mutex>
#include <thread>

#include <unistd.h>

using namespace tarnis;
using tarnis::test::LineLog;
using tarnis::test::write_zip;
using tarnis::test::fake_program;
using tarnis::test::read_bytes;
using tarnis::test::write_bytes;

namespace {

// Builds the expected multi-line output with no trailing newline; for example ("Logzeile ", 1, 3)
// gives "Logzeile 1\nLogzeile 2\nLogzeile 3", and first greater than last gives an empty string.
QString numbered(const QString& prefix, int first, int last) {
    QStringList lines;
    for (int i = first; i <= last; ++i) {
        lines << prefix + QString::number(i);
    }
    return lines.join(QLatin1Char('\n'));
}

// Exact stderr_text of every cancelled run, compared verbatim in cancel() whether or not the
// script reacted to its cancel file.
const QString CANCEL = QStringLiteral("Aktion wurde abgebrochen.");

// Long enough that a script answering its cancel file is always seen to end before it.
const int CANCEL_GRACE_MS = tarnis::test::scaled_ms(1000);

} // namespace

// Builds on SimulatedWindowsSetup, whose path(), host(), marker(), records() and env() the tests
// use; the private helpers below build configs and backends, and the slots are the test cases.
class WslPreparationTest : public QObject, public tarnis::test::SimulatedWindowsSetup {
    Q_OBJECT

    AppConfig config() const {
        // Points the deploy folder, the installed-scripts folder and the package at paths under
        // the fixture root, so init() and bundle_problems can create, replace or delete them.
        AppConfig config = SimulatedWindowsSetup::config();
        config.deploy_dir = path(QStringLiteral("hm/Tarnis-Deploy"));
        config.scripts_dir = path(QStringLiteral("installed-scripts"));
        config.release_zip_path = path(QStringLiteral("Release.zip"));
        return config;
    }

    // A 20 ms poll lets output and cancels be noticed quickly; cancel_grace uses the same
    // CANCEL_GRACE_MS that bounds the timings in cancel_data.
    std::unique_ptr<WslDockerCompose> make_backend(AppConfig c) const {
        ElevationIntervals intervals;
        intervals.script_poll = std::chrono::milliseconds(20);
        intervals.cancel_grace = std::chrono::milliseconds(CANCEL_GRACE_MS);
        return SimulatedWindowsSetup::make_backend(std::move(c), intervals);
    }
    std::unique_ptr<WslDockerCompose> make_backend() const { return make_backend(config()); }

    // Folder that receives the prepare-prerequisites-*.log files and their .cancel files; init()
    // deletes it before each test.
    QString log_dir() const { return path(QStringLiteral("host/C/Hollowmark/Tarnis Manager Logs")); }
    // Expected extraction target: a per-version folder, named by safe_bundle_version of the app
    // version, under the prerequisite runtime cache.
    QString extracted_script() const {
        return config().hollowmark_root + QStringLiteral("/Tarnis/Cache/prerequisite-runtime/") +
               safe_bundle_version(config().app_version) + QStringLiteral("/prepare-prerequisites.ps1");
    }

    // Runs the current row in a second copy of this program (a hard link, or a copy where the
    // file system has none) in a folder of its own, where no Release.zip lies beside it.
    static void run_current_row_without_packaged_zip() {
        // The temporary folder and the program copy in it are deleted when this function returns,
        // after the child has finished.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString original = QCoreApplication::applicationFilePath();
        const QString program = folder.filePath(QStringLiteral("bin/") + QFileInfo(original).fileName());
        QVERIFY(QDir().mkpath(QFileInfo(program).path()));
        // link fails where hard links are unsupported, for example across file systems; a full
        // copy is made then.
        if (::link(QFile::encodeName(original).constData(), QFile::encodeName(program).constData()) != 0) {
            QVERIFY(QFile::copy(original, program));
        }
        const QString function = QString::fromLatin1(QTest::currentTestFunction());
        const QString tag = QString::fromUtf8(QTest::currentDataTag());
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        // QtTest reads an argument of the form "function:tag" as a request to run only that
        // function with that data row.
        child.start(program, {function + QLatin1Char(':') + tag});
        QVERIFY2(child.waitForFinished(60'000), qPrintable(child.errorString()));
        const QString output = QString::fromUtf8(child.readAll());
        // Merged output is shown on failure, so the child's own failure messages appear in this
        // run's report.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
        // The PASS line shows that the requested row actually ran in the child, not only that the
        // child exited with code 0.
        QVERIFY2(output.contains(QStringLiteral("PASS   : WslPreparationTest::%1(%2)").arg(function, tag)), qPrintable(output));
    }

    // Only files matching the prefix are listed, sorted by name, so the archive subfolder and
    // unrelated logs such as update logs are left out.
    QStringList logs() const {
        return QDir(log_dir()).entryList({QStringLiteral("prepare-prerequisites-*")}, QDir::Files,
                                         QDir::Name);
    }

    // The fake script writes each argument on its own "arg=<value>" line; this keeps those lines
    // in order, strips the four-character prefix and ignores all other lines.
    QStringList script_args() const {
        QStringList args;
        for (const QString& line :
             QString::fromUtf8(read_bytes(records() + QStringLiteral("/script-args.log")))
                 .split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("arg="))) {
                args << line.mid(4);
            }
        }
        return args;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(set_up(QStringLiteral("taskkill.log"), {"FAKE_SCRIPT_MODE", "FAKE_SCRIPT_EXIT"}));
        // ProgramData points into the fixture, so the legacy cleanup under ProgramData only
        // touches test folders.
        env().set("ProgramData", path(QStringLiteral("ProgramData")));
    }
    void init() {
        // Undoes declined_prompt's simulated launch error 1223 so that later tests launch
        // normally.
        host()->set_launch_error(0);
        host()->set_build_number(19045);
        // Each test checks the ready marker afresh, so a marker left by an earlier success must
        // not leak into it.
        QFile::remove(marker());
        QDir(log_dir()).removeRecursively();
        QDir(path(QStringLiteral("installed-scripts"))).removeRecursively();
        QFile::remove(records() + QStringLiteral("/ticks"));
        QFile::remove(records() + QStringLiteral("/script-args.log"));
        for (const QString& folder : {QStringLiteral("hm/Tarnis/logs"), QStringLiteral("hm/TarnisManager"),
                                      QStringLiteral("ProgramData")}) {
            QDir(path(folder)).removeRecursively();
        }
        // Package with both scripts under Release/Tarnis-Deploy/scripts; the "lone" rows of
        // bundle_problems overwrite it with an incomplete zip.
        QVERIFY(write_zip(
            config().release_zip_path,
            {{QStringLiteral("Release/Tarnis-Deploy/scripts/prepare-prerequisites.ps1"),
              read_bytes(fake_program(QStringLiteral("elevated-script")))},
             {QStringLiteral("Release/Tarnis-Deploy/scripts/prerequisite-runtime.ps1"), "# runtime\n"}}));
    }

    // The four rows cover every combination of the offline and skip_wsl flags.
    void successful_preparation_data() {
        QTest::addColumn<bool>("offline");
        QTest::addColumn<bool>("skip_wsl");
        QTest::newRow("online") << false << false;
        QTest::newRow("offline") << true << false;
        QTest::newRow("without WSL steps") << false << true;
        QTest::newRow("offline without WSL steps") << true << true;
    }
    void successful_preparation() {
        QFETCH(bool, offline);
        QFETCH(bool, skip_wsl);
        // In log-lines mode the fake script prints FAKE_SCRIPT_LINES lines, here "Logzeile 1" to
        // "Logzeile 3".
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", QStringLiteral("log-lines"));
        env.set("FAKE_SCRIPT_LINES", QStringLiteral("3"));
        AppConfig c = config();
        c.skip_wsl_prerequisites = skip_wsl;
        auto backend = make_backend(c);
        LineLog lines;
        const CommandResult result = backend->prepare_prerequisites(lines.callback(), offline);
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(result.returncode, 0);
        QCOMPARE(result.stdout_text, numbered(QStringLiteral("Logzeile "), 1, 3));
        QVERIFY(result.stderr_text.isEmpty());
        // Lines streamed through the callback must equal stdout_text split at newlines, in the
        // same order.
        QCOMPARE(lines.snapshot(), result.stdout_text.split(QLatin1Char('\n')));
        QCOMPARE(read_bytes(marker()), QByteArray("ready\n"));

        // The log stays for diagnosis; the cancel file is gone.
        QCOMPARE(logs().size(), 1);
        const QString log = log_dir() + QLatin1Char('/') + logs().first();
        // The log name carries three digit groups of 8, 6 and 3 digits.
        QVERIFY(QRegularExpression(QStringLiteral("^prepare-prerequisites-\\d{8}-\\d{6}-\\d{3}\\.log$"))
                    .match(logs().first())
                    .hasMatch());
        // Arguments are expected in this fixed order; the cancel path is the log path plus
        // ".cancel", and the optional flags come last, -Offline before -SkipWslPrerequisites.
        QStringList expected = {QStringLiteral("-Distro"),         QStringLiteral("Ubuntu"),
                                QStringLiteral("-LogPath"),        log,
                                QStringLiteral("-CancelPath"),     log + QStringLiteral(".cancel"),
                                QStringLiteral("-DeployRootPath"), c.deploy_dir};
        if (offline) {
            expected << QStringLiteral("-Offline");
        }
        if (skip_wsl) {
            expected << QStringLiteral("-SkipWslPrerequisites");
        }
        QCOMPARE(script_args(), expected);
        const SimulatedWindowsHost::Launch launch = host()->launches().constLast();
        // split_windows_command_line undoes the Windows quoting; -File is element 5 and the script
        // path is element 6, which bundle_problems reads by index.
        QCOMPARE(split_windows_command_line(launch.parameters).mid(0, 7),
                 QStringList({"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-File",
                              extracted_script()}));
        // The elevated script's folder is left to the user, the administrators and the system.
        QVERIFY(host()->restricted_folders().contains(c.hollowmark_root +
                                                     QStringLiteral("/Tarnis/Cache/prerequisite-runtime")));
        // The run has ended, so there is nothing to cancel and cancel_current reports false.
        QVERIFY(!backend->cancel_current());
    }

    void exit_codes_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("exit");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("marker");
        // Restart codes 3010 and 194 both count as success with return code 3010, while the marker
        // column is false in every row, so no restart run writes the ready marker.
        QTest::addColumn<QString>("error"); // %1 the exit code, %2 the log path, %3 the recent lines
        QTest::newRow("restart 3010") << "log-lines" << 3010 << true << 3010 << false << "";
        QTest::newRow("restart 194 reported as 3010") << "log-lines" << 194 << true << 3010 << false << "";
        QTest::newRow("failed with a log")
            << "log-lines" << 1 << false << 1 << false
            << "Die Vorbereitung ist fehlgeschlagen.\n\nExitcode: %1\nLogdatei: %2\n\nLetzte Logzeilen:\n%3";
        QTest::newRow("failed without a word") << "silent" << 7 << false << 7 << false
                                               << "Die Vorbereitung konnte nicht gestartet oder nicht "
                                                  "abgeschlossen werden.\n\nExitcode: %1\nLogdatei: "
                                                  "%2\n\nBitte prüfen, ob die Administrator-Abfrage "
                                                  "bestätigt wurde. Die Anwendung selbst muss nicht als "
                                                  "Administrator gestartet werden.";
    }
    void exit_codes() {
        QFETCH(QString, mode);
        QFETCH(int, exit);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(bool, marker);
        QFETCH(QString, error);
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", mode);
        env.set("FAKE_SCRIPT_EXIT", QString::number(exit));
        // 100 lines is more than the 80 quoted in the error, so the cut to the most recent lines
        // can be seen.
        env.set("FAKE_SCRIPT_LINES", QStringLiteral("100"));
        const CommandResult result = make_backend()->prepare_prerequisites();
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(QFileInfo::exists(this->marker()), marker);
        const QStringList args = script_args();
        // The log name holds a timestamp that cannot be known beforehand, so it is read back from
        // the arguments the script recorded.
        const QString log = args.value(args.indexOf(QStringLiteral("-LogPath")) + 1);
        QVERIFY(log.startsWith(log_dir() + QStringLiteral("/prepare-prerequisites-")));
        const QString all_lines =
            mode == QLatin1String("log-lines") ? numbered(QStringLiteral("Logzeile "), 1, 100) : QString();
        QCOMPARE(result.stdout_text, all_lines);
        // Rows with %3 take three values, the silent row takes only the code and log path, and the
        // restart rows keep an empty error.
        if (error.contains(QLatin1String("%3"))) {
            error = error.arg(QString::number(exit), log, numbered(QStringLiteral("Logzeile "), 21, 100));
        } else if (!error.isEmpty()) {
            error = error.arg(QString::number(exit), log);
        }
        QCOMPARE(result.stderr_text, error);
    }

    void declined_prompt() {
        // 1223 is the launch error the host reports when the prompt is declined; the result
        // carries that code and a message, with no output and no marker.
        host()->set_launch_error(1223);
        const CommandResult result = make_backend()->prepare_prerequisites();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1223);
        QCOMPARE(result.stderr_text,
                 QStringLiteral("Die Windows-Administratorabfrage wurde abgebrochen. Bitte mit "
                                "\u201EJa\u201C bestätigen, damit Tarnis die Voraussetzungen "
                                "vorbereiten kann."));
        QVERIFY(result.stdout_text.isEmpty());
        QVERIFY(!QFileInfo::exists(marker()));
    }

    void cancel_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("min_ms");
        QTest::addColumn<int>("max_ms");
        QTest::addColumn<QString>("out");
        // A script that answers its cancel file must end before the grace period runs out.
        QTest::newRow("script answers its cancel file")
            << "watch-cancel" << 0 << CANCEL_GRACE_MS - 1 << "läuft\nAbbruch erkannt: cancelled";
        // A script that ignores its cancel file must end no sooner than the grace period and
        // within 5 scaled seconds after it.
        QTest::newRow("script ignores its cancel file")
            << "ignore-cancel" << CANCEL_GRACE_MS << CANCEL_GRACE_MS + tarnis::test::scaled_ms(5000)
            << "läuft";
    }
    void cancel() {
        QFETCH(QString, mode);
        QFETCH(int, min_ms);
        QFETCH(int, max_ms);
        QFETCH(QString, out);
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", mode);
        auto backend = make_backend();
        LineLog lines;
        CommandResult result;
        // prepare_prerequisites blocks until the script ends, so it runs on a worker thread while
        // the main thread cancels it.
        std::thread worker([&] { result = backend->prepare_prerequisites(lines.callback()); });
        // Waiting for the first line makes sure the script is running before the cancel is sent;
        // the wait gives up after 20 scaled seconds.
        QVERIFY(lines.arrived.tryAcquire(1, tarnis::test::scaled_ms(20000)));
        QElapsedTimer clock;
        // The time is measured from the cancel request to the end of the run, so it is compared
        // with the grace period.
        clock.start();
        QVERIFY(backend->cancel_current());
        worker.join();
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= min_ms && elapsed <= max_ms, qPrintable(QString::number(elapsed)));
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1223);
        QCOMPARE(result.stderr_text, CANCEL);
        QCOMPARE(result.stdout_text, out);
        QVERIFY(!QFileInfo::exists(marker()));
        // No .cancel file is left behind once the run has ended.
        QCOMPARE(QDir(log_dir()).entryList({QStringLiteral("*.cancel")}, QDir::Files), QStringList());
        // With the run over, a cancel finds nothing and no cancel file is written.
        QVERIFY(!backend->cancel_current());
        QCOMPARE(QDir(log_dir()).entryList({QStringLiteral("*.cancel")}, QDir::Files), QStringList());
    }

    void time_out() {
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", QStringLiteral("ignore-cancel"));
        auto backend = make_backend();
        // Shrinking timeout_unit to 100 µs makes the timeout arrive quickly while the message
        // still reports 3600s; the script ignores cancels, so only the timeout ends the run, with
        // code 124.
        ElevationIntervals intervals = backend->_elevation_intervals();
        intervals.timeout_unit = std::chrono::microseconds(100);
        backend->_set_elevation_intervals(intervals);
        const CommandResult result = backend->prepare_prerequisites();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 124);
        QCOMPARE(result.stderr_text, QStringLiteral("Timeout nach 3600s"));
        QCOMPARE(result.stdout_text, QStringLiteral("läuft"));
    }

    void bundle_problems_data() {
        QTest::addColumn<QString>("setup");
        // Setups: "lone" is a zip with only the prepare script at its top level; an "installed"
        // suffix also installs both scripts; "no-package" points to a missing zip; "unprotected"
        // makes restricting the folder fail with error 5.
        QTest::addColumn<QString>("launched"); // empty: nothing launched; otherwise the script started
        QTest::addColumn<QString>("error");
        QTest::newRow("runtime missing, installed scripts complete") << "lone+installed"
                                                                     << "installed"
                                                                     << "";
        QTest::newRow("runtime missing, installed scripts incomplete")
            << "lone"
            << ""
            << "Das Tarnis-Vorbereitungsbundle konnte nicht bereitgestellt werden: Eingebettetes Bundle ist "
               "ungültig: "
               "prepare-prerequisites.ps1 und prerequisite-runtime.ps1 wurden nicht gemeinsam im selben "
               "Scriptverzeichnis gefunden. Installiertes Bundle ist unvollständig; es fehlt: "
               "prepare-prerequisites.ps1, prerequisite-runtime.ps1.";
        QTest::newRow("no package, nothing installed")
            << "no-package"
            << ""
            << "Das Tarnis-Vorbereitungsbundle konnte nicht bereitgestellt werden: Release.zip wurde nicht "
               "gefunden: "
               "%1. Installiertes Bundle ist unvollständig; es fehlt: prepare-prerequisites.ps1, "
               "prerequisite-runtime.ps1.";
        // Another local user could swap the scripts in a folder that is not protected.
        QTest::newRow("runtime folder cannot be protected")
            << "unprotected"
            << ""
            << "Das Tarnis-Vorbereitungsbundle konnte nicht bereitgestellt werden: Der Ordner für Skripte "
               "mit "
               "Administratorrechten konnte nicht geschützt werden: %2 (Fehler 5: Access is denied.)";
    }
    void bundle_problems() {
        QFETCH(QString, setup);
        QFETCH(QString, launched);
        QFETCH(QString, error);
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", QStringLiteral("log-lines"));
        AppConfig c = config();
        host()->set_folder_restriction_error(setup == QLatin1String("unprotected") ? 5 : 0);
        // The scope guard clears the restriction error even when a QVERIFY returns early.
        auto restore = qScopeGuard([&] { host()->set_folder_restriction_error(0); });
        if (setup == QLatin1String("unprotected")) {
            // The package of init().
        } else if (setup.startsWith(QLatin1String("lone"))) {
            // This zip has no runtime script and no Release/ top folder, so the embedded bundle is
            // invalid.
            QVERIFY(write_zip(c.release_zip_path,
                              {{QStringLiteral("Tarnis-Deploy/scripts/prepare-prerequisites.ps1"),
                                read_bytes(fake_program(QStringLiteral("elevated-script")))}}));
        } else {
            c.release_zip_path = path(QStringLiteral("nowhere/Release.zip"));
            // resolve_release_zip_path can fall back to a Release.zip beside this program, which
            // would hide the missing package.
            if (QFileInfo::exists(resolve_release_zip_path(c))) {
                // The build keeps a Release.zip beside this program, and the backend falls back to it.
                run_current_row_without_packaged_zip();
                return;
            }
        }
        // Matches "lone+installed", which then runs the installed scripts because the embedded
        // bundle is invalid.
        if (setup.endsWith(QLatin1String("installed"))) {
            QDir().mkpath(c.scripts_dir);
            QVERIFY(QFile::copy(fake_program(QStringLiteral("elevated-script")),
                                c.scripts_dir + QStringLiteral("/prepare-prerequisites.ps1")));
            write_bytes(c.scripts_dir + QStringLiteral("/prerequisite-runtime.ps1"), "# runtime\n");
        }
        // Launches are counted first, so a failure can be shown to have launched nothing.
        const int launches = static_cast<int>(host()->launches().size());
        const CommandResult result = make_backend(c)->prepare_prerequisites();
        if (launched.isEmpty()) {
            QCOMPARE(result.returncode, 1);
            const QString runtime_root =
                c.hollowmark_root + QStringLiteral("/Tarnis/Cache/prerequisite-runtime");
            // %1 becomes the resolved zip path and %2 the runtime cache root.
            QCOMPARE(result.stderr_text, error.replace(QStringLiteral("%1"), resolve_release_zip_path(c))
                                             .replace(QStringLiteral("%2"), runtime_root));
            QCOMPARE(host()->launches().size(), launches);
            // A bundle failure happens before any launch, so no log file is created.
            QVERIFY(logs().isEmpty());
        } else {
            QVERIFY2(result.ok, qPrintable(result.stderr_text));
            // Element 6 is the -File target, which here is the installed script.
            QCOMPARE(split_windows_command_line(host()->launches().constLast().parameters).value(6),
                     c.scripts_dir + QStringLiteral("/prepare-prerequisites.ps1"));
        }
    }

    // Both threads must get the same extracted path, and the cache must end up holding only the
    // version folder, with no leftover temporary or hidden entries.
    void bundle_extraction_is_serialised() {
        auto backend = make_backend();
        ScriptBundleResult first;
        ScriptBundleResult second;
        std::thread a([&] { first = backend->_resolve_prerequisite_script_path(); });
        std::thread b([&] { second = backend->_resolve_prerequisite_script_path(); });
        a.join();
        b.join();
        QVERIFY2(first.ok(), qPrintable(first.error));
        QVERIFY2(second.ok(), qPrintable(second.error));
        QCOMPARE(first.script_path, extracted_script());
        QCOMPARE(second.script_path, extracted_script());
        QCOMPARE(QDir(QFileInfo(extracted_script()).absolutePath() + QStringLiteral("/.."))
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{safe_bundle_version(config().app_version)});
    }

    void legacy_log_locations_are_tidied() {
        const QString root = config().hollowmark_root;
        const QString program_data = path(QStringLiteral("ProgramData"));
        write_bytes(log_dir() + QStringLiteral("/prerequisites-ready"), "ready from the old place\n");
        write_bytes(log_dir() + QStringLiteral("/prepare-prerequisites.ps1"), "old");
        write_bytes(log_dir() + QStringLiteral("/prerequisite-runtime.ps1"), "old");
        write_bytes(log_dir() + QStringLiteral("/update-20250101-010101-001.log"), "kept");
        write_bytes(root + QStringLiteral("/Tarnis/logs/logs/prepare-prerequisites.log"), "log 1");
        write_bytes(root + QStringLiteral("/Tarnis/logs/prepare-prerequisites.log"), "log 2");
        write_bytes(root + QStringLiteral("/Tarnis/logs/prerequisites-ready"), "ready");
        write_bytes(root + QStringLiteral("/TarnisManager/prepare-prerequisites.ps1"), "old");
        write_bytes(root + QStringLiteral("/TarnisManager/notes.txt"), "not ours");
        write_bytes(program_data + QStringLiteral("/Hollowmark/TarnisManager/logs/prepare-prerequisites.log"),
                    "log 3");
        QDir().mkpath(program_data + QStringLiteral("/Hollowmark/Tarnis Manager Logs/logs"));

        make_backend()->_cleanup_legacy_manager_log_dir();

        // The old marker is moved to the current marker location, since none exists there yet.
        QCOMPARE(read_bytes(marker()), QByteArray("ready from the old place\n"));
        // Old markers and scripts are removed from the log folder; unrelated logs stay.
        QCOMPARE(QDir(log_dir()).entryList(QDir::Files), QStringList{"update-20250101-010101-001.log"});
        const QStringList archived =
            QDir(log_dir() + QStringLiteral("/archive")).entryList(QDir::Files, QDir::Name);
        // All three legacy logs are archived under distinct names; the pattern allows an optional
        // numeric suffix.
        QCOMPARE(archived.size(), 3);
        QStringList contents;
        for (const QString& name : archived) {
            QVERIFY2(QRegularExpression(
                         QStringLiteral("^legacy-prepare-prerequisites-\\d{8}-\\d{6}-\\d{3}(-\\d+)?\\.log$"))
                         .match(name)
                         .hasMatch(),
                     qPrintable(name));
            contents << QString::fromUtf8(read_bytes(log_dir() + QStringLiteral("/archive/") + name));
        }
        // Archive names do not show where each log came from, so the contents are compared as a
        // sorted set.
        contents.sort();
        QCOMPARE(contents, QStringList({"log 1", "log 2", "log 3"}));
        // Emptied folders are gone; a folder with someone else's file stays.
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/Tarnis/logs")));
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/Tarnis")));
        QCOMPARE(QDir(root + QStringLiteral("/TarnisManager")).entryList(QDir::Files),
                 QStringList{"notes.txt"});
        QVERIFY(!QFileInfo::exists(program_data + QStringLiteral("/Hollowmark/TarnisManager")));
        QVERIFY(!QFileInfo::exists(program_data + QStringLiteral("/Hollowmark/Tarnis Manager Logs")));
    }

    // When a current marker already exists, it is kept and the old one is deleted rather than
    // moved over it.
    void legacy_marker_yields_to_the_current_one() {
        write_bytes(marker(), "ready\n");
        write_bytes(log_dir() + QStringLiteral("/prerequisites-ready"), "old");
        make_backend()->_cleanup_legacy_manager_log_dir();
        QCOMPARE(read_bytes(marker()), QByteArray("ready\n"));
        QVERIFY(!QFileInfo::exists(log_dir() + QStringLiteral("/prerequisites-ready")));
    }

    void legacy_program_data_defaults_to_the_fixed_folder() {
        tarnis::test::ScopedEnv env;
        // With ProgramData unset, the cleanup falls back to the fixed folder on the simulated C
        // drive.
        env.unset("ProgramData");
        const QString folder = path(QStringLiteral("host/C/ProgramData/Hollowmark/TarnisManager"));
        write_bytes(folder + QStringLiteral("/prerequisites-ready"), "ready");
        make_backend()->_cleanup_legacy_manager_log_dir();
        QVERIFY(!QFileInfo::exists(folder));
    }

    // prepare_prerequisites runs the legacy cleanup itself: the folder holding only an old log is
    // removed and that log is archived.
    void preparation_tidies_the_legacy_locations() {
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", QStringLiteral("log-lines"));
        write_bytes(config().hollowmark_root + QStringLiteral("/TarnisManager/prepare-prerequisites.log"),
                    "old log");
        QVERIFY(make_backend()->prepare_prerequisites().ok);
        QVERIFY(!QFileInfo::exists(config().hollowmark_root + QStringLiteral("/TarnisManager")));
        QCOMPARE(QDir(log_dir() + QStringLiteral("/archive")).entryList(QDir::Files).size(), 1);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(WslPreparationTest)
#include "tst_wsl_preparation.moc"
