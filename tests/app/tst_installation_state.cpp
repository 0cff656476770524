// The installation check at start and what its outcome does to the banner, the controls, the
// status line, the tray and a pending autostart.
#include "app/main_window.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"
#include "support/test_timing.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

using namespace tarnis;
using tarnis::test::DialogAnswerer;
using tarnis::test::scaled_ms;
using tarnis::test::ScriptedBackend;

class InstallationStateTest : public QObject {
    Q_OBJECT

    // A dialog nobody answers fails its test instead of hanging the run.
    tarnis::test::ModalWatchdog _watchdog;
    std::shared_ptr<ScriptedBackend> _backend;
    std::unique_ptr<MainWindow> _window;
    tarnis::test::MainWindowProbe probe() const { return tarnis::test::MainWindowProbe(*_window); }
    std::string _prerequisite_state; // the record's "state"; empty: no record

    // Builds a fresh window for one test. Any backend operation whose name starts with "check_"
    // returns the given result, and every other operation succeeds. So "check_full_installation"
    // and "check_installation" both get the scripted outcome, while "up" always succeeds.
    // autostart defaults to false.
    void make_window(const CommandResult& check, bool autostart = false) {
        _backend = std::make_shared<ScriptedBackend>();
        _backend->answer = [check](const QString& operation, const OutputCallback&) {
            return operation.startsWith(QStringLiteral("check_")) ? check : CommandResult::success();
        };
        // A local copy, so the factory lambda holds a shared_ptr to the backend rather than this.
        // Every backend the window asks for is this same object, so calls() records them all.
        auto backend = _backend;
        MainWindow::Options options{autostart, [backend](const AppConfig&) { return std::shared_ptr<DockerBackend>(backend); }};
        // The reader captures this and reads _prerequisite_state each time the window asks for it,
        // not when the window is built, so a test sets the record before or after make_window. The
        // path argument is ignored. An empty state gives an object with no "state" key at all.
        options.prerequisite_state_reader = [this](const QString&) {
            OrderedJson record = OrderedJson::object();
            if (!_prerequisite_state.empty()) {
                record["state"] = _prerequisite_state;
            }
            return record;
        };
        _window = std::make_unique<MainWindow>(tarnis::test::with_local_update_server(AppConfig::defaults()), options);
    }

    // isVisibleTo tells whether the button would be visible once the window is shown, so it works
    // even though these tests never show the window.
    bool continue_button_shown() const { return probe().installation_continue_button()->isVisibleTo(_window.get()); }

private Q_SLOTS:
    // QtTest runs this after every test function and after every data row. Clearing the record
    // restores the default of no record at all, and the next make_window replaces both the window
    // and the backend.
    void cleanup() {
        _window.reset();
        _backend.reset();
        _prerequisite_state.clear();
    }

    // Columns: check_ok picks a successful or failing check result, and record is the prerequisite
    // record's "state". The rest are what the window should show afterwards: the installation
    // state, the banner text, the continue button label, the status line and the tray key.
    void outcome_data() {
        QTest::addColumn<bool>("check_ok");
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("banner");
        QTest::addColumn<QString>("button"); // empty: hidden
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("tray");

        // A successful check yields "ready" even with a "failed" record. The expected tray key is
        // still "error" in this row.
        QTest::newRow("ready") << true << "failed" << "ready" << "Everything is fully prepared." << "" << "Status: ready"
                               << "error";
        QTest::newRow("pending") << false << "" << "pending" << "Further steps are required to complete the installation."
                                 << "Continue installation" << "Status: installation incomplete" << "error";
        // A record of "ready" combined with a failing check gives the same outcome as having no
        // record at all.
        QTest::newRow("unknown record state") << false << "ready" << "pending"
                                              << "Further steps are required to complete the installation."
                                              << "Continue installation" << "Status: installation incomplete" << "error";
        // The blanks around the record value still lead to restart_required, so this row expects
        // the value to be trimmed before it is matched.
        QTest::newRow("restart") << false << " engine_restart_required " << "restart_required"
                                 << "Windows must be restarted. After the restart, Tarnis Manager will continue the "
                                    "installation automatically. Confirm the Windows security prompt if it appears."
                                 << "Restart Windows now" << "Status: RESTART REQUIRED - restart Windows now"
                                 << "restart_required";
        QTest::newRow("blocked") << false << "blocked" << "blocked"
                                 << "WSL 2 is blocked by the VM or hypervisor configuration. Details and the diagnostics "
                                    "path are shown in the log."
                                 << "Continue installation" << "Status: error" << "error";
        QTest::newRow("failed") << false << "failed" << "failed"
                                << "WSL preparation failed. Check the details and diagnostics package."
                                << "Continue installation" << "Status: error" << "error";
    }

