// The maintenance entries through the window, every dialog answered in advance: which questions
// come, what each answer leads to (the backend call with its arguments, or nothing), the pending
// offline-installation flag around an offline installation, the registry login with its masked
// token, the dialog for a refused pull, and the diagnostics ZIP's folder.

#include "app/main_window.h"
#include "config/runtime_state.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// What a dialog's answer is: a message box button, a chooser's files, a token, or a button by name.
struct Answer {
    // Button presses a standard button, Close rejects the dialog, Files fills a file chooser,
    // Token fills a text input, and Named clicks the push button whose object name is held in
    // text.
    enum class Kind { Button, Close, Files, Token, Named };
    Kind kind = Kind::Button;
    QMessageBox::StandardButton button = QMessageBox::NoButton;
    QStringList files;
    QString text;

    // Factory helpers so data rows and expect() lists can name an answer in one call.
    static Answer yes() { return {Kind::Button, QMessageBox::Yes, {}, {}}; }
    static Answer no() { return {Kind::Button, QMessageBox::No, {}, {}}; }
    static Answer cancel() { return {Kind::Button, QMessageBox::Cancel, {}, {}}; }
    static Answer ok() { return {Kind::Button, QMessageBox::Ok, {}, {}}; }
    static Answer close() { return {Kind::Close, QMessageBox::NoButton, {}, {}}; }
    static Answer files_chosen(const QStringList& files) {
        return {Kind::Files, QMessageBox::NoButton, files, {}};
    }
    static Answer token(const QString& text) { return {Kind::Token, QMessageBox::NoButton, {}, text}; }
    static Answer named(const QString& object_name) {
        return {Kind::Named, QMessageBox::NoButton, {}, object_name};
    }
};

// One dialog as it came up.
struct Seen {
    // Everything answer() records about a dialog when it appears, so tests can check titles,
    // texts, icons and defaults after the flow ends.
    QString object_name;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButton preselected = QMessageBox::NoButton;
    QString default_button; // object name of a plain dialog's default button
    bool masked = false;    // a text input whose field hides what is typed
    QString directory;      // a file chooser's start folder
};

// Failure text for a refused image pull; used as the result of start_offline so the window shows
// its dialog for a registry that refused access.
const QString UNAUTHORIZED = QStringLiteral(
    "Error response from daemon: Head \"https://ghcr.io/v2/hollowmark/tarnis-api/manifests/1.4.0\": "
    "unauthorized");

} // namespace

// Registering Answer lets it serve as a QFETCH column in data-driven tests.
Q_DECLARE_METATYPE(Answer)

class MaintenanceActionsTest : public QObject {
    Q_OBJECT

    ModalWatchdog _watchdog;
    // Holds the runtime state file, the installation root and any package files made by package().
    QTemporaryDir _dir;
    // Answers are used front to back, one per dialog; cleanup fails a test that leaves any unused.
    QList<Answer> _answers;
    QList<Seen> _seen;
    std::unique_ptr<DialogAnswerer> _answerer;
    std::shared_ptr<ScriptedBackend> _backend;
    std::unique_ptr<MainWindow> _window;
    // Taken in set_result and inside the backend's answer callback, so _results is read and
    // written under the same lock.
    std::mutex _lock;
    QHash<QString, CommandResult> _results; // by the call's first word; anything else succeeds
    // File URLs that the window asked to open, caught by open_url instead of launching anything.
    QList<QUrl> _opened;

    // Built on demand over the current window, so it needs make_window to have run.
    MainWindowProbe probe() const { return MainWindowProbe(*_window); }
    QString runtime_path() const { return _dir.filePath(QStringLiteral("runtime_state.json")); }
    QString root() const { return _dir.filePath(QStringLiteral("root")); }

