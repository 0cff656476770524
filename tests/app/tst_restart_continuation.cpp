// Continuing the installation across a Windows restart: boot times, restart requests, the claims
// that let one manager act once per request, the RunOnce value, and the window's state machine
// driven through a simulated restart (a new boot time) with the simulated Windows host.
#include "app/main_window.h"
#include "app/restart_continuation.h"
#include "config/runtime_state.h"
#include "platform/simulated_windows_host.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"
#include "support/test_timing.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <mutex>

using namespace tarnis;
using tarnis::test::DialogAnswerer;
using tarnis::test::ScriptedBackend;

namespace {

// Its +02:00 offset puts it at 06:00:00 UTC, and its seven fraction digits are cut to six
// (.123456), as the first parse row expects.
const QString BOOT = QStringLiteral("2026-12-16T08:00:00.1234567+02:00");
// This is 0.776544 s after BOOT in UTC, so it counts as the same boot: a restart needs more than
// one second.
const QString SAME_BOOT_READ_AGAIN = QStringLiteral("2026-12-16T06:00:00.9Z");
// Twenty minutes after BOOT in UTC, so it counts as a new boot.
const QString NEXT_BOOT = QStringLiteral("2026-12-16T06:20:00.0000000Z");

// Builds the prerequisite state record the window reads. With the defaults it is a feature restart
// request of "op-1" recorded at BOOT.
OrderedJson restart_record(const QString& operation_id = QStringLiteral("op-1"), const QString& boot = BOOT,
                           const QString& state = QStringLiteral("feature_restart_required")) {
    OrderedJson record = OrderedJson::object();
    record["state"] = state.toStdString();
    record["operationId"] = operation_id.toStdString();
    record["bootTime"] = boot.toStdString();
    return record;
}

// The blanks in this path make quoting matter when it is registered under RunOnce.
const char* const EXECUTABLE = "C:\\Program Files\\Tarnis Manager\\TarnisManager.exe";

} // namespace

class RestartContinuationTest : public QObject {
    Q_OBJECT

    tarnis::test::ModalWatchdog _watchdog;
    // Shared by every test; init() removes the runtime state file so claims from one test do not
    // carry into the next.
    QTemporaryDir _dir;
    std::shared_ptr<SimulatedWindowsHost> _host;
    std::shared_ptr<ScriptedBackend> _backend;
    std::unique_ptr<MainWindow> _window;
    // The backend answers on worker threads while the test changes the script: all under the lock.
    std::mutex _lock;
    // What the window reads as the prerequisite state file; guarded by _lock because the reader
    // runs on worker threads.
    OrderedJson _record = OrderedJson::object();
    // Answers by operation name; anything else succeeds.
    QHash<QString, CommandResult> _answers;
    // Runs when the continuation is called, before it answers (the host as the continuation leaves it).
    std::function<void()> _on_continue;

    void set_answer(const QString& operation, const CommandResult& result) {
        std::lock_guard guard(_lock);
        _answers[operation] = result;
    }
    void set_record(const OrderedJson& record) {
        std::lock_guard guard(_lock);
        _record = record;
    }

    // Builds a new probe over whichever window is current, so it follows start_manager() replacing
    // the window.
    tarnis::test::MainWindowProbe probe() const { return tarnis::test::MainWindowProbe(*_window); }
    QString runtime_path() const { return _dir.filePath(QStringLiteral("runtime_state.json")); }

    std::optional<std::string> run_once_value() const {
        return _host->current_user_string_value(RUN_ONCE_KEY, RUN_ONCE_VALUE_NAME);
    }

    // A host with the packaged executable in place.
    void make_host() {
        // The simulated host maps Windows paths into the "fixed" folder; an empty file created
        // there makes the packaged executable exist.
        _host = std::make_shared<SimulatedWindowsHost>(_dir.filePath(QStringLiteral("fixed")));
        const QString exe = QString::fromStdString(_host->fixed_path(EXECUTABLE));
        QDir().mkpath(QFileInfo(exe).absolutePath());
        QFile file(exe);
        QVERIFY(file.open(QIODevice::WriteOnly));
        _host->set_executable_path(QString::fromLatin1(EXECUTABLE));
    }

