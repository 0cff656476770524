/*
 * Tests how the main window runs one background operation at a time: the worker runs off the UI
 * thread, and its result comes back on the UI thread. The tests cover how that result turns into
 * status, log, tray and dialog output by exit code, and how cancelling, quitting and start-up
 * recovery behave around a running operation. Each test builds a fresh MainWindow whose backend
 * factory always hands out the same ScriptedBackend, so the test can script answers and read the
 * recorded calls. Worker functions block on a semaphore so the busy state can be checked mid-run.
 * A scope guard releases the semaphore if a check fails early, so no worker is left waiting.
 */
#include "app/application.h"
#include "app/main_window.h"
#include "backends/command_runner.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <stdexcept>

using namespace tarnis;
using tarnis::test::DialogAnswerer;
using tarnis::test::ScriptedBackend;

// Each test gets a new window and backend from init, so no state carries over between tests.
class OperationsTest : public QObject {
    Q_OBJECT

    // A dialog nobody answers fails its test instead of hanging the run.
    tarnis::test::ModalWatchdog _watchdog;
    // Shared with the window's backend factory, so the test keeps access to the same object the
    // window drives.
    std::shared_ptr<ScriptedBackend> _backend;
    std::unique_ptr<MainWindow> _window;
    tarnis::test::MainWindowProbe probe() const { return tarnis::test::MainWindowProbe(*_window); }

    // The autostart flag starts the window hidden, the windows flag makes the scripted backend use
    // the Windows restart codes, and a root places hollowmark_root in a temporary directory where
    // tests write recovery journals.
    void make_window(bool autostart = false, bool windows = false, const QString& root = QString()) {
        _backend = std::make_shared<ScriptedBackend>();
        _backend->windows_restart_codes = windows;
        auto backend = _backend;
        AppConfig config = AppConfig::defaults();
        if (!root.isEmpty()) {
            config.hollowmark_root = root;
        }
        // The factory ignores the config it is given and always returns the scripted backend, so
        // every backend the window asks for records into the same call list.
        _window = std::make_unique<MainWindow>(
            tarnis::test::with_local_update_server(config),
            MainWindow::Options{
                autostart, [backend](const AppConfig&) { return std::shared_ptr<DockerBackend>(backend); }});
    }

    QString status() const { return probe().status_label()->text(); }
    QString log() const { return probe().log_view()->toPlainText(); }

    // Runs one operation with the given result to its end and returns what on_done received.
    std::optional<CommandResult> run(const CommandResult& result, bool refresh_after = true) {
        // Set by on_done; waiting on it with qWaitFor keeps the event loop running, so the
        // completion posted to the UI thread can arrive.
        std::optional<CommandResult> received;
        probe().run_operation(
            QStringLiteral("Test op"), [result](const OutputCallback&) { return result; }, refresh_after,
            false, [&](const CommandResult& r) { received = r; });
        // After 10 s this returns nullopt instead of hanging, so callers fail on has_value.
        if (!QTest::qWaitFor([&] { return received.has_value(); }, 10000)) {
            return std::nullopt;
        }
        return received;
    }

private Q_SLOTS:
    void init() { make_window(); }
    void cleanup() {
        // The window goes first, so nothing it owns can still reach the backend after that is
        // released.
        _window.reset();
        _backend.reset();
    }

    // The worker throws; the window must turn the exception into a failure with code 1 and the
    // message as error text, delivered on the UI thread.
    void a_throwing_function_becomes_a_failure_on_the_ui_thread() {
        std::optional<CommandResult> result;
        QThread* callback_thread = nullptr;
        QThread* worker_thread = nullptr;
        probe().run_async(
            [&](const OutputCallback&) -> QVariant {
                worker_thread = QThread::currentThread();
                throw std::runtime_error("disk full");
            },
            [&](const QVariant& value) {
                callback_thread = QThread::currentThread();
                result = command_result_from(value);
            });
        // Checked right after the call returns, before the event loop runs, so the worker is still
        // counted as active.
        QCOMPARE(probe().active_workers().size(), 1u);
        TARNIS_TRY_VERIFY(result.has_value());
        QCOMPARE(callback_thread, QThread::currentThread());
        QVERIFY(worker_thread != QThread::currentThread());
        QVERIFY(!result->ok);
        QCOMPARE(result->returncode, 1);
        QCOMPARE(result->stderr_text, QStringLiteral("disk full"));
        QVERIFY(result->stdout_text.isEmpty());
        QCOMPARE(probe().active_workers().size(), 0u);
    }