    // The failing check writes the detail "[FEHLT] start.sh" as its output and the summary
    // "Fehlende Komponenten: start.sh" as its error, with exit code 1.
    void outcome() {
        QFETCH(bool, check_ok);
        QFETCH(QString, record);
        QFETCH(QString, state);
        _prerequisite_state = record.toStdString();
        make_window(check_ok ? CommandResult::success(QStringLiteral("[OK] all"))
                             : CommandResult::failure(QStringLiteral("Fehlende Komponenten: start.sh"), 1, QStringLiteral("[FEHLT] start.sh")));
        // Straight after construction, before the event loop has run, the window already reports
        // "checking". It hides the continue button and disables status refresh until the check has
        // ended.
        QCOMPARE(probe().installation_state(), QStringLiteral("checking"));
        QVERIFY(!continue_button_shown());
        QVERIFY(!probe().main_buttons().value(QStringLiteral("status_refresh"))->isEnabled());

        // The check runs asynchronously. The test first waits for the backend to see the call,
        // then waits for the window to settle on the expected state.
        TARNIS_TRY_VERIFY(_backend->calls().contains(QStringLiteral("check_full_installation")));
        TARNIS_TRY_COMPARE(probe().installation_state(), state);
        QVERIFY(!probe().is_checking_installation_state());
        QTEST(probe().installation_banner_label()->text(), "banner");
        // Under a banner that asks for further steps, what the check found missing.
        const auto* gaps = _window->findChild<QLabel*>(QStringLiteral("installationGaps"));
        QVERIFY(gaps);
        // Only the "pending" state lists what is missing. From the output line "[FEHLT] start.sh"
        // it builds "Missing: start.sh". In every other row the gaps label must be hidden or
        // empty.
        const QString missing = state == QLatin1String("pending") ? QStringLiteral("Missing: start.sh") : QString();
        QCOMPARE(gaps->isVisibleTo(_window.get()) ? gaps->text() : QString(), missing);
        QFETCH(QString, button);
        // An empty button column means the continue button stays hidden. A non-empty one gives the
        // exact label, and the button must be enabled.
        QCOMPARE(continue_button_shown(), !button.isEmpty());
        if (!button.isEmpty()) {
            QCOMPARE(probe().installation_continue_button()->text(), button);
            QVERIFY(probe().installation_continue_button()->isEnabled());
        }
        QTEST(probe().status_label()->text(), "status");
        QTEST(probe().tray_status_key(), "tray");
        // The stack controls follow the state; the details keep both outputs.
        QCOMPARE(probe().main_buttons().value(QStringLiteral("status_refresh"))->isEnabled(), state == QLatin1String("ready"));
        QCOMPARE(probe().installation_status_details(),
                 check_ok ? QStringLiteral("[OK] all") : QStringLiteral("[FEHLT] start.sh\n\nFehlende Komponenten: start.sh"));
    }