    // Called for each dialog that comes up: it first records what the dialog shows, then acts on
    // the next prepared answer.
    void answer(QWidget* dialog) {
        Seen seen;
        seen.object_name = dialog->objectName();
        seen.title = dialog->windowTitle();
        seen.text = dialog_text(dialog);
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            seen.icon = box->icon();
            seen.preselected = box->standardButton(box->defaultButton());
        }
        if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
            // For an input dialog the recorded text is its label, and masked tells whether it
            // hides what is typed.
            seen.text = input->labelText();
            seen.masked = input->textEchoMode() == QLineEdit::Password;
        }
        if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
            seen.directory = chooser->directory().absolutePath();
        }
        // If several buttons claim to be default, the last one found is recorded.
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->isDefault()) {
                seen.default_button = button->objectName();
            }
        }
        _seen << seen;
        // A dialog with no answer left fails the test and names the dialog's text.
        QVERIFY2(!_answers.isEmpty(), qPrintable(QStringLiteral("unexpected dialog: ") + seen.text));
        const Answer next = _answers.takeFirst();
        switch (next.kind) {
        case Answer::Kind::Close:
            // Closing counts as rejecting, the same as the window's close button.
            static_cast<QDialog*>(dialog)->reject();
            return;
        // The chooser must allow several existing files; the selection goes in as quoted file
        // names joined by spaces, after moving to the folder of the first file, so all chosen
        // files must share that folder.
        case Answer::Kind::Files: {
            auto* chooser = qobject_cast<QFileDialog*>(dialog);
            QVERIFY(chooser);
            QVERIFY(chooser->fileMode() == QFileDialog::ExistingFiles);
            QStringList quoted;
            for (const QString& file : next.files) {
                quoted << QLatin1Char('"') + QFileInfo(file).fileName() + QLatin1Char('"');
            }
            chooser->setDirectory(QFileInfo(next.files.first()).absolutePath());
            chooser->selectFile(quoted.join(QLatin1Char(' ')));
            static_cast<QDialog*>(chooser)->accept();
            return;
        }
        // The token is set as the dialog's text value and the dialog accepted, as if OK were
        // pressed.
        case Answer::Kind::Token: {
            auto* input = qobject_cast<QInputDialog*>(dialog);
            QVERIFY(input);
            input->setTextValue(next.text);
            input->done(QDialog::Accepted);
            return;
        }
        // Clicks a custom button found by object name; a missing button fails with that name.
        case Answer::Kind::Named: {
            auto* button = dialog->findChild<QPushButton*>(next.text);
            QVERIFY2(button, qPrintable(next.text));
            button->click();
            return;
        }
        case Answer::Kind::Button:
            break;
        }
        // Button answers: a message box must offer the wanted standard button, otherwise the test
        // fails with the box's text; other dialogs go through press().
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            QVERIFY2(box->button(next.button), qPrintable(box->text()));
            box->button(next.button)->click();
        } else {
            press(dialog, next.button);
        }
    }

    // Replaces the answer queue and forgets earlier dialogs, so _seen covers only the flow that
    // follows.
    void expect(const QList<Answer>& answers) {
        _answers = answers;
        _seen.clear();
    }

    // Results are keyed by the operation's first word; operations with no entry succeed.
    void set_result(const QString& operation, const CommandResult& result) {
        std::lock_guard guard(_lock);
        _results[operation] = result;
    }

    // Builds a window on a scripted backend and then forces the installation state, by default
    // "ready", so the maintenance entries follow the given state rather than whatever the start-up
    // check found.
    void make_window(const QString& state = QStringLiteral("ready")) {
        _backend = std::make_shared<ScriptedBackend>();
        _backend->windows_restart_codes = true;
        _backend->answer = [this](const QString& operation, const OutputCallback& progress) {
            // The operation's first word picks the result; progress, when asked for, gets one line
            // naming the operation.
            const QString name = operation.section(QLatin1Char(' '), 0, 0);
            if (progress) {
                progress(QStringLiteral("%1 läuft").arg(name));
            }
            std::lock_guard guard(_lock);
            // For collect_diagnostics the rest of the operation is the ZIP path; the folders are
            // created and a small file written there, so later checks find a real file.
            if (name == QLatin1String("collect_diagnostics")) {
                const QString zip = operation.section(QLatin1Char(' '), 1);
                QDir().mkpath(QFileInfo(zip).absolutePath());
                write_bytes(zip, "PK");
            }
            // Falls back to a success whose output names the operation.
            return _results.value(name, CommandResult::success(QStringLiteral("%1 fertig").arg(name)));
        };
        AppConfig config = AppConfig::defaults();
        config.hollowmark_root = root();
        // The repair question quotes this folder, so it must match the text expected in repair().
        config.deploy_dir = root() + QStringLiteral("/Tarnis-Deploy");
        MainWindow::Options options;
        options.backend_factory = test::backend_factory_of(_backend);
        options.runtime_state_path = runtime_path();
        options.prerequisite_state_reader = [](const QString&) { return OrderedJson::object(); };
        // The configuration is passed through with_local_update_server before the window is built
        // on it.
        _window = std::make_unique<MainWindow>(test::with_local_update_server(config), options);
        // The start-up installation check must finish first; otherwise its answer could overwrite
        // the state set below.
        TARNIS_TRY_VERIFY(!probe().is_checking_installation_state() &&
                          probe().installation_state() != "checking");
        wait_until_idle();
        probe().installation_state() = state;
        // The state is written straight into the window and the controls refreshed so that entries
        // are enabled for it.
        probe().update_control_state();
    }

    // Idle means not busy and no worker left, so a flow and its follow-up reads have ended.
    void wait_until_idle() { TARNIS_TRY_VERIFY(!probe().is_busy() && probe().active_workers().empty()); }

    // Finds the maintenance action by its key; unknown keys give nullptr.
    QAction* entry(const QString& key) const {
        for (const auto& [action, name] : probe().maintenance_actions()) {
            if (name == key) {
                return action;
            }
        }
        return nullptr;
    }

    void trigger(const QString& key) {
        QAction* action = entry(key);
        // Fails when the entry is missing or disabled, naming its key.
        QVERIFY2(action && action->isEnabled(), qPrintable(key));
        action->trigger();
        // Waiting for idle after the trigger lets asynchronous work and its dialogs finish before
        // the test checks anything.
        wait_until_idle();
    }

    // The backend calls other than the window's own reads (installation check, status, logs).
    bool pending_offline() const {
        // Reads the runtime state file each time; a missing file or key reads as false.
        const RuntimeStateLoad load = read_runtime_state_file(runtime_path());
        return load.state.value(runtime_key::PENDING_OFFLINE_INSTALLATION, false);
    }
    void set_pending_offline(bool pending) {
        // Unset is written as an object without the key, not as false.
        OrderedJson state = OrderedJson::object();
        if (pending) {
            state[runtime_key::PENDING_OFFLINE_INSTALLATION] = true;
        }
        QVERIFY(write_runtime_state_file(runtime_path(), state));
    }

    QString status_text() const { return probe().status_label()->text(); }

    // Creates a small file under packages/ and returns its path; only the name, and with it the
    // extension, differs between packages.
    QString package(const QString& name) const {
        const QString path = _dir.filePath(QStringLiteral("packages/") + name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        write_bytes(path, "PK");
        return path;
    }

public Q_SLOTS:
    // Registered in initTestCase as the handler for file URLs, so a request to open a folder lands
    // here.
    void open_url(const QUrl& url) { _opened << url; }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open_url");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    // Each test starts without a runtime state file, stored results or opened URLs, and with a
    // fresh answerer that sends each dialog to answer().
    void init() {
        QFile::remove(runtime_path());
        _results.clear();
        _opened.clear();
        _answerer = std::make_unique<DialogAnswerer>([this](QWidget* dialog) { answer(dialog); });
    }
    void cleanup() {
        // The window goes before the backend and the answerer, so it cannot raise dialogs or call
        // the backend while those are gone.
        _window.reset();
        _backend.reset();
        _answerer.reset();
        QVERIFY2(_answers.isEmpty(), "a prepared answer was not asked for");
    }

    // Every entry of the menu leads to its own flow; none says that it is missing.
    void entries_are_all_wired() {
        // The last menu entry must be collect_diagnostics, under its English label.
        make_window();
        QStringList keys;
        for (const auto& [action, key] : probe().maintenance_actions()) {
            keys << key;
        }
        QCOMPARE(keys.last(), QStringLiteral("collect_diagnostics"));
        QCOMPARE(entry(QStringLiteral("collect_diagnostics"))->text(), QStringLiteral("Collect diagnostics"));
    }

    // Only Yes runs the repair; No and closing the box do nothing.
    void repair_data() {
        QTest::addColumn<Answer>("reply");
        QTest::addColumn<bool>("runs");
        QTest::newRow("yes") << Answer::yes() << true;
        QTest::newRow("no") << Answer::no() << false;
        QTest::newRow("closed") << Answer::close() << false;
    }
    // The question names the configured deploy folder and where the old one goes, No preselected;
    // only Yes repairs, moving the old deploy folder aside, and the installation state is checked
    // again afterwards.
    void repair() {
        QFETCH(Answer, reply);
        QFETCH(bool, runs);
        make_window(QStringLiteral("pending"));
        // Counted before the trigger, so one more installation check can be required after a
        // repair.
        const int checks = int(_backend->calls().count(QStringLiteral("check_full_installation")));
        expect({reply});
        trigger(QStringLiteral("repair_installation"));
        QCOMPARE(_seen.size(), 1);
        QCOMPARE(_seen.first().title, QStringLiteral("Repair installation"));
        QCOMPARE(_seen.first().text,
                 QStringLiteral("The embedded Release.zip will be extracted to %1/Tarnis-Deploy. An existing "
                                "deploy folder there will first be moved to %1/repair-backups. Continue?")
                     .arg(root()));
        // No is the preselected button, so pressing Enter does not repair.
        QCOMPARE(_seen.first().preselected, QMessageBox::No);
        // The repair is the only operation call, with argument 1.
        QCOMPARE(_backend->operation_calls(),
                 runs ? QStringList{"repair_from_release_zip 1"} : QStringList());
        if (runs) {
            TARNIS_TRY_COMPARE(int(_backend->calls().count(QStringLiteral("check_full_installation"))),
                               checks + 1);
        }
    }

    // call holds the switches expected after the package path; dialogs counts every dialog,
    // chooser first. Answering Yes to all three questions after the chooser gives a ZIP backup,
    // while Yes then No stops after three dialogs with nothing run.
    void offline_update_choice_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QList<Answer>>("replies");
        QTest::addColumn<QString>("call"); // empty: nothing runs
        QTest::addColumn<int>("dialogs");
        const QString zip = QStringLiteral("offline-a.zip");
        QTest::newRow("chooser cancelled") << "ready" << QList<Answer>{Answer::close()} << "" << 1;
        QTest::newRow("backup question cancelled")
            << "ready" << QList<Answer>{Answer::files_chosen({zip}), Answer::cancel()} << "" << 2;
        QTest::newRow("backup question closed")
            << "ready" << QList<Answer>{Answer::files_chosen({zip}), Answer::close()} << "" << 2;
        QTest::newRow("no backup") << "ready" << QList<Answer>{Answer::files_chosen({zip}), Answer::no()}
                                   << "skip_backup=1 compress=0" << 2;
        QTest::newRow("backup as ZIP")
            << "ready"
            << QList<Answer>{Answer::files_chosen({zip}), Answer::yes(), Answer::yes(), Answer::yes()}
            << "skip_backup=0 compress=1" << 4;
        QTest::newRow("backup privacy refused")
            << "ready" << QList<Answer>{Answer::files_chosen({zip}), Answer::yes(), Answer::no()} << "" << 3;
        // An unfinished installation has nothing to back up: no question, "-SkipBackup".
        QTest::newRow("pending installation")
            << "pending" << QList<Answer>{Answer::files_chosen({zip})} << "skip_backup=1 compress=0" << 1;
    }
    void offline_update_choice() {
        QFETCH(QString, state);
        QFETCH(QList<Answer>, replies);
        QFETCH(QString, call);
        QFETCH(int, dialogs);
        const QString zip = package(QStringLiteral("offline-a.zip"));
        // Files answers get the path of a real package in the temporary folder, because the
        // chooser selects existing files only.
        for (Answer& reply : replies) {
            if (reply.kind == Answer::Kind::Files) {
                reply.files = {zip};
            }
        }
        make_window(state);
        expect(replies);
        trigger(QStringLiteral("offline_update"));
        QCOMPARE(_seen.size(), dialogs);
        QCOMPARE(_seen.first().title, QStringLiteral("Select offline packages"));
        if (dialogs > 1) {
            QCOMPARE(_seen[1].title, QStringLiteral("Offline install/update ..."));
        }
        // When nothing runs, the pending offline flag must stay unset as well.
        if (call.isEmpty()) {
            QCOMPARE(_backend->operation_calls(), QStringList());
            QVERIFY(!pending_offline());
        } else {
            // The package path goes to the backend with native separators, followed by the
            // expected switches.
            QCOMPARE(_backend->operation_calls(),
                     QStringList{QStringLiteral("install_offline_package_zips %1 %2")
                                     .arg(QDir::toNativeSeparators(zip), call)});
        }
    }

    void offline_update_refuses_other_files_data() {
        QTest::addColumn<QStringList>("names");
        QTest::newRow("text file") << QStringList{"notes.txt"};
        // A single file that is not a .zip refuses the whole choice, even next to a .ZIP whose
        // extension is upper case.
        QTest::newRow("one good, one bad") << QStringList{"offline-b.ZIP", "image.tar"};
    }
    void offline_update_refuses_other_files() {
        QFETCH(QStringList, names);
        QStringList files;
        for (const QString& name : names) {
            files << package(name);
        }
        make_window();
        // After the chooser, one warning box is closed with OK; no installation call follows.
        expect({Answer::files_chosen(files), Answer::ok()});
        trigger(QStringLiteral("offline_update"));
        QCOMPARE(_seen.size(), 2);
        QCOMPARE(_seen[1].title, QStringLiteral("Select offline packages"));
        QCOMPARE(_seen[1].text,
                 QStringLiteral("Please select at least one Tarnis offline package .zip file."));
        QCOMPARE(_seen[1].icon, QMessageBox::Warning);
        QCOMPARE(_backend->operation_calls(), QStringList());
        QVERIFY(!pending_offline());
    }

    // before is the flag at start, result what the installation returns, after the flag expected
    // afterwards, and button the banner text checked when the banner shows.
    void offline_update_pending_flag_data() {
        QTest::addColumn<bool>("before");
        QTest::addColumn<CommandResult>("result");
        QTest::addColumn<bool>("after");
        QTest::addColumn<QString>("button"); // the banner button's text afterwards
        // A failure whose output reports packages already staged, as opposed to failed_early,
        // which has no output.
        const CommandResult staged_then_failed{false,
                                               QStringLiteral("Offline-Pakete vorbereitet: 1 Paket(e)"),
                                               QStringLiteral("Vorbereitung fehlgeschlagen"), 1};
        const CommandResult failed_early{false, QString(), QStringLiteral("Offline-Paket ist beschädigt"), 1};
        QTest::newRow("success clears it")
            << true << CommandResult::success(QStringLiteral("ok")) << false << "Continue installation";
        QTest::newRow("restart keeps it")
            << false << CommandResult{true, QString(), QString(), 3010} << true << "Restart Windows now";
        QTest::newRow("failure after staging keeps it")
            << false << staged_then_failed << true << "Continue offline installation";
        // The mend: nothing was staged, so the flag is back to what it was.
        QTest::newRow("early failure puts back unset")
            << false << failed_early << false << "Continue installation";
        QTest::newRow("early failure puts back set")
            << true << failed_early << true << "Continue offline installation";
        QTest::newRow("cancel before staging")
            << false << CommandResult{false, QString(), QString(), 1223} << false << "";
    }
    // The flag is set while the installation runs, whatever it then gives.
    void offline_update_pending_flag() {
        QFETCH(bool, before);
        QFETCH(CommandResult, result);
        QFETCH(bool, after);
        QFETCH(QString, button);
        set_pending_offline(before);
        make_window(QStringLiteral("pending"));
        set_result(QStringLiteral("install_offline_package_zips"), result);
        // The backend's answer is wrapped to read the flag from the runtime file at the moment the
        // installation call arrives; the earlier answer is captured by value and called on, so
        // results stay the same.
        bool set_during_run = false;
        auto answer = _backend->answer;
        _backend->answer = [&, answer](const QString& operation, const OutputCallback& progress) {
            if (operation.startsWith(QLatin1String("install_offline_package_zips"))) {
                set_during_run = pending_offline();
            }
            return answer(operation, progress);
        };
        // Failures other than the cancel row show one box closed with OK; the restart row also
        // shows one; success and cancel show only the chooser.
        if (!result.ok && result.returncode != 1223) {
            expect({Answer::files_chosen({package(QStringLiteral("offline-a.zip"))}), Answer::ok()});
        } else if (result.returncode == 3010) {
            // A development build registers no start after the restart and says so.
            expect({Answer::files_chosen({package(QStringLiteral("offline-a.zip"))}), Answer::ok()});
        } else {
            expect({Answer::files_chosen({package(QStringLiteral("offline-a.zip"))})});
        }
        trigger(QStringLiteral("offline_update"));
        wait_until_idle();
        QVERIFY(set_during_run);
        QCOMPARE(pending_offline(), after);
        // The banner text is compared only when a button text is given and the banner is visible.
        if (!button.isEmpty() && probe().installation_continue_button()->isVisibleTo(_window.get())) {
            QCOMPARE(probe().installation_continue_button()->text(), button);
        }
    }

    void direct_offline_scripts_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("state");
        QTest::newRow("start offline") << "start_offline"
                                       << "ready";
        QTest::newRow("load images") << "load_offline_images"
                                     << "ready";
        QTest::newRow("start offline, not installed") << "start_offline"
                                                      << "pending";
        QTest::newRow("load images, failed installation") << "load_offline_images"
                                                          << "failed";
    }
    // No question, no dialog afterwards; the status is read again after the script.
    void direct_offline_scripts() {
        QFETCH(QString, key);
        QFETCH(QString, state);
        make_window(state);
        const qsizetype reads = _backend->calls().count(QStringLiteral("ps"));
        trigger(key);
        QCOMPARE(_backend->operation_calls(), QStringList{key});
        // More ps calls than before the trigger show that the status was read again after the
        // script.
        QVERIFY(_backend->calls().count(QStringLiteral("ps")) > reads);
        QVERIFY(probe().status_label()->text() !=
                tarnis::tr_text(QStringLiteral("en"), QStringLiteral("status_error")));
    }

    void registry_login_data() {
        QTest::addColumn<Answer>("reply");
        QTest::addColumn<QStringList>("tokens");
        // Cancelling or a token of only whitespace leads to no login call; a token is trimmed
        // before use.
        QTest::newRow("cancelled") << Answer::close() << QStringList();
        QTest::newRow("blank") << Answer::token(QStringLiteral("  \t ")) << QStringList();
        QTest::newRow("token, trimmed") << Answer::token(QStringLiteral("  ghp_T0ken42 \n"))
                                        << QStringList{QStringLiteral("ghp_T0ken42")};
    }
    // A masked input; the trimmed token reaches the backend and nothing of it the window.
    void registry_login() {
        QFETCH(Answer, reply);
        QFETCH(QStringList, tokens);
        make_window();
        expect({reply});
        trigger(QStringLiteral("ghcr_login"));
        QCOMPARE(_seen.size(), 1);
        QCOMPARE(_seen.first().title, QStringLiteral("GHCR login"));
        QCOMPARE(_seen.first().text, QStringLiteral("Access token (required):"));
        // The input must mask what is typed.
        QVERIFY(_seen.first().masked);
        QCOMPARE(_backend->registry_tokens(), tokens);
        if (!tokens.isEmpty()) {
            QCOMPARE(status_text(), QStringLiteral("Finished: GHCR login"));
            // Neither the log view nor the status label may contain the token.
            QVERIFY(!probe().log_view()->toPlainText().contains(tokens.first()));
            QVERIFY(!status_text().contains(tokens.first()));
        }
    }

    // replies answer the refused-pull dialog and what follows it; login is the login result;
    // logs_in says whether a token reaches the backend; starts says whether the stack start runs
    // afterwards.
    void unauthorized_dialog_data() {
        QTest::addColumn<QList<Answer>>("replies");
        QTest::addColumn<CommandResult>("login");
        QTest::addColumn<bool>("logs_in");
        QTest::addColumn<bool>("starts");
        QTest::newRow("ok") << QList<Answer>{Answer::ok()} << CommandResult::success() << false << false;
        QTest::newRow("closed") << QList<Answer>{Answer::close()} << CommandResult::success() << false
                                << false;
        QTest::newRow("log in, token cancelled")
            << QList<Answer>{Answer::named(QStringLiteral("ghcr_login_now")), Answer::close()}
            << CommandResult::success() << false << false;
        QTest::newRow("log in, then the stack starts")
            << QList<Answer>{Answer::named(QStringLiteral("ghcr_login_now")),
                             Answer::token(QStringLiteral("tok"))}
            << CommandResult::success() << true << true;
        QTest::newRow("log in refused, nothing starts")
            << QList<Answer>{Answer::named(QStringLiteral("ghcr_login_now")),
                             Answer::token(QStringLiteral("tok")), Answer::ok()}
            << CommandResult::failure(
                   QStringLiteral("Error response from daemon: Get \"https://ghcr.io/v2/\": denied"))
            << true << false;
    }
    // A pull refused by the registry: the mapped message, "Log in now ..." as the default button, and
    // after a successful login the stack start.
    void unauthorized_dialog() {
        QFETCH(QList<Answer>, replies);
        QFETCH(CommandResult, login);
        QFETCH(bool, logs_in);
        QFETCH(bool, starts);
        make_window();
        // The start fails with the refused-pull text, which brings up the dialog under test.
        set_result(QStringLiteral("start_offline"), CommandResult::failure(UNAUTHORIZED));
        set_result(QStringLiteral("ghcr_login"), login);
        expect(replies);
        trigger(QStringLiteral("start_offline"));
        // The dialogs can come after the first idle state, so the test waits until every answer is
        // used.
        TARNIS_TRY_VERIFY(_answers.isEmpty());
        wait_until_idle();
        QCOMPARE(_seen.first().object_name, QStringLiteral("ghcr_unauthorized"));
        QCOMPARE(_seen.first().title, QStringLiteral("Error"));
        QVERIFY2(_seen.first().text.startsWith(QStringLiteral("GHCR denied access (unauthorized).")),
                 qPrintable(_seen.first().text));
        QVERIFY(_seen.first().text.contains(QStringLiteral("unauthorized")));
        // The login button is the default button of that dialog.
        QCOMPARE(_seen.first().default_button, QStringLiteral("ghcr_login_now"));
        // At most one token reaches the backend, and only in rows that log in.
        QCOMPARE(_backend->registry_tokens().size(), int(logs_in));
        if (starts) {
            // A stack start shows as a check_prerequisites call, which may come a little later,
            // hence the waiting check.
            TARNIS_TRY_VERIFY(_backend->calls().contains(QStringLiteral("check_prerequisites")));
        } else {
            QVERIFY(!_backend->calls().contains(QStringLiteral("check_prerequisites")));
        }
        wait_until_idle();
    }

    // Only a collected ZIP opens its folder; a failure shows an error box and cancelling shows
    // nothing.
    void collect_diagnostics_data() {
        QTest::addColumn<CommandResult>("result");
        QTest::addColumn<bool>("opens");
        QTest::newRow("collected") << CommandResult::success(QStringLiteral("Diagnose gespeichert")) << true;
        QTest::newRow("failed") << CommandResult::failure(QStringLiteral("Script nicht gefunden: x"))
                                << false;
        QTest::newRow("cancelled") << CommandResult{false, QString(), QStringLiteral("Abgebrochen"), 1223}
                                   << false;
    }
    // The ZIP goes below the installation root; its folder is opened once the script made it.
    void collect_diagnostics() {
        QFETCH(CommandResult, result);
        QFETCH(bool, opens);
        make_window();
        set_result(QStringLiteral("collect_diagnostics"), result);
        // Failures other than the cancel code show one error box, answered with OK.
        if (!result.ok && result.returncode != 1223) {
            expect({Answer::ok()});
        }
        trigger(QStringLiteral("collect_diagnostics"));
        const QStringList calls = _backend->operation_calls();
        QCOMPARE(calls.size(), 1);
        // The path is everything after the operation's first word; it must sit in root/diagnostics
        // with a name carrying an eight-digit and a six-digit group.
        const QString zip = calls.first().section(QLatin1Char(' '), 1);
        const QString folder = QDir(root()).filePath(QStringLiteral("diagnostics"));
        QVERIFY2(QRegularExpression(QStringLiteral("^%1/tarnis-diagnostics-\\d{8}-\\d{6}\\.zip$")
                                        .arg(QRegularExpression::escape(folder)))
                     .match(zip)
                     .hasMatch(),
                 qPrintable(zip));
        // The folder, not the ZIP, is opened, and only once the script succeeded.
        QCOMPARE(_opened, opens ? QList<QUrl>{QUrl::fromLocalFile(folder)} : QList<QUrl>());
    }

    // While an operation runs, every entry only says so.
    void entries_refuse_while_busy() {
        // Marking the window busy by hand makes every entry refuse instead of starting its flow.
        make_window();
        probe().set_busy(true, QStringLiteral("Start stack"));
        for (const char* key : {"repair_installation", "offline_update", "start_offline",
                                "load_offline_images", "ghcr_login", "collect_diagnostics"}) {
            expect({Answer::ok()});
            QAction* action = entry(QString::fromLatin1(key));
            QVERIFY(action);
            action->setEnabled(true); // the menu disables it; a tray or message path might not
            action->trigger();
            // Each entry shows exactly one box, titled "Action running", which is closed with OK.
            QCOMPARE(_seen.size(), 1);
            QCOMPARE(_seen.first().title, QStringLiteral("Action running"));
        }
        probe().set_busy(false);
        // No operation reached the backend while the window was busy.
        QCOMPARE(_backend->operation_calls(), QStringList());
    }
};

QTEST_MAIN(MaintenanceActionsTest)
#include "tst_maintenance_actions.moc"