    // A manager start: a new window over the same runtime state, host and prerequisite record.
    void start_manager() {
        // The previous window is destroyed before the next is built, like a manager exiting before
        // it starts again.
        _window.reset();
        _backend = std::make_shared<ScriptedBackend>();
        _backend->windows_restart_codes = true;
        // Runs on worker threads and holds _lock for the whole answer. _on_continue therefore runs
        // under the lock and may change _record and _answers directly.
        _backend->answer = [this](const QString& operation, const OutputCallback&) {
            std::lock_guard guard(_lock);
            if (operation == QLatin1String("continue_installation") && _on_continue) {
                _on_continue();
            }
            return _answers.value(operation, CommandResult::success());
        };
        // The lambda keeps its own copy of the pointer, so the window's backend stays alive even
        // when the member is reset.
        auto backend = _backend;
        MainWindow::Options options{
            false, [backend](const AppConfig&) { return std::shared_ptr<DockerBackend>(backend); }};
        // Ignores the path and returns a copy of the current record under the lock.
        options.prerequisite_state_reader = [this](const QString&) {
            std::lock_guard guard(_lock);
            return _record;
        };
        options.windows_host = _host;
        options.runtime_state_path = runtime_path();
        // The window counts as a packaged build; RunOnce registration is refused for a
        // non-packaged build.
        options.packaged_build = true;
        _window =
            std::make_unique<MainWindow>(test::with_local_update_server(AppConfig::defaults()), options);
    }

    // Counts calls on the current backend only. Each start_manager() makes a new backend, so
    // counts start again from zero.
    int calls(const QString& operation) const { return _backend->calls().count(operation); }

private Q_SLOTS:
    // Each test gets a fresh host with the executable, no runtime state file, an empty record and
    // no scripted answers. No window exists here, so the script is cleared without the lock.
    void init() {
        QVERIFY(_dir.isValid());
        QFile::remove(runtime_path());
        make_host();
        set_record(OrderedJson::object());
        _answers.clear();
        _on_continue = nullptr;
    }

    // The window goes first because it holds the backend and the host.
    void cleanup() {
        _window.reset();
        _backend.reset();
        _host.reset();
    }

    void parse_utc_datetime_data() {
        QTest::addColumn<QString>("text");
        // Normalised output shows six fraction digits only when the fraction is not zero, always
        // with +00:00.
        QTest::addColumn<QString>("utc"); // empty: does not parse

        QTest::newRow("seven digits and offset") << BOOT << "2026-12-16T06:00:00.123456+00:00";
        QTest::newRow("Z") << "2026-12-16T06:00:00Z"
                           << "2026-12-16T06:00:00+00:00";
        QTest::newRow("no offset is UTC") << "2026-12-16T06:00:00.5"
                                          << "2026-12-16T06:00:00.500000+00:00";
        // 23:30 at -01:00 is 00:30 UTC on the next day.
        QTest::newRow("west offset") << "2026-12-31T23:30:00-01:00"
                                     << "2027-01-01T00:30:00+00:00";
        QTest::newRow("date only") << "2026-12-16"
                                   << "2026-12-16T00:00:00+00:00";
        QTest::newRow("minutes only") << "2026-12-16T06:07"
                                      << "2026-12-16T06:07:00+00:00";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("words") << "yesterday"
                               << "";
        QTest::newRow("bad month") << "2026-13-01T00:00:00Z"
                                   << "";
        QTest::newRow("bad hour") << "2026-12-16T24:00:00Z"
                                  << "";
    }