    // The check's own lines name the pieces; the banner names them in the user's language (files by
    // their names), and a check that failed on the prerequisites alone says so.
    void gaps_in_the_users_language_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("check_output");
        QTest::addColumn<QString>("check_error");
        QTest::addColumn<QString>("shown");
        // The output mixes four markers. Only [FEHLT] and [NICHT BESCHREIBBAR] lines show up in
        // the expected text: the [FEHLT] ones on the first line in their original order, the
        // others on a second line. [OK] and [OPTIONAL FEHLT] lines are dropped. Directory labels
        // are reworded ("Deploy directory" becomes "deployment folder"), while file names stay as
        // they are.
        const QString check = QStringLiteral("[OK] Hollowmark root: /opt/hollowmark\n"
                                             "[FEHLT] Deploy directory: /opt/hollowmark/Tarnis-Deploy\n"
                                             "[FEHLT] docker-compose.yml: /opt/hollowmark/Tarnis-Deploy/docker/docker-compose.yml\n"
                                             "[OPTIONAL FEHLT] root.env: /opt/hollowmark/Tarnis-Deploy/docker/root.env\n"
                                             "[NICHT BESCHREIBBAR] State directory: /opt/hollowmark/state\n"
                                             "[FEHLT] start.sh: /opt/hollowmark/Tarnis-Deploy/scripts/start.sh");
        const QString error = QStringLiteral("Fehlende Komponenten: Deploy directory, docker-compose.yml, start.sh");
        QTest::newRow("English") << "en" << check << error
                                 << "Missing: deployment folder, docker-compose.yml, start.sh\n"
                                    "Not writable for you: state folder";
        QTest::newRow("German") << "de" << check << error
                                << "Es fehlt: Bereitstellungsordner, docker-compose.yml, start.sh\n"
                                   "Für dich nicht beschreibbar: Statusordner";
        // Here the output holds only an [OK] line and the error is about Docker, so the expected
        // text names Docker and its needs instead of any file.
        QTest::newRow("prerequisites, French")
            << "fr" << QStringLiteral("[OK] Hollowmark root: /opt/hollowmark")
            << QStringLiteral("Docker ist nicht installiert oder nicht im PATH.")
            << "Manquant : Docker et ce dont il a besoin pour fonctionner";
    }
    void gaps_in_the_users_language() {
        QFETCH(QString, language);
        QFETCH(QString, check_output);
        QFETCH(QString, check_error);
        QFETCH(QString, shown);
        const CommandResult result = CommandResult::failure(check_error, 1, check_output);
        // installation_gaps extracts the pieces from the result, and installation_gaps_text words
        // them in the given language.
        QCOMPARE(installation_gaps_text(language, installation_gaps(result)), shown);
        // The same output in a successful result yields no text, so gaps come only from a failed
        // check.
        QCOMPARE(installation_gaps_text(language, installation_gaps(CommandResult::success(check_output))), QString());
    }

    void a_check_waits_for_a_running_operation() {
        make_window(CommandResult::success());
        // While an operation runs, a requested check is put off: the state reads "checking" but no
        // check is running.
        probe().set_busy(true, QStringLiteral("Op"));
        probe().refresh_installation_state();
        QCOMPARE(probe().installation_state(), QStringLiteral("checking"));
        QVERIFY(!probe().is_checking_installation_state());
        probe().set_busy(false);
        // The retry runs the check once the operation has ended.
        QTRY_COMPARE_WITH_TIMEOUT(probe().installation_state(), QStringLiteral("ready"), scaled_ms(10000));
        // Exactly one call in total, although the window's start check and the explicit refresh
        // were both requested while busy.
        QCOMPARE(_backend->calls().count(QStringLiteral("check_full_installation")), 1);
    }

    void autostart_after_the_first_check() {
        // Ready: the autostart target is started, and the window stays hidden.
        make_window(CommandResult::success(), true);
        // The autostart request is pending from construction until the first check has ended.
        QVERIFY(probe().pending_initial_autostart());
        TARNIS_TRY_VERIFY(_backend->calls().contains(QStringLiteral("up")));
        QVERIFY(!_window->isVisible());
        QVERIFY(!probe().pending_initial_autostart());
        // Called by hand so a second window can be built inside the same test.
        cleanup();

        // Not ready: the details go to the log view and the tray turns red instead.
        make_window(CommandResult::failure(QStringLiteral("Fehlende Komponenten: stop.sh"), 1, QStringLiteral("[FEHLT] stop.sh")), true);
        TARNIS_TRY_COMPARE(probe().installation_state(), QStringLiteral("pending"));
        QVERIFY(!probe().pending_initial_autostart());
        QCOMPARE(probe().log_view()->toPlainText(), QStringLiteral("[FEHLT] stop.sh\n\nFehlende Komponenten: stop.sh"));
        QCOMPARE(probe().tray_status_key(), QStringLiteral("error"));
        QVERIFY(!_window->isVisible());
    }

    void a_pending_preparation_blocks_autostart() {
        // A record of "downloading" stops autostart even though the check succeeds and autostart
        // was asked for.
        _prerequisite_state = "downloading";
        make_window(CommandResult::success(), true);
        QVERIFY(!_window->auto_start_stack_requested());
        QVERIFY(!probe().pending_initial_autostart());
        // A start request from a second launch only shows the window while the preparation is pending.
        probe().installation_state() = QStringLiteral("ready");
        _window->handle_instance_message(QStringLiteral("start-stack"));
        QVERIFY(_window->isVisible());
    }

    void check_installation_from_the_menu() {
        make_window(CommandResult::failure(QStringLiteral("Fehlende Komponenten: stop.sh"), 1,
                                           QStringLiteral("[OK] start.sh\n[FEHLT] stop.sh")));
        TARNIS_TRY_COMPARE(probe().installation_state(), QStringLiteral("pending"));
        QString shown;
        // Answers each modal dialog by keeping its text and pressing Ok. The watchdog fails the
        // test if a dialog is left unanswered.
        DialogAnswerer answer([&](QWidget* dialog) {
            shown = tarnis::test::dialog_text(dialog);
            tarnis::test::press(dialog, QMessageBox::Ok);
        });
        // Triggers only the maintenance action whose key is "check_installation", and first checks
        // that it is enabled.
        for (const auto& [action, key] : probe().maintenance_actions()) {
            if (key == QLatin1String("check_installation")) {
                QVERIFY(action->isEnabled());
                action->trigger();
            }
        }
        // The dialog shows just the error text, while the log view gets the full output. The
        // backend receives "check_installation", which the "check_" prefix also answers with the
        // scripted failure.
        TARNIS_TRY_VERIFY(!probe().is_busy());
        TARNIS_TRY_COMPARE(answer.seen, 1);
        QCOMPARE(shown, QStringLiteral("Fehlende Komponenten: stop.sh"));
        QVERIFY(_backend->calls().contains(QStringLiteral("check_installation")));
        QVERIFY(probe().log_view()->toPlainText().contains(QStringLiteral("[FEHLT] stop.sh")));
    }
};

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(InstallationStateTest)
#include "tst_installation_state.moc"
