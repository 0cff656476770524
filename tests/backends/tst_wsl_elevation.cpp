/*
 * Exercises the backend's two elevated runners on a simulated Windows host.
 * `_run_elevated_powershell_script_with_log_polling` launches powershell.exe with a script, reads
 * the script's log file while it runs and passes new lines to the callback. It turns launch, wait,
 * exit-code, time-out and cancel outcomes into CommandResult codes and German texts.
 * `_run_elevated_executable` does the same for a plain program but reports failures as `TARNIS_`
 * texts. The fixture's host records each launch and lets tests inject failures, which `init()`
 * clears before every test. Cancel tests run the runner on a worker thread and call
 * `cancel_current()` from the test thread once the script has produced output.
 */
#include "backends/wsl_docker_compose.h"
#include "platform/windows_command_line.h"
#include "support/line_log.h"
#include "support/test_support.h"
#include "support/test_timing.h"
#include "support/windows_setup.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QtTest>

#include <mutex>
#include <thread>

using namespace tarnis;
using tarnis::test::fake_program;
using tarnis::test::LineLog;
using tarnis::test::read_bytes;
using tarnis::test::scaled_ms;
using tarnis::test::write_bytes;

namespace {

// Long enough that a script answering its cancel file is always seen to end before it.
const int CANCEL_GRACE_MS = scaled_ms(1000);

// Polls every 20 ms to keep tests short. The cancel grace matches `CANCEL_GRACE_MS` so cancel
// tests can time against it. `timeout_unit` keeps its default, and time-out tests shrink it
// themselves.
ElevationIntervals fast_intervals() {
    ElevationIntervals intervals;
    intervals.script_poll = std::chrono::milliseconds(20);
    intervals.program_poll = std::chrono::milliseconds(20);
    intervals.cancel_grace = std::chrono::milliseconds(CANCEL_GRACE_MS);
    return intervals;
}

} // namespace

class WslElevationTest : public QObject, public tarnis::test::SimulatedWindowsSetup {
    Q_OBJECT

    QString _script;

    // Builds the backend with default config on the simulated host; tests pass other intervals
    // only to shorten time-outs.
    std::unique_ptr<WslDockerCompose> make_backend(ElevationIntervals intervals = fast_intervals()) const {
        return SimulatedWindowsSetup::make_backend(AppConfig::defaults(), intervals);
    }

    // Log files go under the fixture's "logs" folder, which `initTestCase` creates; each test uses
    // its own name so stale lines from another test can't be read.
    QString log_path(const char* name) const {
        return path(QStringLiteral("logs/%1.log").arg(QLatin1String(name)));
    }