    // A trailing " ..." or the ellipsis character is cut off, so the window's own " ..." is not
    // doubled: "Repair installation ..." shows as "Action running: Repair installation ...".
    void a_menu_label_ends_in_no_second_ellipsis_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("name");
        QTest::newRow("three dots") << "Repair installation ..."
                                    << "Repair installation";
        QTest::newRow("ellipsis character") << "Réparer l’installation…"
                                            << "Réparer l’installation";
        QTest::newRow("no ellipsis") << "Start stack"
                                     << "Start stack";
    }

    void a_menu_label_ends_in_no_second_ellipsis() {
        QFETCH(QString, label);
        QFETCH(QString, name);
        QSemaphore release;
        // Releases the blocked worker even when a check below fails and the test returns early.
        auto unblock = qScopeGuard([&] { release.release(); });
        bool done = false;
        probe().run_operation(
            label,
            [&](const OutputCallback&) {
                release.acquire();
                return CommandResult::success();
            },
            false, false, [&](const CommandResult&) { done = true; });
        // Both texts are read while the worker is still blocked on the semaphore.
        QCOMPARE(status(), QStringLiteral("Action running: %1 ...").arg(name));
        QCOMPARE(log(), QStringLiteral("%1 running ...").arg(name));
        release.release();
        TARNIS_TRY_VERIFY(done);
        QCOMPARE(status(), QStringLiteral("Finished: %1").arg(name));
    }

    void a_second_operation_is_refused() {
        QSemaphore release;
        auto unblock = qScopeGuard([&] { release.release(); });
        std::atomic<int> runs{0};
        bool first_done = false;
        probe().run_operation(
            QStringLiteral("Long"),
            [&](const OutputCallback&) {
                ++runs;
                release.acquire();
                return CommandResult::success();
            },
            false, false, [&](const CommandResult&) { first_done = true; });
        // While the first operation runs, the window reports busy, the tray shows starting and the
        // cancel button is visible.
        QVERIFY(probe().is_busy());
        QCOMPARE(status(), QStringLiteral("Action running: Long ..."));
        QCOMPARE(probe().tray_status_key(), QStringLiteral("starting"));
        QCOMPARE(log(), QStringLiteral("Long running ..."));
        QVERIFY(probe().cancel_button()->isVisibleTo(_window.get()));

        QString box_text;
        // Installed before the second call, because the refusal box is modal and would otherwise
        // block the test.
        DialogAnswerer answer([&](QWidget* dialog) {
            box_text = tarnis::test::dialog_text(dialog);
            tarnis::test::press(dialog, QMessageBox::Ok);
        });
        probe().run_operation(QStringLiteral("Second"), [&](const OutputCallback&) {
            ++runs;
            return CommandResult::success();
        });
        QCOMPARE(box_text, QStringLiteral("Please wait until the current action has finished."));
        release.release();
        TARNIS_TRY_VERIFY(first_done);
        // Only the first worker ran; the refused one never started.
        QCOMPARE(runs.load(), 1);
        QVERIFY(!probe().is_busy());
        QCOMPARE(status(), QStringLiteral("Finished: Long"));
    }

    // Progress lines are put on top of the log. A line with a percentage puts the percentage in
    // the status, and a completed-download line switches the status to complete.
    void progress_lines_reach_the_log_newest_first() {
        QSemaphore step;
        // A failed check must not leave the worker waiting forever.
        auto unblock = qScopeGuard([&] { step.release(2); });
        bool done = false;
        probe().run_operation(
            QStringLiteral("Download"),
            [&](const OutputCallback& progress) {
                progress(QStringLiteral("first line"));
                progress(QStringLiteral("Download progress for Release.zip:  42% (4 MB)"));
                step.acquire();
                progress(QStringLiteral("Download completed for Release.zip:"));
                step.acquire();
                return CommandResult::success();
            },
            false, false, [&](const CommandResult&) { done = true; });
        // The second progress line sits above the first one.
        TARNIS_TRY_COMPARE(log(),
                           QStringLiteral("Download progress for Release.zip:  42% (4 MB)\nfirst line"));
        QCOMPARE(status(), QStringLiteral("Download running: 42% (4 MB)"));
        step.release();
        TARNIS_TRY_COMPARE(status(), QStringLiteral("Download complete."));
        step.release();
        TARNIS_TRY_VERIFY(done);
        // The output of the operation does not replace lines that were streamed.
        QVERIFY(log().startsWith(QStringLiteral("Download completed for Release.zip:")));
    }

    // Rows pair an exit code with the status, log, code handed to on_done and dialog the
    // completion must produce. In the log, the error text stands above the reversed output lines,
    // with a blank line between them.
    void completion_branches_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("log");
        QTest::addColumn<int>("done_code");
        QTest::addColumn<QString>("dialog");
        QTest::newRow("success") << 0 << true << false << "Finished: Test op"
                                 << "two\none" << 0 << "";
        // Code 1223 is treated as a cancel: no dialog, and the status and log say the action was
        // canceled.
        QTest::newRow("cancelled") << 1223 << false << false << "Action canceled."
                                   << "Action canceled.\nAktion wurde abgebrochen.\n\ntwo\none" << 1223 << "";
        // A developer build cannot register the continuation after sign-in, so the restart is not requested.
        QTest::newRow("restart required on Windows")
            << 194 << false << true << "Status: RESTART REQUIRED - restart Windows now"
            << "RESTART REQUIRED\n\nWindows enabled or updated WSL components.\n\nPlease restart this PC "
               "now. After sign-in, Tarnis Manager opens automatically, continues the installation, and then "
               "starts the stack.\n\nConfirm the Windows security prompt if it appears."
            << 3010
            << "Windows could not be restarted automatically.\n\nAutomatic continuation after sign-in could "
               "not be scheduled. Windows will therefore not be restarted automatically.\n\nPlease restart "
               "the system manually.";
        QTest::newRow("194 is a plain failure on Linux")
            << 194 << false << false << "Action running: Test op ..."
            << "Aktion wurde abgebrochen.\n\ntwo\none" << 194 << "Aktion wurde abgebrochen.";
        // Code 20 is passed on to on_done without any dialog.
        QTest::newRow("blocked preparation goes to the caller")
            << 20 << false << false << "Action running: Test op ..."
            << "Aktion wurde abgebrochen.\n\ntwo\none" << 20 << "";
        // A plain failure leaves the status as it was while running and shows the error text in a
        // dialog.
        QTest::newRow("failure") << 1 << false << false << "Action running: Test op ..."
                                 << "Aktion wurde abgebrochen.\n\ntwo\none" << 1
                                 << "Aktion wurde abgebrochen.";
    }

    void completion_branches() {
        QFETCH(int, code);
        QFETCH(bool, ok);
        QFETCH(bool, windows);
        QFETCH(QString, status);
        QFETCH(QString, log);
        QFETCH(int, done_code);
        QFETCH(QString, dialog);
        make_window(false, windows);
        // Only failing rows carry error text.
        const QString err = ok ? QString() : QStringLiteral("Aktion wurde abgebrochen.");
        QStringList dialogs;
        DialogAnswerer answer([&](QWidget* d) {
            dialogs << tarnis::test::dialog_text(d);
            tarnis::test::press(d, QMessageBox::Ok);
        });
        // Without the refresh afterwards, so the status line shows what the completion itself wrote.
        const auto received = run({ok, QStringLiteral("one\ntwo"), err, code}, false);
        QVERIFY(received.has_value());
        QCOMPARE(received->returncode, done_code);
        // A 3010 outcome counts as ok even though the scripted result was not.
        QCOMPARE(received->ok, ok || done_code == 3010);
        QCOMPARE(this->status(), status);
        QCOMPARE(this->log(), log);
        QCOMPARE(dialogs, dialog.isEmpty() ? QStringList() : QStringList{dialog});
        QVERIFY(!probe().is_busy());
        // Monitoring is not started when no refresh follows the operation.
        QVERIFY(!probe().monitoring_enabled());
    }

    void success_with_refresh_starts_monitoring() {
        // Every backend call succeeds with no output, so the status refresh finds no containers.
        _backend->answer = [](const QString&, const OutputCallback&) { return CommandResult::success(); };
        const auto received = run(CommandResult::success(QStringLiteral("done")));
        QVERIFY(received.has_value());
        QVERIFY(probe().monitoring_enabled());
        QVERIFY(probe().status_timer().isActive());
        // Monitoring runs the status and log timers every 5000 ms.
        QCOMPARE(probe().status_timer().interval(), 5000);
        QCOMPARE(probe().log_timer().interval(), 5000);
        // The refresh afterwards reads the status on the status backend and fills the table.
        TARNIS_TRY_COMPARE(status(), QStringLiteral("Status: no containers found"));
        QVERIFY(_backend->calls().contains(QStringLiteral("ps")));
        TARNIS_TRY_VERIFY(_backend->calls().contains(QStringLiteral("compose_services")));
    }

    // Start, stop and the service actions refresh the table and the log when they end. A cancel's
    // outcome stays in the status line; a log fetch that finds nothing (the stack is down) leaves
    // the operation's output and outcome in the view, and only a refresh the user asks for says
    // there are no logs.
    void the_outcome_outlives_the_refresh_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("log");
        QTest::newRow("finished") << 0 << "Status: no containers found" << "two\none";
        QTest::newRow("cancelled") << COMMAND_CANCELLED_EXIT_CODE << "Action canceled."
                                   << "Action canceled.\nabgebrochen\n\ntwo\none";
        QTest::newRow("cancelled, ended by the signal") << -15 << "Action canceled."
                                                        << "Action canceled.\nabgebrochen\n\ntwo\none";
    }
    void the_outcome_outlives_the_refresh() {
        QFETCH(int, code);
        QFETCH(QString, status);
        QFETCH(QString, log);
        const bool ok = code == 0;
        std::optional<CommandResult> received;
        probe().run_operation(
            QStringLiteral("Stop stack"),
            [ok, code](const OutputCallback&) {
                // Failing rows return the error text "abgebrochen", which shows up under the
                // cancel line in the log.
                return CommandResult{ok, QStringLiteral("one\ntwo"), ok ? QString() : QStringLiteral("abgebrochen"),
                                     code};
            },
            true, true, [&](const CommandResult& r) { received = r; });
        // For failing rows, a cancel is requested before the test yields to the event loop, so the
        // result is taken as a cancelled run.
        if (!ok) {
            probe().cancel_current_action();
        }
        TARNIS_TRY_VERIFY(received.has_value());
        TARNIS_TRY_VERIFY(probe().active_workers().empty());
        QVERIFY(_backend->calls().contains(QStringLiteral("ps")));
        // A logs call was made by the refresh after the operation, yet the view below still holds
        // the operation's own output.
        QVERIFY(!_backend->calls().filter(QRegularExpression(QStringLiteral("^logs "))).isEmpty());
        QCOMPARE(this->status(), status);
        QCOMPARE(this->log(), log);

        // Only a refresh the user asks for replaces the view with the no-logs text.
        probe().refresh_logs(true);
        TARNIS_TRY_COMPARE(this->log(), QStringLiteral("No logs available."));
    }

    // Starting hidden by autostart: a failure must go to the tray and status and never pop up a
    // dialog.
    void failure_during_hidden_autostart_goes_to_the_tray() {
        make_window(true);
        QVERIFY(!_window->isVisible());
        DialogAnswerer answer([](QWidget* d) { tarnis::test::press(d, QMessageBox::Ok); });
        const auto received = run({false, QString(), QStringLiteral("pull failed\nimage missing"), 1}, false);
        QVERIFY(received.has_value());
        QCOMPARE(answer.seen, 0);
        QCOMPARE(probe().tray_status_key(), QStringLiteral("error"));
        QCOMPARE(status(), QStringLiteral("Status: error"));
        // The two error lines appear reversed, newest first.
        QCOMPARE(log(), QStringLiteral("image missing\npull failed"));
    }

    void cancel_with_no_operation() {
        probe().cancel_current_action();
        QVERIFY(!probe().is_busy());
        QCOMPARE(status(), QStringLiteral("No running action found"));
        // Without an operation there is nothing to cancel, so the backend is not asked to.
        QVERIFY(!_backend->calls().contains(QStringLiteral("cancel")));
    }

    // The backend found nothing to signal (a probe or the gap between two steps): the operation
    // still runs, so the window stays busy until it reports back, and refuses a second operation.
    void cancel_that_signals_nothing_keeps_the_operation_data() {
        QTest::addColumn<bool>("signalled");
        QTest::addColumn<QString>("canceling");
        QTest::addColumn<int>("code");
        QTest::newRow("nothing signalled")
            << false << "Canceling: the action stops after its current step ..."
            << COMMAND_CANCELLED_EXIT_CODE;
        QTest::newRow("program signalled") << true << "Canceling action ..." << COMMAND_CANCELLED_EXIT_CODE;
        // On Linux a signalled program reports its own end: the signal, or an exit code of its own.
        QTest::newRow("program ended by the signal") << true << "Canceling action ..." << -15;
        QTest::newRow("program ended itself") << true << "Canceling action ..." << 130;
    }
    // Whether or not anything was signalled, the window keeps the operation until it reports back.
    // The status text tells the two cases apart.
    void cancel_that_signals_nothing_keeps_the_operation() {
        QFETCH(bool, signalled);
        QFETCH(QString, canceling);
        QFETCH(int, code);
        QSemaphore release;
        auto unblock = qScopeGuard([&] { release.release(); });
        // cancel_clears counts how often the window clears a pending cancel request on the
        // backend.
        const int clears = _backend->cancel_clears;
        std::optional<CommandResult> received;
        probe().run_operation(
            QStringLiteral("Long"),
            [&](const OutputCallback&) {
                release.acquire();
                return CommandResult::failure(QStringLiteral("canceled"), code);
            },
            false, false, [&](const CommandResult& r) { received = r; });
        // Starting an operation clears any earlier cancel request exactly once.
        QCOMPARE(_backend->cancel_clears, clears + 1);
        // Decides whether the scripted cancel reports that it signalled a process, which picks the
        // status text.
        _backend->cancel_signals = signalled;
        probe().cancel_current_action();
        QVERIFY(probe().is_busy());
        QCOMPARE(status(), canceling);
        QVERIFY(probe().cancel_button()->isVisibleTo(_window.get()));

        bool second_ran = false;
        DialogAnswerer answer([&](QWidget* d) { tarnis::test::press(d, QMessageBox::Ok); });
        probe().run_operation(QStringLiteral("Second"), [&](const OutputCallback&) {
            second_ran = true;
            return CommandResult::success();
        });
        // The one box seen is the refusal of the second operation.
        QCOMPARE(answer.seen, 1);
        QVERIFY(!second_ran);
        QVERIFY(probe().is_busy());

        release.release();
        TARNIS_TRY_VERIFY(received.has_value());
        QVERIFY(!probe().is_busy());
        QCOMPARE(received->returncode, code);
        QCOMPARE(status(), QStringLiteral("Action canceled."));
        QCOMPARE(answer.seen, 1); // no error box for the cancelled operation
        // The request does not outlive its operation.
        QCOMPARE(_backend->cancel_clears, clears + 2);
    }

    // Answering Yes cancels the running operation and allows the exit at once; the stack is not
    // stopped, so no down call is made.
    void quitting_while_busy_cancels_without_stopping_the_stack() {
        QSemaphore release;
        auto unblock = qScopeGuard([&] { release.release(); });
        probe().run_operation(QStringLiteral("Long"), [&](const OutputCallback&) {
            release.acquire();
            return CommandResult::success();
        });
        QString question;
        DialogAnswerer answer([&](QWidget* d) {
            question = tarnis::test::dialog_text(d);
            tarnis::test::press(d, QMessageBox::Yes);
        });
        _window->quit_app();
        QCOMPARE(question, QStringLiteral("An action is still running. Cancel it and quit the app?"));
        QVERIFY(probe().allow_exit());
        QVERIFY(_backend->calls().contains(QStringLiteral("cancel")));
        QVERIFY(!_backend->calls().contains(QStringLiteral("down")));
        release.release();
        TARNIS_TRY_COMPARE(probe().active_workers().size(), 0u);
    }

    // Quitting does not wait for a step that ignores its cancel: after the grace time the runner's
    // children are ended, and a pool that still does not finish is left to the process exit.
    void quitting_ends_children_that_ignore_the_cancel() {
        std::atomic<qint64> child{0};
        // The worker runs a fake program that ignores termination, with a 120 s timeout, and
        // records its process id.
        probe().run_operation(QStringLiteral("Stubborn"), [&](const OutputCallback&) {
            CommandRequest request;
            request.command = {tarnis::test::fake_program(QStringLiteral("ignore-term"))};
            request.timeout_sec = 120;
            request.on_process_change = [&](qint64 pid) {
                // A pid of 0 is skipped, so child keeps the last real process id.
                if (pid != 0) {
                    child = pid;
                }
            };
            const CommandOutcome outcome = run_process(request);
            return CommandResult{false, QString(), QString(), outcome.exit_code};
        });
        TARNIS_TRY_VERIFY(child.load() != 0);
        DialogAnswerer answer([](QWidget* d) { tarnis::test::press(d, QMessageBox::Yes); });
        _window->quit_app();
        QVERIFY(probe().allow_exit());

        QElapsedTimer clock;
        clock.start();
        // With a 300 grace value, background work must finish well before the child's own end,
        // which shows the runner ended it.
        QVERIFY(finish_background_work(QThreadPool::globalInstance(), 300));
        // The child ends on its own after a minute.
        QVERIFY2(clock.elapsed() < tarnis::test::scaled_ms(20000, 60'000), "the child ran on");
        // Cleared so the check reads the errno from this kill call only.
        errno = 0;
        // Signal 0 only probes the pid; failing with ESRCH means the process no longer exists.
        QVERIFY(::kill(static_cast<pid_t>(child.load()), 0) != 0 && errno == ESRCH);

        // Work that no kill ends: the caller is told to exit without the pool.
        QSemaphore release;
        auto unblock = qScopeGuard([&] { release.release(); });
        // A pool task that waits on a semaphore cannot be ended by any kill, so finishing the
        // background work must report failure.
        QThreadPool::globalInstance()->start([&] { release.acquire(); });
        QVERIFY(!finish_background_work(QThreadPool::globalInstance(), 50));
        release.release();
        // The blocked task is released and the pool drained, so later tests start with an empty
        // pool.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        TARNIS_TRY_COMPARE(probe().active_workers().size(), 0u);
    }

    // A restore that has begun to change live data (its journal exists) rolls back when stopped:
    // Cancel says so and asks first; No leaves it running.
    void cancel_during_a_data_change_asks_first_data() {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("declined") << false;
        QTest::newRow("confirmed") << true;
    }
    // A journal written after the operation has started marks it as changing data, so a cancel
    // must ask first; only Yes sends the cancel, and the operation keeps running either way until
    // its worker returns.
    void cancel_during_a_data_change_asks_first() {
        QFETCH(bool, confirm);
        QTemporaryDir root;
        make_window(false, false, root.path());
        QSemaphore release;
        auto unblock = qScopeGuard([&] { release.release(); });
        probe().run_operation(QStringLiteral("Restore backup"), [&](const OutputCallback&) {
            release.acquire();
            return CommandResult::success();
        });
        // The journal lives under hollowmark_root, which make_window pointed at the temporary
        // directory.
        tarnis::test::write_bytes(root.filePath(QStringLiteral(".tarnis-recovery/restore/journal")), "phase=database\n");
        QStringList questions;
        DialogAnswerer answer([&](QWidget* d) {
            questions << tarnis::test::dialog_text(d);
            tarnis::test::press(d, confirm ? QMessageBox::Yes : QMessageBox::No);
        });
        probe().cancel_current_action();
        QCOMPARE(questions.size(), 1);
        QVERIFY2(questions.first().contains(QStringLiteral("\u201cRestore backup\u201d is changing data right now")),
                 qPrintable(questions.first()));
        QCOMPARE(_backend->calls().contains(QStringLiteral("cancel")), confirm);
        QVERIFY(probe().is_busy());
        release.release();
        TARNIS_TRY_VERIFY(!probe().is_busy());
    }

    // Quit during a data change asks, cancels (the run rolls back) and quits only once the
    // operation has reported its end; the stack is not stopped on the way out.
    void quitting_during_a_data_change_waits_for_the_rollback() {
        QTemporaryDir root;
        make_window(false, false, root.path());
        QSemaphore release;
        auto unblock = qScopeGuard([&] { release.release(); });
        // An ok tray normally makes quit stop the stack, yet during a data change the test expects
        // no down call.
        probe().update_tray_status(QStringLiteral("ok"));
        probe().run_operation(QStringLiteral("Restore backup"), [&](const OutputCallback&) {
            release.acquire();
            return CommandResult{false, QString(), QStringLiteral("rolled back"), 130};
        });
        tarnis::test::write_bytes(root.filePath(QStringLiteral(".tarnis-recovery/restore/journal")), "phase=folders\n");
        QStringList questions;
        DialogAnswerer answer([&](QWidget* d) {
            questions << tarnis::test::dialog_text(d);
            tarnis::test::press(d, QMessageBox::Yes);
        });
        _window->quit_app();
        QCOMPARE(questions.size(), 1);
        QVERIFY2(questions.first().contains(QStringLiteral("Quitting rolls it back first")), qPrintable(questions.first()));
        QVERIFY(_backend->calls().contains(QStringLiteral("cancel")));
        // Exit waits for the rolled-back run to report its end.
        QVERIFY(!probe().allow_exit());
        QCOMPARE(status(), QStringLiteral("Rolling back; Tarnis Manager quits when this is done ..."));
        _window->quit_app(); // a second Quit while waiting changes nothing
        QCOMPARE(questions.size(), 1);
        release.release();
        // The operation's failure code 130 allows the exit without an error dialog.
        TARNIS_TRY_VERIFY(probe().allow_exit());
        QCOMPARE(questions.size(), 1); // no error dialog on the way out
        QVERIFY(!_backend->calls().contains(QStringLiteral("down")));
    }

    void an_interrupted_run_is_settled_at_start_data() {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("shown");
        QTest::newRow("rolled back") << "rolled-back" << true << "It has been rolled back";
        QTest::newRow("completed") << "completed" << true << "It is complete now";
        QTest::newRow("rollback failed") << "rollback-failed" << false << "starte den Manager neu";
    }

    // A journal found at start: the recovery runs before anything else and the user learns which
    // way it went; a failed rollback shows what the script says to do.
    void an_interrupted_run_is_settled_at_start() {
        QFETCH(QString, outcome);
        QFETCH(bool, ok);
        QFETCH(QString, shown);
        QTemporaryDir root;
        tarnis::test::write_bytes(root.filePath(QStringLiteral(".tarnis-recovery/update/journal")), "phase=started\n");
        QStringList dialogs;
        DialogAnswerer answer([&](QWidget* d) {
            dialogs << tarnis::test::dialog_text(d);
            tarnis::test::press(d, QMessageBox::Ok);
        });
        make_window(false, false, root.path());
        // The recovery call returns TARNIS_RECOVERY_OUTCOME=<outcome> on its output. The failing
        // row adds error text, which the dialog must show.
        _backend->answer = [&](const QString& op, const OutputCallback&) {
            if (op != QLatin1String("recover_interrupted_run update")) {
                return CommandResult::success();
            }
            return CommandResult{ok, QStringLiteral("TARNIS_RECOVERY_OUTCOME=") + outcome,
                                 ok ? QString() : QStringLiteral("Das Zurücksetzen ist unvollständig; starte den Manager neu."),
                                 ok ? 0 : 1};
        };
        TARNIS_TRY_VERIFY(_backend->calls().contains(QStringLiteral("recover_interrupted_run update")));
        TARNIS_TRY_COMPARE(dialogs.size(), 1);
        QVERIFY2(dialogs.first().contains(shown), qPrintable(dialogs.first()));
        TARNIS_TRY_VERIFY(!probe().is_busy());
        // The recovery runs exactly once.
        QCOMPARE(_backend->calls().count(QStringLiteral("recover_interrupted_run update")), 1);
    }

    void quitting_while_busy_can_be_declined() {
        QSemaphore release;
        auto unblock = qScopeGuard([&] { release.release(); });
        probe().run_operation(QStringLiteral("Long"), [&](const OutputCallback&) {
            release.acquire();
            return CommandResult::success();
        });
        // Declining keeps the operation running and the app open.
        DialogAnswerer answer([&](QWidget* d) { tarnis::test::press(d, QMessageBox::No); });
        _window->quit_app();
        QVERIFY(!probe().allow_exit());
        QVERIFY(probe().is_busy());
        release.release();
        TARNIS_TRY_VERIFY(!probe().is_busy());
    }

    void quitting_with_a_running_stack_stops_it_first_data() {
        QTest::addColumn<bool>("down_ok");
        QTest::newRow("down succeeds") << true;
        QTest::newRow("down fails") << false;
    }
    void quitting_with_a_running_stack_stops_it_first() {
        QFETCH(bool, down_ok);
        // Only the down call is scripted to fail, and only in the failing row.
        _backend->answer = [down_ok](const QString& op, const OutputCallback&) {
            return op == QLatin1String("down")
                       ? CommandResult{down_ok, QString(),
                                       down_ok ? QString() : QStringLiteral("down failed"), down_ok ? 0 : 1}
                       : CommandResult::success();
        };
        DialogAnswerer answer([](QWidget* d) { tarnis::test::press(d, QMessageBox::Ok); });
        // An ok tray counts as a running stack, so quit stops the stack before exiting.
        probe().update_tray_status(QStringLiteral("ok"));
        _window->quit_app();
        QVERIFY(!probe().allow_exit());
        QVERIFY(probe().is_busy());
        // The exit is allowed once down has ended, whether it succeeded or not.
        TARNIS_TRY_VERIFY(probe().allow_exit());
        QStringList operations = _backend->calls();
        // Besides down, only the status refresh and the start-up check may appear.
        operations.removeAll(QStringLiteral("ps"));                      // the status table follows the stop
        operations.removeAll(QStringLiteral("check_full_installation")); // the check at start
        QCOMPARE(operations, QStringList{QStringLiteral("down")});
        if (!down_ok) {
            QCOMPARE(status(), QStringLiteral("Status: error"));
            // A failed stop shows one error dialog and sets the status to error.
            QCOMPARE(answer.seen, 1);
        }
    }

    void quitting_with_a_stopped_stack_quits_at_once() {
        // An error tray counts as a stopped stack, so quit allows the exit at once with no down
        // call.
        probe().update_tray_status(QStringLiteral("error"));
        _window->quit_app();
        QVERIFY(probe().allow_exit());
        QVERIFY(!_backend->calls().contains(QStringLiteral("down")));
    }

    void closing_hides_the_window() {
        _window->show_normal();
        QVERIFY(_window->isVisible());
        _window->close();
        QVERIFY(!_window->isVisible());
        // Closing only hides the window; the app keeps running and exit is not allowed.
        QVERIFY(!probe().allow_exit());
        TARNIS_TRY_COMPARE(status(), QStringLiteral("Tarnis keeps running in the background."));
    }
};

// Needs a full application object, since these tests create widgets and dialogs.
QTEST_MAIN(OperationsTest)
#include "tst_operations.moc"
