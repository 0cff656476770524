// The questions around backups and restores, answered in advance: which dialogs come, in which
// order, what they say, what they preselect, and what each way through them leads to. The window's
// menu entries then run the backend operation with the answers, or nothing at all.

#include "app/backup_dialogs.h"
#include "app/main_window.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"
#include "support/test_timing.h"

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// One dialog as it came up.
struct Seen {
    QString title;
    QString text;
    QString informative;
    // Icon, preselected button and button set are filled only for message boxes; for the folder
    // chooser and the error dialog they keep these defaults.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButton preselected = QMessageBox::NoButton;
    QMessageBox::StandardButtons buttons;
    // Set only for the folder chooser, together with directory, the folder the chooser opened in.
    bool folder_chooser = false;
    QString directory;
};

using Answer = QMessageBox::StandardButton;
// Stands for closing a message box without a button (Escape, the window's close button).
constexpr Answer CLOSED = QMessageBox::NoButton;

// Answers written as letters: Y(es), N(o), C(ancel), O(k), x for closing the box.
QList<Answer> answers_of(const QString& letters) {
    // Each letter gives one answer in order, so "YC" gives {Yes, Cancel}; any letter other than Y,
    // N, C or O, not only 'x', closes the box, and an empty text gives no answers at all.
    QList<Answer> answers;
    for (const QChar letter : letters) {
        switch (letter.toLatin1()) {
        case 'Y':
            answers << QMessageBox::Yes;
            break;
        case 'N':
            answers << QMessageBox::No;
            break;
        case 'C':
            answers << QMessageBox::Cancel;
            break;
        case 'O':
            answers << QMessageBox::Ok;
            break;
        default:
            answers << CLOSED;
            break;
        }
    }
    return answers;
}

} // namespace

// Each test prepares its answers with expect(), makes the code under test ask, and then compares
// what came up in _seen against the expected dialogs, answers and backend calls.
class BackupDialogsTest : public QObject {
    Q_OBJECT

    ModalWatchdog _watchdog;
    // Holds the backup root, the stack root and the runtime state; it lives for the whole test
    // case, so the folder made in initTestCase is there for every test.
    QTemporaryDir _dir;
    // Consumed front to back, one per message box or error dialog; the folder chooser takes none.
    // cleanup() fails the test if any is left over.
    QList<Answer> _answers;
    QString _folder; // what the folder chooser picks; empty: it is cancelled
    // Every dialog in the order it came up, the folder chooser included, so index 0 is the first
    // dialog after the last expect().
    QList<Seen> _seen;
    // Made anew in init() and dropped in cleanup(), so each test starts with its own answerer.
    std::unique_ptr<DialogAnswerer> _answerer;
    std::shared_ptr<ScriptedBackend> _backend;
    std::unique_ptr<MainWindow> _window;