    // Waits until the process of the last launch, the script (the fake powershell.exe runs it in
    // its own process), has ended: it was terminated. A launch that never started has nothing to end.
    bool launched_script_ended() {
        // `pid` is taken from the last recorded launch; `qWaitFor` keeps the event loop running
        // until the process is gone or the scaled 10 s limit passes.
        const qint64 pid = host()->launches().constLast().pid;
        return QTest::qWaitFor([pid] { return pid <= 0 || tarnis::test::process_gone(pid); },
                               scaled_ms(10'000));
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(set_up());
        // The script lives in a folder whose name contains a space, so the launch directory and
        // the -File argument have to be carried through quoting intact.
        _script = path(QStringLiteral("scripts dir/run.ps1"));
        QDir().mkpath(QFileInfo(_script).absolutePath());
        QVERIFY(QFile::copy(fake_program(QStringLiteral("elevated-script")), _script));
        QDir().mkpath(path(QStringLiteral("logs")));
    }

    void init() {
        // Clears every failure injection and the Windows switch a previous test may have set, and
        // removes the taskkill and ticks records so later checks see only this test's entries.
        host()->set_launch_error(0);
        host()->set_launch_hook({});
        host()->set_launch_without_handle(false);
        host()->set_wait_override(0, 0);
        host()->set_exit_code_error(0);
        host()->set_is_windows(true);
        QFile::remove(records() + QStringLiteral("/taskkill.log"));
        QFile::remove(records() + QStringLiteral("/ticks"));
    }

    void emit_new_log_lines_data() {
        // `emitted` is how many lines an earlier poll already consumed, and `count` is the
        // returned new total. In "a\n\n  \nb\n", the four lines include the blank ones; with
        // `emitted` 2, the remaining "  " is blank and skipped, so only "b" is passed.
        QTest::addColumn<QByteArray>("content"); // "<missing>": no file
        QTest::addColumn<int>("emitted");
        QTest::addColumn<bool>("with_callback");
        QTest::addColumn<QStringList>("passed");
        QTest::addColumn<int>("count");
        QTest::newRow("blank lines count but are not passed")
            << QByteArray("a\n\n  \nb\n") << 0 << true << QStringList{"a", "b"} << 4;
        QTest::newRow("only the new lines")
            << QByteArray("a\n\n  \nb\n") << 2 << true << QStringList{"b"} << 4;
        // A trailing line without a break still counts, and the CR of CRLF is dropped: with
        // `emitted` 1, only "b" is new and the total is 2.
        QTest::newRow("last line without a break")
            << QByteArray("a\r\nb") << 1 << true << QStringList{"b"} << 2;
        QTest::newRow("invalid UTF-8 replaced")
            << QByteArray("caf\xE9\n") << 0 << true << QStringList{QStringLiteral("caf\uFFFD")} << 1;
        // A leading UTF-8 BOM and ANSI colour escapes are stripped before the line is passed.
        QTest::newRow("cleaned") << QByteArray("\xEF\xBB\xBF\x1B[31mrot\x1B[0m\n") << 0 << true
                                 << QStringList{"rot"} << 1;
        // Without a callback nothing is consumed: the count stays at the given 0 although the file
        // has two lines.
        QTest::newRow("no callback") << QByteArray("a\nb\n") << 0 << false << QStringList() << 0;
        // A missing file returns `emitted` unchanged (3), so polling before the script creates its
        // log loses no lines.
        QTest::newRow("no file yet") << QByteArray("<missing>") << 3 << true << QStringList() << 3;
    }
    void emit_new_log_lines() {
        QFETCH(QByteArray, content);
        QFETCH(int, emitted);
        QFETCH(bool, with_callback);
        QFETCH(QStringList, passed);
        QFETCH(int, count);
        const QString path = log_path("emit");
        QFile::remove(path);
        if (content != "<missing>") {
            write_bytes(path, content);
        }
        QStringList seen;
        OutputCallback callback;
        if (with_callback) {
            callback = [&](const QString& line) { seen << line; };
        }
        // The returned count is what the caller passes back as `emitted` on the next poll.
        QCOMPARE(WslDockerCompose::_emit_new_log_lines(path, emitted, callback), count);
        QCOMPARE(seen, passed);
    }

    void script_lines_arrive_while_it_runs() {
        auto backend = make_backend();
        const QString log = log_path("lines");
        const QString gate = path(QStringLiteral("gate"));
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", QStringLiteral("lines"));
        env.set("FAKE_SCRIPT_GATE", gate);
        LineLog lines;
        // "Schritt 2" is only written after the gate exists, which the callback creates when it
        // sees "Schritt 1" while the script still runs.
        const QStringList args = {QStringLiteral("-LogPath"),
                                  log,
                                  QStringLiteral("-Name"),
                                  QStringLiteral("a \"quoted\" value"),
                                  QStringLiteral("-Folder"),
                                  QStringLiteral("C:\\Program Files\\"),
                                  QString()};
        // The gate ties the script's progress to the callback, so a result holding both lines
        // shows "Schritt 1" was forwarded while the script was still running. The args include
        // embedded quotes, a trailing backslash and an empty string.
        const CommandResult result = backend->_run_elevated_powershell_script_with_log_polling(
            _script, args, 60, log, lines.callback([&](const QString& line) {
                if (line == QLatin1String("Schritt 1")) {
                    write_bytes(gate, "open");
                }
            }));
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(result.returncode, 0);
        QVERIFY(result.stdout_text.isEmpty());
        QVERIFY(result.stderr_text.isEmpty());
        QCOMPARE(lines.snapshot(), QStringList({"Schritt 1", "Schritt 2"}));

        const SimulatedWindowsHost::Launch launch = host()->launches().constLast();
        QCOMPARE(launch.file,
                 path(QStringLiteral("Windows/System32/WindowsPowerShell/v1.0/powershell.exe")));
        QCOMPARE(launch.directory, QFileInfo(_script).absolutePath());
        // Splitting the recorded parameter string back must give the fixed PowerShell flags, the
        // script path and every argument unchanged, so the quoting round-trips the awkward
        // arguments.
        QCOMPARE(split_windows_command_line(launch.parameters),
                 QStringList({"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-File",
                              _script}) +
                     args);
        QStringList received;
        for (const QString& arg : args) {
            received << QStringLiteral("arg=") + arg;
        }
        // The fake script logs each argument it received as "arg=<value>", in order, confirming
        // the arguments arrived as sent.
        QCOMPARE(record(QStringLiteral("script-args.log")).split(QLatin1Char('\n')).mid(0, args.size()),
                 received);
        // The run is over: nothing is left to cancel.
        QVERIFY(!backend->cancel_current());
    }

    // A non-zero script exit becomes the return code as is, with ok false and no stderr text of
    // its own.
    void script_exit_code_is_the_result() {
        auto backend = make_backend();
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", QStringLiteral("exit"));
        env.set("FAKE_SCRIPT_EXIT", QStringLiteral("3010"));
        const CommandResult result =
            backend->_run_elevated_powershell_script_with_log_polling(_script, {}, 60, log_path("exit"), {});
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 3010);
        QVERIFY(result.stderr_text.isEmpty());
    }

    // 1223, the declined prompt row, gets its own request to confirm with "Ja"; any other launch
    // error, such as 2, gets the generic text with the system message.
    void script_launch_failures_data() {
        QTest::addColumn<uint>("error");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("prompt declined")
            << 1223u << 1223
            << QStringLiteral(
                   "Die Windows-Administratorabfrage wurde abgebrochen. Bitte mit \u201EJa\u201C bestätigen, "
                   "damit Tarnis die Voraussetzungen vorbereiten kann.");
        QTest::newRow("file not found")
            << 2u << 2
            << QStringLiteral(
                   "Die Windows-Administratorabfrage konnte nicht gestartet werden (Fehler 2: The system "
                   "cannot find the file specified.).");
    }
    void script_launch_failures() {
        QFETCH(uint, error);
        QFETCH(int, code);
        QFETCH(QString, text);
        auto backend = make_backend();
        host()->set_launch_error(error);
        const CommandResult result = backend->_run_elevated_powershell_script_with_log_polling(
            _script, {}, 60, log_path("declined"), {});
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.stderr_text, text);
    }