    void parse_utc_datetime() {
        QFETCH(QString, text);
        QFETCH(QString, utc);
        const std::optional<UtcDateTime> parsed = tarnis::parse_utc_datetime(text);
        // A text that does not parse is compared as an empty string, matching the empty
        // expectations.
        QCOMPARE(parsed ? parsed->to_text() : QString(), utc);
    }

    void restart_satisfied_data() {
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("satisfied");

        // A restart counts only when the current boot is more than one second after the recorded
        // one: exactly 1 s is not enough, 1.000001 s is.
        QTest::newRow("same boot") << "2026-12-16T06:00:00Z"
                                   << "2026-12-16T06:00:00Z" << false;
        QTest::newRow("exactly one second later") << "2026-12-16T06:00:00Z"
                                                  << "2026-12-16T06:00:01Z" << false;
        QTest::newRow("one and a half seconds later") << "2026-12-16T06:00:00Z"
                                                      << "2026-12-16T06:00:01.5Z" << true;
        QTest::newRow("just past a second") << "2026-12-16T06:00:00.0000000Z"
                                            << "2026-12-16T06:00:01.0000010Z" << true;
        // 08:00+02:00 is 06:00Z, so a current boot at 06:00:00.5Z is only half a second later and
        // is not a restart.
        QTest::newRow("offset east against Z") << "2026-12-16T08:00:00+02:00"
                                               << "2026-12-16T06:00:00.5Z" << false;
        QTest::newRow("offset east, later boot") << "2026-12-16T08:00:00+02:00"
                                                 << "2026-12-16T06:10:00Z" << true;
        QTest::newRow("current without zone is UTC") << "2026-12-16T06:00:00Z"
                                                     << "2026-12-16T06:05:00" << true;
        QTest::newRow("current unreadable") << "2026-12-16T06:00:00Z"
                                            << "soon" << false;
        QTest::newRow("recorded unreadable") << "soon"
                                             << "2026-12-16T06:05:00Z" << false;
    }

    void restart_satisfied() {
        QFETCH(QString, recorded);
        QFETCH(QString, current);
        // The operation id does not matter here; only the two boot times are compared.
        QTEST(wsl_prerequisite_restart_satisfied(restart_record(QStringLiteral("op"), recorded), current),
              "satisfied");
    }

    void identity_needs_a_restart_state_an_id_and_a_boot_time() {
        // An identity needs a non-blank operation id, a boot time that parses and a
        // restart-required state. The boot time is stored as normalised UTC text.
        const std::optional<RestartIdentity> identity = wsl_prerequisite_restart_identity(restart_record());
        QVERIFY(identity);
        QCOMPARE(identity->boot_time, QStringLiteral("2026-12-16T06:00:00.123456+00:00"));
        QVERIFY(!wsl_prerequisite_restart_identity(restart_record(QStringLiteral("  "))));
        QVERIFY(!wsl_prerequisite_restart_identity(
            restart_record(QStringLiteral("op"), QStringLiteral("later"))));
        QVERIFY(!wsl_prerequisite_restart_identity(
            restart_record(QStringLiteral("op"), BOOT, QStringLiteral("failed"))));
        // No resume marker while the boot is the same. The marker for a new boot carries that boot
        // time in normalised form.
        QVERIFY(!prerequisite_auto_resume_marker(restart_record(), SAME_BOOT_READ_AGAIN));
        const std::optional<OrderedJson> marker =
            prerequisite_auto_resume_marker(restart_record(), NEXT_BOOT);
        QVERIFY(marker);
        QCOMPARE(QString::fromStdString((*marker)["currentBootTime"].get<std::string>()),
                 QStringLiteral("2026-12-16T06:20:00+00:00"));
    }