    // Called for each dialog that comes up; it records the dialog and answers it from _folder or
    // from the front of _answers.
    void answer(QWidget* dialog) {
        Seen seen;
        if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
            seen.folder_chooser = true;
            seen.title = chooser->windowTitle();
            seen.directory = chooser->directory().absolutePath();
            // The chooser must offer folders only, not files.
            QVERIFY(chooser->fileMode() == QFileDialog::Directory);
            QVERIFY(chooser->testOption(QFileDialog::ShowDirsOnly));
            _seen << seen;
            // An empty _folder stands for a user who cancels the chooser, so the caller gets no
            // path.
            if (_folder.isEmpty()) {
                chooser->reject();
            } else {
                chooser->selectFile(_folder);
                // accept() checks the chosen folder as a user's OK would.
                static_cast<QDialog*>(chooser)->accept();
            }
            return;
        }
        auto* box = qobject_cast<QMessageBox*>(dialog);
        // Any dialog that is neither a chooser nor a message box is taken to be the window's error
        // dialog.
        if (!box) {
            // The window's error dialog: a scrollable text with OK.
            seen.title = dialog->windowTitle();
            seen.text = dialog_text(dialog);
            _seen << seen;
            QVERIFY2(!_answers.isEmpty(), qPrintable(QStringLiteral("unexpected dialog: ") + seen.text));
            // The error dialog uses up one prepared answer whatever its letter is, and is always
            // closed with OK; that is why window_restore_backup adds an "O" for it.
            _answers.takeFirst();
            press(dialog, QMessageBox::Ok);
            return;
        }
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.informative = box->informativeText();
        seen.icon = box->icon();
        // standardButton() of the default button; NoButton when the box has none preselected.
        seen.preselected = box->standardButton(box->defaultButton());
        seen.buttons = box->standardButtons();
        _seen << seen;
        QVERIFY2(!_answers.isEmpty(), qPrintable(QStringLiteral("unexpected dialog: ") + box->text()));
        const Answer next = _answers.takeFirst();
        // CLOSED rejects the box as Escape would, so the caller sees neither Yes nor No.
        if (next == CLOSED) {
            box->reject();
        } else {
            // The prepared answer must be one of the box's buttons for button() to find it.
            box->button(next)->click();
        }
    }

    // Clearing _seen lets each step of a test count its dialogs from zero; without a folder the
    // chooser is cancelled.
    void expect(const QList<Answer>& answers, const QString& folder = QString()) {
        _answers = answers;
        _folder = folder;
        _seen.clear();
    }

    // The folder made once in initTestCase under the backup root, named the way a backup folder is
    // named, that the chooser picks when a test gives it.
    QString backup_folder() const {
        return _dir.filePath(QStringLiteral("backups/tarnis-backup-20260101-120000"));
    }

    // Builds a window on a scripted backend, with backup root and stack root inside _dir and a
    // retention of 12 days that window_create_backup looks for in the privacy text.
    void make_window() {
        _backend = std::make_shared<ScriptedBackend>();
        AppConfig config = AppConfig::defaults();
        config.backup_root = _dir.filePath(QStringLiteral("backups"));
        config.hollowmark_root = _dir.filePath(QStringLiteral("root"));
        config.backup_retention_days = 12;
        MainWindow::Options options;
        options.backend_factory = test::backend_factory_of(_backend);
        options.runtime_state_path = _dir.filePath(QStringLiteral("runtime_state.json"));
        _window = std::make_unique<MainWindow>(test::with_local_update_server(config), options);
        MainWindowProbe probe(*_window);
        // Waits until the start-up installation-state check has finished and no worker is left, so
        // that later worker checks see only the operation under test.
        TARNIS_TRY_VERIFY(!probe.is_checking_installation_state() &&
                          probe.installation_state() != "checking");
        TARNIS_TRY_VERIFY(probe.active_workers().empty());
        // Forces the state to "ready" and refreshes the controls, so the maintenance entries are
        // enabled no matter what the start-up check found.
        probe.installation_state() = QStringLiteral("ready");
        probe.update_control_state();
    }

    QAction* menu_entry(const QString& key) {
        // Looks the entry up by its key; nullptr when no entry has it, which the callers' QVERIFY
        // then catches.
        for (const auto& [action, name] : MainWindowProbe(*_window).maintenance_actions()) {
            if (name == key) {
                return action;
            }
        }
        return nullptr;
    }

    // The backend calls of the backup and restore operations.
    QStringList backup_calls() const {
        QStringList calls;
        // Only calls starting with "backup" or "restore_backup" are kept, so other calls the
        // window makes at start-up do not disturb the comparison.
        for (const QString& call : _backend->calls()) {
            if (call.startsWith(QLatin1String("backup")) ||
                call.startsWith(QLatin1String("restore_backup"))) {
                calls << call;
            }
        }
        return calls;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        // mkpath creates the backups folder along with the backup folder inside it.
        QVERIFY(QDir().mkpath(backup_folder()));
    }
    void init() {
        _answerer = std::make_unique<DialogAnswerer>([this](QWidget* dialog) { answer(dialog); });
    }
    void cleanup() {
        // The window goes first, while backend and answerer still exist; the check for unused
        // answers comes last.
        _window.reset();
        _backend.reset();
        _answerer.reset();
        QVERIFY2(_answers.isEmpty(), "a prepared answer was not asked for");
    }

    void privacy_confirmation_data() {
        QTest::addColumn<Answer>("pressed");
        QTest::addColumn<int>("days");
        QTest::addColumn<bool>("confirmed");
        // Only Yes confirms; No and closing the box both refuse, and the day count, 0 included,
        // still appears in the text.
        QTest::newRow("yes") << QMessageBox::Yes << 30 << true;
        QTest::newRow("no, retention 0") << QMessageBox::No << 0 << false;
        QTest::newRow("closed") << CLOSED << 7 << false;
    }
    void privacy_confirmation() {
        QFETCH(Answer, pressed);
        QFETCH(int, days);
        QFETCH(bool, confirmed);
        expect({pressed});
        // The title is the caller's own text, and No is preselected so that Enter refuses.
        QCOMPARE(confirm_backup_privacy(nullptr, QStringLiteral("en"), QStringLiteral("Update"), days),
                 confirmed);
        QCOMPARE(_seen.size(), 1);
        const Seen& seen = _seen.first();
        QCOMPARE(seen.title, QStringLiteral("Update"));
        QCOMPARE(seen.icon, QMessageBox::Warning);
        QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(seen.preselected, QMessageBox::No);
        QVERIFY(seen.text.startsWith(QStringLiteral("This backup contains secrets (root.env/.env)")));
        QVERIFY2(seen.text.endsWith(QStringLiteral("Current retention: %1 days. Continue?").arg(days)),
                 qPrintable(seen.text));
    }

    void privacy_text_in_another_language() {
        expect({QMessageBox::No});
        QVERIFY(!confirm_backup_privacy(nullptr, QStringLiteral("de"), QStringLiteral("Sicherung"), 5));
        // The German text must carry the day count too, with the {days} placeholder replaced.
        QVERIFY2(_seen.first().text.contains(QStringLiteral("5")), qPrintable(_seen.first().text));
        QVERIFY(!_seen.first().text.contains(QStringLiteral("{days}")));
    }

    void create_backup_questions_data() {
        QTest::addColumn<QString>("answers");
        QTest::addColumn<int>("dialogs");
        // -1 stands for no answer at all; otherwise 1 means ZIP and 0 means a plain folder.
        QTest::addColumn<int>("compress"); // -1: stopped
        QTest::newRow("privacy refused") << QStringLiteral("N") << 1 << -1;
        QTest::newRow("privacy closed") << QStringLiteral("x") << 1 << -1;
        QTest::newRow("compression cancelled") << QStringLiteral("YC") << 2 << -1;
        // Closing the compression box stops the backup just as Cancel does.
        QTest::newRow("compression closed") << QStringLiteral("Yx") << 2 << -1;
        QTest::newRow("zip") << QStringLiteral("YY") << 2 << 1;
        QTest::newRow("folder") << QStringLiteral("YN") << 2 << 0;
    }
    void create_backup_questions() {
        QFETCH(QString, answers);
        QFETCH(int, dialogs);
        QFETCH(int, compress);
        expect(answers_of(answers));
        const std::optional<bool> answer = ask_create_backup(nullptr, QStringLiteral("en"), 30);
        // Maps the optional to -1, 0 or 1: "YY" gives true, so 1; "N" gives no value, so -1.
        QCOMPARE(answer ? int(*answer) : -1, compress);
        QCOMPARE(_seen.size(), dialogs);
        QCOMPARE(_seen.first().title, QStringLiteral("Create backup"));
        QCOMPARE(_seen.first().icon, QMessageBox::Warning);
        // Only when the privacy question was confirmed does the compression question come, with
        // three buttons and No preselected.
        if (dialogs == 2) {
            QCOMPARE(_seen[1].title, QStringLiteral("Create backup"));
            QCOMPARE(_seen[1].text, QStringLiteral("Compress the backup as ZIP?"));
            QCOMPARE(_seen[1].buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            QCOMPARE(_seen[1].preselected, QMessageBox::No);
        }
    }

    void update_backup_questions_data() {
        QTest::addColumn<QString>("answers");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("create");
        QTest::addColumn<bool>("compress");
        // The caller's label is the title of the first question and of the privacy confirmation;
        // only the compression box has its own title.
        const QString label = QStringLiteral("Offline install/update ...");
        QTest::newRow("cancel") << QStringLiteral("C") << QStringList{label} << false << false << false;
        QTest::newRow("closed") << QStringLiteral("x") << QStringList{label} << false << false << false;
        // No backup: no privacy confirmation and no compression question.
        QTest::newRow("no backup") << QStringLiteral("N") << QStringList{label} << true << false << false;
        // Refusing the privacy confirmation cancels the whole update, unlike answering No to the
        // first question, which goes on without a backup.
        QTest::newRow("privacy refused")
            << QStringLiteral("YN") << QStringList{label, label} << false << false << false;
        // Cancel on the compression box also cancels the update: no value at all.
        QTest::newRow("compression cancelled")
            << QStringLiteral("YYC") << QStringList{label, label, "Compress backup"} << false << false
            << false;
        QTest::newRow("backup, zip") << QStringLiteral("YYY") << QStringList{label, label, "Compress backup"}
                                     << true << true << true;
        QTest::newRow("backup, folder")
            << QStringLiteral("YYN") << QStringList{label, label, "Compress backup"} << true << true << false;
    }
    void update_backup_questions() {
        QFETCH(QString, answers);
        QFETCH(QStringList, titles);
        QFETCH(bool, answered);
        QFETCH(bool, create);
        QFETCH(bool, compress);
        expect(answers_of(answers));
        // An empty optional means the update should not go on; a value says whether to back up
        // first and whether to compress.
        const std::optional<UpdateBackupChoice> choice = ask_update_backup(
            nullptr, QStringLiteral("en"), QStringLiteral("Offline install/update ..."), 30);
        QCOMPARE(choice.has_value(), answered);
        if (choice) {
            QCOMPARE(choice->create_backup, create);
            QCOMPARE(choice->compress_backup, compress);
        }
        QStringList seen_titles;
        for (const Seen& seen : _seen) {
            seen_titles << seen.title;
        }
        QCOMPARE(seen_titles, titles);
        QCOMPARE(_seen.first().text, QStringLiteral("Create a backup before the update?"));
        // The backup question preselects Yes, unlike the privacy and compression questions, which
        // preselect No.
        QCOMPARE(_seen.first().preselected, QMessageBox::Yes);
        QCOMPARE(_seen.first().buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        if (_seen.size() > 1) {
            // The second dialog is the privacy confirmation, carrying the retention passed in.
            QVERIFY(_seen[1].text.contains(QStringLiteral("Current retention: 30 days.")));
        }
        if (_seen.size() > 2) {
            QCOMPARE(_seen[2].text, QStringLiteral("Compress the update backup as ZIP?"));
            QCOMPARE(_seen[2].preselected, QMessageBox::No);
        }
    }

    void restore_questions_data() {
        QTest::addColumn<bool>("choose");
        QTest::addColumn<QString>("answers");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("restore_config");
        // Without a chosen folder no question follows, so the answers are empty.
        QTest::newRow("no folder") << false << QStringLiteral("") << false << false;
        QTest::newRow("not replaced") << true << QStringLiteral("N") << false << false;
        QTest::newRow("question closed") << true << QStringLiteral("x") << false << false;
        // Cancel on the configuration question stops the restore, while No restores the data
        // alone.
        QTest::newRow("configuration cancelled") << true << QStringLiteral("YC") << false << false;
        QTest::newRow("data only") << true << QStringLiteral("YN") << true << false;
        QTest::newRow("with configuration") << true << QStringLiteral("YY") << true << true;
    }
    void restore_questions() {
        QFETCH(bool, choose);
        QFETCH(QString, answers);
        QFETCH(bool, answered);
        QFETCH(bool, restore_config);
        // The chooser picks backup_folder() only in rows that choose one; otherwise it is
        // cancelled.
        expect(answers_of(answers), choose ? backup_folder() : QString());
        // The targets are not touched here; they only have to appear in the confirmation's
        // informative text.
        const RestoreTargets targets{QStringLiteral("/opt/hollowmark/state"),
                                     QStringLiteral("/opt/hollowmark/media")};
        const std::optional<RestoreChoice> choice = ask_restore_backup(
            nullptr, QStringLiteral("en"), _dir.filePath(QStringLiteral("backups")), targets);
        QCOMPARE(choice.has_value(), answered);
        if (choice) {
            // The chosen path comes back with native separators.
            QCOMPARE(choice->backup_path, QDir::toNativeSeparators(backup_folder()));
            QCOMPARE(choice->restore_config, restore_config);
        }
        // One chooser plus one dialog per answer letter, so "YC" means three dialogs.
        QCOMPARE(_seen.size(), 1 + int(answers.size()));
        QVERIFY(_seen.first().folder_chooser);
        QCOMPARE(_seen.first().title, QStringLiteral("Select backup"));
        // The chooser opens in the backup root passed in.
        QCOMPARE(_seen.first().directory, _dir.filePath(QStringLiteral("backups")));
        if (_seen.size() > 1) {
            const Seen& question = _seen[1];
            QCOMPARE(question.title, QStringLiteral("Restore backup"));
            QCOMPARE(
                question.text,
                QStringLiteral("The current system will be restored from the selected backup. Continue?"));
            QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
            QCOMPARE(question.preselected, QMessageBox::No);
            // It names the backup and what it replaces.
            for (const QString& named :
                 {QDir::toNativeSeparators(backup_folder()), targets.state_dir, targets.media_dir}) {
                QVERIFY2(question.informative.contains(named), qPrintable(question.informative));
            }
        }
        if (_seen.size() > 2) {
            QCOMPARE(_seen[2].title, QStringLiteral("Restore configuration"));
            QCOMPARE(_seen[2].text, QStringLiteral("Restore root.env and .env from the backup as well?"));
            QCOMPARE(_seen[2].buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            QCOMPARE(_seen[2].preselected, QMessageBox::No);
        }
    }

    void window_create_backup_data() {
        QTest::addColumn<QString>("answers");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("refused") << QStringLiteral("N") << QStringList{};
        QTest::newRow("cancelled") << QStringLiteral("YC") << QStringList{};
        // The argument of the backup call is the ZIP answer: 1 for ZIP, 0 for a plain folder.
        QTest::newRow("zip") << QStringLiteral("YY") << QStringList{"backup 1"};
        QTest::newRow("folder") << QStringLiteral("YN") << QStringList{"backup 0"};
    }
    // The menu entry asks, runs the backend's backup with the answer, and reports it finished.
    void window_create_backup() {
        QFETCH(QString, answers);
        QFETCH(QStringList, calls);
        make_window();
        // Each backup reports one progress line and success; every other operation also succeeds.
        _backend->answer = [](const QString& operation, const OutputCallback& progress) {
            if (operation.startsWith(QLatin1String("backup"))) {
                progress(QStringLiteral("Sicherung erstellt: /backups/x"));
            }
            return CommandResult::success(QStringLiteral("Sicherung erstellt: /backups/x"));
        };
        expect(answers_of(answers));
        QAction* entry = menu_entry(QStringLiteral("create_backup"));
        QVERIFY(entry && entry->isEnabled());
        // Triggering the entry asks the questions at once; the backup itself runs on a worker,
        // hence the wait below.
        entry->trigger();
        MainWindowProbe probe(*_window);
        TARNIS_TRY_VERIFY(!probe.is_busy() && probe.active_workers().empty());
        QCOMPARE(backup_calls(), calls);
        // 12 days is the retention set in make_window().
        QVERIFY(_seen.first().text.contains(QStringLiteral("Current retention: 12 days.")));
        // A backup that went well shows no dialog after the questions.
        QCOMPARE(_seen.size(), answers.size());
    }

    void window_restore_backup_data() {
        QTest::addColumn<bool>("choose");
        QTest::addColumn<QString>("answers");
        QTest::addColumn<bool>("runs");
        // An empty text means no answers: the cancelled chooser must be the only dialog.
        QTest::newRow("no folder") << false << QStringLiteral("") << false;
        QTest::newRow("not replaced") << true << QStringLiteral("N") << false;
        QTest::newRow("with configuration") << true << QStringLiteral("Y") + QStringLiteral("Y") << true;
    }
    // No privacy confirmation before a restore; a failed restore ends in the error dialog.
    void window_restore_backup() {
        QFETCH(bool, choose);
        QFETCH(QString, answers);
        QFETCH(bool, runs);
        make_window();
        // Only the restore fails, with the text the error dialog must then show; everything else
        // succeeds.
        _backend->answer = [](const QString& operation, const OutputCallback&) {
            return operation.startsWith(QLatin1String("restore_backup"))
                       ? CommandResult::failure(
                             QStringLiteral("Das Datenbankarchiv der Sicherung ist nicht lesbar."))
                       : CommandResult::success();
        };
        // A run that reaches the backend adds "O" for the error dialog that follows the failed
        // restore.
        expect(answers_of(runs ? answers + QStringLiteral("O") : answers),
               choose ? backup_folder() : QString());
        QAction* entry = menu_entry(QStringLiteral("restore_backup"));
        QVERIFY(entry && entry->isEnabled());
        entry->trigger();
        MainWindowProbe probe(*_window);
        TARNIS_TRY_VERIFY(!probe.is_busy() && probe.active_workers().empty());
        if (runs) {
            // The error dialog can come after the worker has ended, so this waits for it to take
            // its answer.
            TARNIS_TRY_VERIFY(_answers.isEmpty());
            QCOMPARE(
                backup_calls(),
                QStringList{
                    QStringLiteral("restore_backup %1 1").arg(QDir::toNativeSeparators(backup_folder()))});
            QVERIFY2(_seen.last().text.contains(
                         QStringLiteral("Das Datenbankarchiv der Sicherung ist nicht lesbar.")),
                     qPrintable(_seen.last().text));
        } else {
            QCOMPARE(backup_calls(), QStringList());
        }
        for (const Seen& seen : _seen) {
            // No dialog of a restore carries the retention text, so no privacy confirmation was
            // asked.
            QVERIFY(!seen.text.contains(QStringLiteral("Current retention")));
        }
    }

    // While an operation runs, the entries say so and ask nothing.
    void window_refuses_while_busy() {
        make_window();
        MainWindowProbe probe(*_window);
        // Marks the window busy as if the stack were starting, without a real operation.
        probe.set_busy(true, QStringLiteral("Start stack"));
        for (const QString& key : {QStringLiteral("create_backup"), QStringLiteral("restore_backup")}) {
            // Each entry must show exactly one "Action running" box, answered with OK; expect()
            // clears _seen between the two entries.
            expect({QMessageBox::Ok});
            if (key == QLatin1String("create_backup")) {
                probe.create_backup();
            } else {
                probe.restore_backup();
            }
            QCOMPARE(_seen.size(), 1);
            QCOMPARE(_seen.first().title, QStringLiteral("Action running"));
        }
        probe.set_busy(false);
        // Neither entry reached the backend.
        QCOMPARE(backup_calls(), QStringList());
    }
};

// Runs the tests with a QApplication, which these dialogs need.
QTEST_MAIN(BackupDialogsTest)
#include "tst_backup_dialogs.moc"