    // A failed wait (0xFFFFFFFF) reports its error as the code, falling back to 1 when that error
    // is 0. The abandoned result (0x80) gives 1 and prints 128. A successful wait with an
    // unreadable exit code reports that read error.
    void script_wait_and_exit_code_failures_data() {
        QTest::addColumn<uint>("wait_result");
        QTest::addColumn<uint>("wait_error");
        QTest::addColumn<uint>("exit_error");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("wait failed")
            << 0xFFFFFFFFu << 5u << 0u << 5
            << "Warten auf Administratorprozess fehlgeschlagen (Fehler 5: Access is denied.).";
        QTest::newRow("wait failed without a code")
            << 0xFFFFFFFFu << 0u << 0u << 1 << "Warten auf Administratorprozess fehlgeschlagen (Fehler 0: ).";
        QTest::newRow("abandoned wait")
            << 0x80u << 0u << 0u << 1 << "Unerwartetes Ergebnis beim Warten auf Administratorprozess: 128";
        QTest::newRow("exit code unreadable") << 0u << 0u << 6u << 6
                                              << "Exitcode des Administratorprozesses konnte nicht gelesen "
                                                 "werden (Fehler 6: The handle is invalid.).";
    }
    void script_wait_and_exit_code_failures() {
        QFETCH(uint, wait_result);
        QFETCH(uint, wait_error);
        QFETCH(uint, exit_error);
        QFETCH(int, code);
        QFETCH(QString, text);
        auto backend = make_backend();
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", QStringLiteral("exit"));
        host()->set_wait_override(wait_result, wait_error);
        host()->set_exit_code_error(exit_error);
        const CommandResult result = backend->_run_elevated_powershell_script_with_log_polling(
            _script, {}, 60, log_path("failures"), {});
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.stderr_text, text);
        // After any of these failures the run is cleared, so there is nothing left to cancel.
        QVERIFY(!backend->cancel_current());
    }

    void script_runner_needs_windows() {
        auto backend = make_backend();
        host()->set_is_windows(false);
        const int launches = static_cast<int>(host()->launches().size());
        const CommandResult result =
            backend->_run_elevated_powershell_script_with_log_polling(_script, {}, 60, log_path("linux"), {});
        // Refused before launching anything: the launch count below stays unchanged.
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text, QStringLiteral("Administratorabfrage ist nur unter Windows verfügbar."));
        QCOMPARE(host()->launches().size(), launches);
    }

    // The script never reacts to its cancel request, so the runner must wait out the grace time,
    // then end the process itself and ask taskkill to end the whole tree.
    void cancel_of_a_script_that_ignores_it() {
        auto backend = make_backend();
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", QStringLiteral("ignore-cancel"));
        LineLog lines;
        CommandResult result;
        QElapsedTimer since_cancel;
        std::thread worker([&] {
            result = backend->_run_elevated_powershell_script_with_log_polling(
                _script, {QStringLiteral("-LogPath"), log_path("ignore")}, 600, log_path("ignore"),
                lines.callback());
        });
        // Waits for the first log line so the cancel hits a script that is already running, not
        // one still being launched.
        QVERIFY(lines.arrived.tryAcquire(1, scaled_ms(20000)));
        since_cancel.start();
        QVERIFY(backend->cancel_current());
        worker.join();
        const qint64 elapsed = since_cancel.elapsed();
        // A cancel reports 1223 with "Aktion wurde abgebrochen.", the same code as a declined
        // prompt.
        QCOMPARE(result.returncode, 1223);
        QCOMPARE(result.stderr_text, QStringLiteral("Aktion wurde abgebrochen."));
        // Ended through the handle once the grace time had passed, not before.
        QVERIFY2(elapsed >= CANCEL_GRACE_MS, qPrintable(QString::number(elapsed)));
        // The upper bound allows 5 scaled seconds after the grace time for killing and reaping the
        // process.
        QVERIFY2(elapsed < CANCEL_GRACE_MS + scaled_ms(5000), qPrintable(QString::number(elapsed)));
        QVERIFY(launched_script_ended());
        // taskkill.exe was asked to end the elevated process tree.
        const qint64 pid = host()->launches().constLast().pid;
        QVERIFY(record(QStringLiteral("taskkill.log"))
                    .contains(QStringLiteral("arg=/PID\narg=%1\narg=/T\narg=/F").arg(pid)));
    }

    void cancel_answered_by_the_script() {
        auto backend = make_backend();
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", QStringLiteral("watch-cancel"));
        const QString cancel_file = path(QStringLiteral("logs/answered.log.cancel"));
        LineLog lines;
        CommandResult result;
        // The same path goes to the script as -CancelPath, so the backend's cancel and the
        // script's watch meet at one file.
        backend->_set_current_cancel_file(cancel_file);
        std::thread worker([&] {
            result = backend->_run_elevated_powershell_script_with_log_polling(
                _script,
                {QStringLiteral("-LogPath"), log_path("answered"), QStringLiteral("-CancelPath"),
                 cancel_file},
                600, log_path("answered"), lines.callback());
        });
        QVERIFY(lines.arrived.tryAcquire(1, scaled_ms(20000)));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(backend->cancel_current());
        worker.join();
        // Ending within the grace time shows the script answered the cancel file itself and was
        // not killed.
        QVERIFY2(clock.elapsed() < CANCEL_GRACE_MS, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(result.returncode, 1223);
        QCOMPARE(result.stderr_text, QStringLiteral("Aktion wurde abgebrochen."));
        QCOMPARE(lines.snapshot(), QStringList({"läuft", "Abbruch erkannt: cancelled"}));
    }

    void cancel_before_the_launch_is_honoured() {
        auto backend = make_backend();
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", QStringLiteral("ignore-cancel"));
        // The hook cancels inside the launch, before the polling loop starts; the runner still
        // reports the cancel and ends the already launched script.
        host()->set_launch_hook([&] { backend->cancel_current(); });
        const CommandResult result = backend->_run_elevated_powershell_script_with_log_polling(
            _script, {QStringLiteral("-LogPath"), log_path("early")}, 600, log_path("early"), {});
        QCOMPARE(result.returncode, 1223);
        QVERIFY(launched_script_ended());
    }

    void script_time_out() {
        ElevationIntervals intervals = fast_intervals();
        // With 100 µs per timeout unit, the 3600 units last 3600 × 100 µs = 360 ms, while the
        // message still reports the 3600 the caller gave.
        intervals.timeout_unit = std::chrono::microseconds(100);
        auto backend = make_backend(intervals);
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_MODE", QStringLiteral("ignore-cancel"));
        QElapsedTimer clock;
        clock.start();
        const CommandResult result = backend->_run_elevated_powershell_script_with_log_polling(
            _script, {QStringLiteral("-LogPath"), log_path("timeout")}, 3600, log_path("timeout"), {});
        QCOMPARE(result.returncode, 124);
        QCOMPARE(result.stderr_text, QStringLiteral("Timeout nach 3600s"));
        QVERIFY(clock.elapsed() >= 360);
        QVERIFY(launched_script_ended());
    }

    // Any non-zero exit is a failure with the exit code as return code and the text
    // `TARNIS_ELEVATED_PROCESS_EXIT_CODE:<code>`, e.g. "…:1190".
    void program_runner_results_data() {
        QTest::addColumn<QString>("exit");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("error");
        QTest::newRow("success") << "0" << true << 0 << "";
        QTest::newRow("failure code") << "5" << false << 5 << "TARNIS_ELEVATED_PROCESS_EXIT_CODE:5";
        QTest::newRow("restart code") << "1190" << false << 1190 << "TARNIS_ELEVATED_PROCESS_EXIT_CODE:1190";
    }
    void program_runner_results() {
        QFETCH(QString, exit);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(QString, error);
        auto backend = make_backend();
        tarnis::test::ScopedEnv env("FAKE_SHUTDOWN_EXIT", exit);
        const QString program = path(QStringLiteral("Windows/System32/shutdown.exe"));
        const CommandResult result =
            backend->_run_elevated_executable(program, {QStringLiteral("/a"), QStringLiteral("x y")}, 20);
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.stderr_text, error);
        QVERIFY(result.stdout_text.isEmpty());
        const SimulatedWindowsHost::Launch launch = host()->launches().constLast();
        QCOMPARE(launch.file, program);
        // Only the argument containing a space is quoted; the working directory is the program's
        // own folder.
        QCOMPARE(launch.parameters, QStringLiteral("/a \"x y\""));
        QCOMPARE(launch.directory, path(QStringLiteral("Windows/System32")));
        QVERIFY(!backend->cancel_current());
    }

    void program_runner_failures_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("error");
        QTest::newRow("prompt declined") << "decline" << 1223 << "TARNIS_WINDOWS_RESTART_UAC_CANCELED";
        QTest::newRow("start failed")
            << "missing" << 2
            << "TARNIS_ELEVATED_PROCESS_START_FAILED:2:The system cannot find the file specified.";
        QTest::newRow("no handle") << "no-handle" << 1 << "TARNIS_ELEVATED_PROCESS_HANDLE_MISSING";
        QTest::newRow("wait failed") << "wait-failed" << 5
                                     << "TARNIS_ELEVATED_PROCESS_WAIT_FAILED:5:Access is denied.";
        QTest::newRow("wait failed without a code")
            << "wait-failed-0" << 1 << "TARNIS_ELEVATED_PROCESS_WAIT_FAILED:0:";
        QTest::newRow("unexpected wait")
            << "wait-abandoned" << 1 << "TARNIS_ELEVATED_PROCESS_WAIT_UNEXPECTED:128";
        QTest::newRow("exit code unreadable")
            << "exit-unreadable" << 6 << "TARNIS_ELEVATED_PROCESS_EXIT_FAILED:6:The handle is invalid.";
        QTest::newRow("time-out") << "slow" << 124 << "TARNIS_ELEVATED_PROCESS_TIMEOUT:20";
        QTest::newRow("cancel during the prompt")
            << "cancel-in-prompt" << 1223 << "TARNIS_WINDOWS_RESTART_CANCELED";
        QTest::newRow("windows only") << "linux" << 1 << "TARNIS_ELEVATED_PROCESS_WINDOWS_ONLY";
    }
    // 10 ms per timeout unit makes the 20-unit limit 200 ms, while the "slow" and
    // "cancel-in-prompt" rows keep the fake program running for 30 s; the elapsed bound checks
    // that those rows return early.
    void program_runner_failures() {
        QFETCH(QString, setup);
        QFETCH(int, code);
        QFETCH(QString, error);
        ElevationIntervals intervals = fast_intervals();
        intervals.timeout_unit = std::chrono::milliseconds(10);
        auto backend = make_backend(intervals);
        const int slow_program_sec = 30;
        tarnis::test::ScopedEnv env("FAKE_SHUTDOWN_SECONDS",
                                    setup == QLatin1String("slow") ||
                                            setup == QLatin1String("cancel-in-prompt")
                                        ? QString::number(slow_program_sec)
                                        : QStringLiteral("0"));
        QString program = path(QStringLiteral("Windows/System32/shutdown.exe"));
        if (setup == QLatin1String("decline")) {
            host()->set_launch_error(1223);
        } else if (setup == QLatin1String("missing")) {
            // A program that doesn't exist makes the launch fail with error 2 and is recorded with
            // an empty working directory.
            program = QStringLiteral("tarnis-no-such-program.exe");
        } else if (setup == QLatin1String("no-handle")) {
            host()->set_launch_without_handle(true);
        } else if (setup == QLatin1String("wait-failed")) {
            host()->set_wait_override(HOST_WAIT_FAILED, 5);
        } else if (setup == QLatin1String("wait-failed-0")) {
            host()->set_wait_override(HOST_WAIT_FAILED, 0);
        } else if (setup == QLatin1String("wait-abandoned")) {
            host()->set_wait_override(0x80, 0);
        } else if (setup == QLatin1String("exit-unreadable")) {
            host()->set_exit_code_error(6);
        } else if (setup == QLatin1String("cancel-in-prompt")) {
            // A cancel during the prompt gives 1223 with `TARNIS_WINDOWS_RESTART_CANCELED`, unlike
            // the declined prompt's `TARNIS_WINDOWS_RESTART_UAC_CANCELED`.
            host()->set_launch_hook([&] { backend->cancel_current(); });
        } else if (setup == QLatin1String("linux")) {
            host()->set_is_windows(false);
        }
        QElapsedTimer clock;
        clock.start();
        const CommandResult result = backend->_run_elevated_executable(program, {QStringLiteral("/r")}, 20);
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.stderr_text, error);
        QVERIFY2(clock.elapsed() < scaled_ms(10000, slow_program_sec * 1000),
                 qPrintable(QString::number(clock.elapsed())));
        if (setup == QLatin1String("missing")) {
            QCOMPARE(host()->launches().constLast().directory, QString());
        }
    }

    void program_runner_cancel_while_running() {
        auto backend = make_backend();
        tarnis::test::ScopedEnv env("FAKE_SHUTDOWN_SECONDS", QStringLiteral("30"));
        QFile::remove(records() + QStringLiteral("/shutdown.exe.log"));
        // A cancel of an earlier operation does not end this one.
        backend->cancel_current();
        backend->clear_cancel_request();
        CommandResult result;
        std::thread worker([&] {
            result = backend->_run_elevated_executable(
                path(QStringLiteral("Windows/System32/shutdown.exe")), {}, 60);
        });
        // The fake shutdown.exe logs "program=" once it runs, so the cancel below reaches a
        // running process rather than the launch.
        QTRY_VERIFY_WITH_TIMEOUT(
            record(QStringLiteral("shutdown.exe.log")).contains(QStringLiteral("program=")),
            scaled_ms(20000));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(backend->cancel_current());
        worker.join();
        QCOMPARE(result.returncode, 1223);
        QCOMPARE(result.stderr_text, QStringLiteral("TARNIS_WINDOWS_RESTART_CANCELED"));
        // Ending far before the fake program's 30 s shows the cancel ended the running program.
        QVERIFY(clock.elapsed() < scaled_ms(5000, 30'000));
    }
};

QTEST_GUILESS_MAIN(WslElevationTest)
#include "tst_wsl_elevation.moc"