    void auto_resume_is_claimed_once_per_boot() {
        const OrderedJson record = restart_record();
        // Each restart request can be claimed once per boot, and the claim is recorded in the
        // runtime state file.
        QVERIFY(claim_prerequisite_auto_resume(runtime_path(), record, NEXT_BOOT));
        // The same boot read again, a little differently, by a second manager start.
        QVERIFY(!claim_prerequisite_auto_resume(runtime_path(), record,
                                                QStringLiteral("2026-12-16T06:20:00.4000000Z")));
        QVERIFY(!claim_prerequisite_auto_resume(runtime_path(), record, NEXT_BOOT));
        // Another restart request of the same preparation is a new claim.
        QVERIFY(claim_prerequisite_auto_resume(runtime_path(), restart_record(QStringLiteral("op-2")),
                                               NEXT_BOOT));
        // Not restarted: nothing to claim.
        QVERIFY(
            !claim_prerequisite_auto_resume(runtime_path(), restart_record(QStringLiteral("op-3")), BOOT));

        // The restart prompt is also claimed once per request; a record with an empty operation id
        // cannot be claimed.
        QVERIFY(claim_prerequisite_restart_prompt(runtime_path(), record));
        QVERIFY(!claim_prerequisite_restart_prompt(runtime_path(), record));
        QVERIFY(!claim_prerequisite_restart_prompt(runtime_path(), restart_record(QString())));
    }

    void a_runtime_state_that_cannot_be_written_refuses_every_claim() {
        // A folder where the file belongs: neither readable nor writable as a file.
        const QString path = _dir.filePath(QStringLiteral("blocked-state"));
        QVERIFY(QDir().mkpath(path));
        QVERIFY(!claim_prerequisite_auto_resume(path, restart_record(), NEXT_BOOT));
        QVERIFY(!claim_prerequisite_restart_prompt(path, restart_record()));
    }

    void run_once_registration() {
        // The two flags are whether this is a packaged build and whether to register (true) or
        // remove (false).
        QVERIFY(set_prerequisite_resume_run_once(_host.get(), true, true));
        // A path with blanks is quoted so that Windows starts the executable, not "C:\Program".
        QCOMPARE(run_once_value(), std::optional<std::string>(std::string("\"") + EXECUTABLE + "\""));
        QVERIFY(set_prerequisite_resume_run_once(_host.get(), true, false));
        QVERIFY(!run_once_value());
        // Removing a value that is already gone still succeeds.
        QVERIFY(set_prerequisite_resume_run_once(_host.get(), true, false)); // already gone

        // Nothing to register: a developer build, no executable, a name without ".exe", another system.
        QVERIFY(!set_prerequisite_resume_run_once(_host.get(), false, true));
        _host->set_executable_path(QStringLiteral("C:\\Program Files\\Tarnis Manager\\Missing.exe"));
        QVERIFY(!set_prerequisite_resume_run_once(_host.get(), true, true));
        _host->set_executable_path(QStringLiteral("C:\\Program Files\\Tarnis Manager\\TarnisManager.EXE"));
        // The simulated host reports no file under the upper-case name, so registration is
        // refused.
        QVERIFY(!set_prerequisite_resume_run_once(_host.get(), true, true)); // does not exist in that case
        _host->set_executable_path(QString::fromLatin1(EXECUTABLE));
        _host->set_registry_key_unreadable(QString::fromLatin1(RUN_ONCE_KEY), true);
        // An unreadable RunOnce key refuses removal as well as registration.
        QVERIFY(!set_prerequisite_resume_run_once(_host.get(), true, true));
        QVERIFY(!set_prerequisite_resume_run_once(_host.get(), true, false));
        _host->set_registry_key_unreadable(QString::fromLatin1(RUN_ONCE_KEY), false);
        _host->set_is_windows(false);
        QVERIFY(!set_prerequisite_resume_run_once(_host.get(), true, true));
        QVERIFY(!run_once_value());
    }

    // The whole sequence: a preparation asks for a restart, the user declines it, Windows is
    // restarted later, the manager continues once and then starts the stack; a second manager
    // start in the same boot does not continue again.
    void continuation_across_a_simulated_restart() {
        const QString failed_check = QStringLiteral("check_full_installation");
        // A failing full check keeps the installation pending until the continuation succeeds.
        set_answer(failed_check,
                   CommandResult::failure(QStringLiteral("Tarnis prerequisites are not ready.")));
        // The first start sees the boot recorded with the request, so nothing is continued.
        set_answer(QStringLiteral("current_windows_boot_time"), CommandResult::success(SAME_BOOT_READ_AGAIN));
        start_manager();
        TARNIS_TRY_COMPARE(probe().installation_state(), QStringLiteral("pending"));

        // A preparation ends with 3010 and leaves its restart request in the state file.
        set_record(restart_record());
        QStringList questions;
        {
            DialogAnswerer answer([&questions](QWidget* dialog) {
                questions << tarnis::test::dialog_text(dialog);
                tarnis::test::press(dialog, QMessageBox::No);
            });
            set_answer(QStringLiteral("prepare_prerequisites"),
                       CommandResult{true, QStringLiteral("feature enabled"), {}, 3010});
            probe().run_prerequisite_preparation();
            TARNIS_TRY_COMPARE(probe().installation_state(), QStringLiteral("restart_required"));
            TARNIS_TRY_COMPARE(questions.size(), 1);
        }
        QVERIFY(questions.first().startsWith(QStringLiteral("Preparation requires a Windows restart.")));
        // Declining the restart still leaves the continuation registered under RunOnce.
        QVERIFY(run_once_value());
        QCOMPARE(probe().log_view()->toPlainText().left(16), QStringLiteral("RESTART REQUIRED"));
        QCOMPARE(probe().tray_status_key(), QStringLiteral("restart_required"));

        // The user starts the manager again before restarting: the same boot, so no continuation
        // and, the prompt having been shown for this request, no second prompt either.
        start_manager();
        TARNIS_TRY_COMPARE(probe().installation_state(), QStringLiteral("restart_required"));
        // The boot time is asked once per start. The boot is unchanged, so nothing is continued
        // and no second prompt is claimed.
        TARNIS_TRY_COMPARE(calls(QStringLiteral("current_windows_boot_time")), 1);
        TARNIS_TRY_VERIFY(!probe().is_checking_restart_boot());
        QCOMPARE(calls(QStringLiteral("continue_installation")), 0);
        QVERIFY(!probe().automatic_restart_continuation_attempted());
        QVERIFY(run_once_value());

        // Windows restarts; RunOnce starts the manager. It continues, checks again and starts the stack.
        set_answer(QStringLiteral("current_windows_boot_time"), CommandResult::success(NEXT_BOOT));
        // The script now reports a new boot, so the coming start claims the request.
        _backend.reset();
        start_manager();
        {
            std::lock_guard guard(_lock);
            // Simulates what the continuation does: it clears the request and makes the next full
            // check pass. It runs under the lock the backend already holds.
            _on_continue = [this, failed_check] {
                _record = OrderedJson::object();
                _answers[failed_check] = CommandResult::success(QStringLiteral("[OK] all"));
            };
        }
        TARNIS_TRY_COMPARE(calls(QStringLiteral("continue_installation")), 1);
        QVERIFY(probe().automatic_restart_continuation_attempted());
        // After a successful continuation the window checks again, reaches "ready", starts the
        // stack once and removes the RunOnce value.
        TARNIS_TRY_COMPARE(probe().installation_state(), QStringLiteral("ready"));
        TARNIS_TRY_COMPARE(calls(QStringLiteral("up")), 1);
        QVERIFY(!probe().pending_stack_start_after_restart());
        QVERIFY(!run_once_value());

        // A second manager start in that boot, with the state file still naming the request, does
        // not run the continuation again.
        set_record(restart_record());
        set_answer(failed_check, CommandResult::failure(QStringLiteral("not ready")));
        set_answer(QStringLiteral("current_windows_boot_time"),
                   CommandResult::success(QStringLiteral("2026-12-16T06:20:00.3000000Z")));
        start_manager();
        TARNIS_TRY_COMPARE(calls(QStringLiteral("current_windows_boot_time")), 1);
        TARNIS_TRY_VERIFY(probe().automatic_restart_continuation_attempted());
        QCOMPARE(calls(QStringLiteral("continue_installation")), 0);
        QCOMPARE(probe().installation_state(), QStringLiteral("restart_required"));
    }

    // How a continuation ends decides the state and whether the RunOnce value stays.
    void continuation_outcomes_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("record_state"); // the state file after the continuation
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("run_once_kept");
        QTest::addColumn<QString>("warning"); // start of a warning box's text; empty: none

        // Exit code 20 with a "blocked" record brings a warning box that starts with this text and
        // removes the RunOnce value.
        QTest::newRow("blocked") << 20 << "blocked"
                                 << "blocked" << false << "Tarnis stopped preparation";
        QTest::newRow("failed") << 1 << "failed"
                                << "failed" << false << "";
        // Another restart request in the record keeps the state at restart_required and the
        // RunOnce value in place.
        QTest::newRow("another restart pending") << 1 << "engine_restart_required"
                                                 << "restart_required" << true << "";
        // An empty record state stands for a cleared record: the state goes back to pending.
        QTest::newRow("pending") << 1 << ""
                                 << "pending" << false << "";
    }

    void continuation_outcomes() {
        QFETCH(int, code);
        QFETCH(QString, record_state);
        set_answer(QStringLiteral("check_full_installation"),
                   CommandResult::failure(QStringLiteral("not ready")));
        start_manager();
        TARNIS_TRY_COMPARE(probe().installation_state(), QStringLiteral("pending"));
        // RunOnce is registered first, so the row's last flag shows whether the continuation's
        // outcome removed it.
        QVERIFY(set_prerequisite_resume_run_once(_host.get(), true, true));

        // Cleared first, then replaced when the row names a state.
        set_record(OrderedJson::object());
        if (!record_state.isEmpty()) {
            set_record(restart_record(QStringLiteral("op-9"), BOOT, record_state));
        }
        set_answer(QStringLiteral("continue_installation"),
                   CommandResult::failure(QStringLiteral("WSL preparation stopped"), code,
                                          QStringLiteral("details")));
        QStringList texts;
        DialogAnswerer answer([&texts](QWidget* dialog) {
            texts << tarnis::test::dialog_text(dialog);
            tarnis::test::press(dialog, QMessageBox::Ok);
        });
        // In the pending state, the installation action runs the continuation, which fails with
        // the row's code.
        probe().handle_installation_action();
        TARNIS_TRY_VERIFY(!probe().is_busy());
        QTEST(probe().installation_state(), "state");
        QTEST(run_once_value().has_value(), "run_once_kept");
        QFETCH(QString, warning);
        if (warning.isEmpty()) {
            // The generic error box of a failed operation, nothing more.
            QCOMPARE(texts.size(), 1);
        } else {
            TARNIS_TRY_COMPARE(texts.size(), 1);
            QVERIFY2(texts.last().startsWith(warning), qPrintable(texts.join(QLatin1Char('|'))));
        }
    }

    void the_restart_request_needs_the_run_once_value() {
        set_answer(QStringLiteral("check_full_installation"),
                   CommandResult::failure(QStringLiteral("not ready")));
        set_record(restart_record());
        set_answer(QStringLiteral("current_windows_boot_time"),
                   CommandResult::failure(QStringLiteral("no answer")));
        start_manager();
        // The record alone makes the state restart_required, even though the boot time could not
        // be read.
        TARNIS_TRY_COMPARE(probe().installation_state(), QStringLiteral("restart_required"));
        TARNIS_TRY_VERIFY(!probe().is_checking_restart_boot());
        // A failed boot-time query keeps the continuation registered and asks nothing.
        QVERIFY(run_once_value());
        QCOMPARE(calls(QStringLiteral("continue_installation")), 0);

        QStringList texts;
        DialogAnswerer answer([&texts](QWidget* dialog) {
            texts << tarnis::test::dialog_text(dialog);
            // The first box is the restart question, answered Yes; every later box is acknowledged
            // with Ok.
            tarnis::test::press(dialog, texts.size() == 1 ? QMessageBox::Yes : QMessageBox::Ok);
        });
        // The registry refuses: Windows is not restarted, and the user is told why.
        _host->set_registry_key_unreadable(QString::fromLatin1(RUN_ONCE_KEY), true);
        probe().handle_installation_action();
        QCOMPARE(texts.size(), 2);
        QVERIFY(texts.last().contains(QStringLiteral("could not be scheduled")));
        QCOMPARE(calls(QStringLiteral("restart_windows")), 0);

        // The security prompt is declined.
        _host->set_registry_key_unreadable(QString::fromLatin1(RUN_ONCE_KEY), false);
        set_answer(QStringLiteral("restart_windows"),
                   CommandResult::failure(QStringLiteral("cancelled"), 1223));
        texts.clear();
        probe().handle_installation_action();
        TARNIS_TRY_COMPARE(texts.size(), 2);
        QVERIFY(texts.last().contains(QStringLiteral("The Windows security prompt was canceled.")));
        QCOMPARE(probe().status_label()->text(),
                 QStringLiteral("Status: RESTART REQUIRED - restart Windows now"));
        QVERIFY(!probe().is_requesting_windows_restart());

        // Confirmed: Windows restarts.
        set_answer(QStringLiteral("restart_windows"), CommandResult::success());
        texts.clear();
        probe().handle_installation_action();
        // Set as soon as the request starts and cleared when the worker ends.
        QVERIFY(probe().is_requesting_windows_restart());
        TARNIS_TRY_VERIFY(!probe().is_requesting_windows_restart());
        QCOMPARE(probe().status_label()->text(), QStringLiteral("Status: Windows is restarting ..."));
        QCOMPARE(probe().log_view()->toPlainText(), QStringLiteral("Status: Windows is restarting ..."));
        QCOMPARE(texts.size(), 1);
        // Two calls: the declined prompt and this one. The attempt refused by the registry made
        // none.
        QCOMPARE(calls(QStringLiteral("restart_windows")), 2);
    }

    void an_offline_continuation_keeps_its_flag_through_a_restart() {
        // The offline flag is written to the runtime state file before the start, so the window
        // offers the offline continuation.
        RuntimeStateLoad load = read_runtime_state_file(runtime_path());
        load.state[runtime_key::PENDING_OFFLINE_INSTALLATION] = true;
        QVERIFY(write_runtime_state_file(runtime_path(), load.state));
        set_answer(QStringLiteral("check_full_installation"),
                   CommandResult::failure(QStringLiteral("not ready")));
        start_manager();
        TARNIS_TRY_COMPARE(probe().installation_state(), QStringLiteral("pending"));
        QCOMPARE(probe().installation_continue_button()->text(),
                 QStringLiteral("Continue offline installation"));

        set_record(restart_record());
        // The staged offline step ends with 3010, so the state becomes restart_required.
        set_answer(QStringLiteral("continue_staged_offline_install"), CommandResult{true, {}, {}, 3010});
        DialogAnswerer answer([](QWidget* dialog) { tarnis::test::press(dialog, QMessageBox::No); });
        probe().handle_installation_action();
        TARNIS_TRY_COMPARE(probe().installation_state(), QStringLiteral("restart_required"));
        QCOMPARE(calls(QStringLiteral("continue_staged_offline_install")), 1);
        // The flag stays set, so the start after the restart continues the offline installation.
        QVERIFY(read_runtime_state_file(runtime_path())
                    .state.value(runtime_key::PENDING_OFFLINE_INSTALLATION, false));
        QVERIFY(
            probe().log_view()->toPlainText().contains(QStringLiteral("continues the offline installation")));
    }
};

QTEST_MAIN(RestartContinuationTest)
#include "tst_restart_continuation.moc"
