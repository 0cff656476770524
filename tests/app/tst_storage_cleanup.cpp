// The storage line's rendering and refresh, and the Docker clean-ups of the maintenance menu with
// their questions: the warning with what can be freed, the DELETE confirmation, and what runs.

#include "app/main_window.h"
#include "app/storage_line.h"
#include "config/paths.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"
#include "support/test_timing.h"

#include <QAction>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// What docker_disk_usage answers in the tests: 1.5 GB reclaimable in all, the stack's image 10 MB.
const QString DISK_USAGE = QStringLiteral(
    R"j({"Active":"1","Reclaimable":"1.5GB (50%)","Size":"3GB","TotalCount":"2","Type":"Images"})j"
    "\n"
    R"j({"Images":[{"Repository":"ghcr.io/hollowmark/tarnis-api","ID":"sha256:aa","Size":"30MB","UniqueSize":"10MB"}],)j"
    R"("Containers":[],"Volumes":[],"BuildCache":[]})");

// One step of a way through the questions: a message box answered with a button, or the DELETE
// input answered with a text (accepted) or cancelled.
struct Step {
    // The button to press on a message box; rows such as "warning closed" use NoButton for a box
    // left without a choice.
    QMessageBox::StandardButton button = QMessageBox::NoButton;
    // When set, the step expects the input dialog, and answer() fails if a message box comes
    // instead.
    std::optional<QString> typed; // set: the input dialog
    // Only used with typed: when false, the text is entered first and then the dialog is rejected,
    // as in the cancel rows.
    bool accept = true;
};

// A message-box step; typed stays unset, so answer() demands a message box.
Step pressing(QMessageBox::StandardButton button) {
    Step step;
    step.button = button;
    return step;
}

// An input-dialog step; the text is filled in even when the dialog is then rejected.
Step typing(const QString& text, bool accept = true) {
    Step step;
    step.typed = text;
    step.accept = accept;
    return step;
}

} // namespace

// Registers QList<Step> with Qt's meta-type system, so it can serve as a QTest data column and be
// read with QFETCH.
Q_DECLARE_METATYPE(QList<Step>)

class StorageCleanupTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::shared_ptr<ScriptedBackend> _backend;
    std::unique_ptr<MainWindow> _window;
    // Answers every modal dialog through answer(). It is rebuilt in init, so its seen count covers
    // one test only.
    std::unique_ptr<DialogAnswerer> _answerer;
    // Steps still to use, taken from the front; cleanup fails the test if any is left over.
    QList<Step> _steps;
    // The input's label or the message box text of every dialog, in the order the dialogs came.
    QStringList _seen_texts;
    QStringList _seen_titles;
    // For each input dialog: how much wider it is than its title in bold, the room a window
    // manager's title bar needs besides the text.
    QList<int> _input_title_room;

    MainWindowProbe probe() { return MainWindowProbe(*_window); }

    // The backend answers each operation through the given function and ignores output callbacks,
    // and the runtime state file is placed in the test's temporary folder. After building, the
    // window waits for its start-up installation check and all workers to finish. It then forces
    // the installation to ready and refreshes the controls, so that the maintenance entries are
    // enabled.
    void make_window(std::function<CommandResult(const QString&)> answer) {
        _backend = std::make_shared<ScriptedBackend>();
        _backend->answer = [answer](const QString& operation, const OutputCallback&) {
            return answer(operation);
        };
        MainWindow::Options options;
        options.backend_factory = test::backend_factory_of(_backend);
        options.runtime_state_path = _dir.filePath(QStringLiteral("runtime_state.json"));
        _window =
            std::make_unique<MainWindow>(test::with_local_update_server(AppConfig::defaults()), options);
        // A still-running installation check could overwrite the forced ready state, so the wait
        // comes before the assignment.
        TARNIS_TRY_VERIFY(!probe().is_checking_installation_state() &&
                          probe().installation_state() != "checking");
        TARNIS_TRY_VERIFY(probe().active_workers().empty());
        probe().installation_state() = QStringLiteral("ready");
        probe().update_control_state();
    }

    // Pairs each dialog with the next step: an input dialog must meet a typed step, any other
    // dialog a button step, and a dialog with no step left fails the test. The title and text are
    // recorded before these checks, so the failure messages in prune_confirmation can list them.
    void answer(QWidget* dialog) {
        QVERIFY2(!_steps.isEmpty(), "a dialog came that no step expected");
        const Step step = _steps.takeFirst();
        _seen_titles << dialog->windowTitle();
        if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
            _seen_texts << input->labelText();
            QFont bold = input->font();
            bold.setBold(true);
            // The dialog's layout decides its smallest width, whatever the platform shows.
            input->layout()->activate();
            // The room is the dialog's minimum width minus the width of its title in bold. For
            // example, a 420-pixel minimum and a 300-pixel title give 120, which passes the
            // 100-pixel check in prune_confirmation.
            _input_title_room << input->minimumWidth() - QFontMetrics(bold).horizontalAdvance(input->windowTitle());
            QVERIFY2(step.typed.has_value(), "the input came where a message box was expected");
            // The text is set before the dialog is accepted or rejected, so the row that cancels
            // with DELETE typed shows that rejection wins over a correct text.
            input->setTextValue(*step.typed);
            step.accept ? input->accept() : input->reject();
            return;
        }
        _seen_texts << dialog_text(dialog);
        QVERIFY2(
            !step.typed.has_value(),
            qPrintable(QStringLiteral("a message box came instead of the input: ") + dialog_text(dialog)));
        press(dialog, step.button);
    }

    // Finds a maintenance menu action by its key, and returns null when no action carries that
    // key.
    QAction* menu_entry(const QString& key) {
        for (const auto& [action, name] : probe().maintenance_actions()) {
            if (name == key) {
                return action;
            }
        }
        return nullptr;
    }

    // Backend calls filtered down to the three clean-up operations, in call order, so reads such
    // as docker_disk_usage or storage_report do not count.
    QStringList cleanup_calls() const {
        QStringList calls;
        for (const QString& call : _backend->calls()) {
            if (call == QLatin1String("docker_tarnis_prune") ||
                call == QLatin1String("docker_system_prune") || call == QLatin1String("compact_wsl_disk")) {
                calls << call;
            }
        }
        return calls;
    }

    // The default scripted answers: the disk-usage read returns DISK_USAGE, and every other
    // operation succeeds with no output.
    static CommandResult usual(const QString& operation) {
        if (operation == QLatin1String("docker_disk_usage")) {
            return CommandResult::success(DISK_USAGE);
        }
        return CommandResult::success();
    }

private Q_SLOTS:
    // Runs before each test function and row: it clears the recorded dialogs and makes a new
    // answerer bound to this test object.
    void init() {
        _steps.clear();
        _seen_texts.clear();
        _seen_titles.clear();
        _input_title_room.clear();
        _answerer = std::make_unique<DialogAnswerer>([this](QWidget* dialog) { answer(dialog); });
    }
    // The window is destroyed first, then the backend and the answerer; any prepared step never
    // used means an expected dialog did not appear.
    void cleanup() {
        _window.reset();
        _backend.reset();
        _answerer.reset();
        QVERIFY2(_steps.isEmpty(), "a prepared answer was not asked for");
    }

    // Reports are JSON objects of byte counts, and each row gives the English line expected and
    // whether it counts as available.
    void storage_line_data() {
        QTest::addColumn<QString>("report");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("available");
        // Units step by 1024, so 2048 gives 2.0 KB and 3221225472 gives 3.0 GB. Data adds the
        // state, media and MongoDB sizes, 1024 each, for 3.0 KB. Docker adds volumes and images, 1
        // MB each, for 2.0 MB. The deploy folder's single byte does not appear while the root size
        // is known.
        QTest::newRow("all figures")
            << R"j({"hollowmarkRootBytes": 2048, "deployDirBytes": 1, "stateDirBytes": 1024, "mediaDirBytes": 1024,
                  "dockerVolumesBytes": 1048576, "dockerImagesBytes": 1048576, "mongoTotalSizeBytes": 1024,
                  "wslVhdxBytes": 3221225472, "hollowmarkRootFreeBytes": 1099511627776})j"
            << QStringLiteral(
                   "Storage: Tarnis 2.0 KB · Data 3.0 KB · Docker 2.0 MB · MongoDB 1.0 KB · WSL file 3.0 GB "
                   "· free 1.0 TB")
            << true;
        // A MongoDB total of 0 is replaced by the storage size, and that figure alone also makes
        // up Data.
        QTest::newRow("database total 0 takes the storage size")
            << R"({"mongoTotalSizeBytes": 0, "mongoStorageSizeBytes": 2048})"
            << QStringLiteral("Storage: Data 2.0 KB · MongoDB 2.0 KB") << true;
        // Null figures are skipped, but a free space of 0 is still a figure and keeps the line
        // available.
        QTest::newRow("only free space, 0")
            << R"({"hollowmarkRootBytes": null, "dockerVolumesBytes": null, "hollowmarkRootFreeBytes": 0})"
            << QStringLiteral("Storage: free 0 B") << true;
        // With the root size unknown, the deploy folder stands in for Tarnis, and a number given
        // as text is still read: 1536 B shows as 1.5 KB.
        QTest::newRow("root unknown: the deploy folder")
            << R"({"hollowmarkRootBytes": null, "deployDirBytes": "1536"})"
            << QStringLiteral("Storage: Tarnis 1.5 KB") << true;
        // Booleans, negatives, non-numeric text, nulls and a WSL file of 0 all count as unusable,
        // which leaves nothing to show; a free space of 0, in contrast, is kept.
        QTest::newRow("unusable figures")
            << R"j({"hollowmarkRootBytes": true, "deployDirBytes": -4, "stateDirBytes": "x", "wslVhdxBytes": 0,
                  "dockerImagesBytes": null})j"
            << QStringLiteral("Storage: unavailable") << false;
        QTest::newRow("empty") << "{}" << QStringLiteral("Storage: unavailable") << false;
    }
    void storage_line() {
        QFETCH(QString, report);
        QFETCH(QString, expected);
        QFETCH(bool, available);
        const StorageLine line = tarnis::storage_line(parse_storage_info(report), QStringLiteral("en"));
        QCOMPARE(line.text, expected);
        QCOMPARE(line.available, available);
    }

    // The note becomes its own paragraph just before the last paragraph, the question. With a
    // single paragraph it goes after that paragraph, and an empty note leaves the text unchanged.
    void reclaimable_note_goes_before_the_question() {
        QCOMPARE(
            with_reclaimable_note(QStringLiteral("Warning.\n\nMore.\n\nContinue?"), QStringLiteral("Note.")),
            QStringLiteral("Warning.\n\nMore.\n\nNote.\n\nContinue?"));
        QCOMPARE(with_reclaimable_note(QStringLiteral("One paragraph. Continue?"), QStringLiteral("Note.")),
                 QStringLiteral("One paragraph. Continue?\n\nNote."));
        QCOMPARE(with_reclaimable_note(QStringLiteral("A\n\nB"), QString()), QStringLiteral("A\n\nB"));
    }

    // The line follows the report, skips while an operation runs, and shows "unavailable" when the
    // report fails or is no JSON object.
    void storage_line_in_the_window() {
        QString report = QStringLiteral(R"({"hollowmarkRootBytes": 1024, "hollowmarkRootFreeBytes": 0})");
        bool fail = false;
        // The lambda reads report and fail by reference, so later changes to them decide what the
        // next refresh gets.
        make_window([&report, &fail](const QString& operation) {
            if (operation == QLatin1String("storage_report")) {
                return fail ? CommandResult::failure(QStringLiteral("x")) : CommandResult::success(report);
            }
            return CommandResult::success();
        });
        QLabel* label = probe().storage_label();
        probe().refresh_storage();
        // The refresh runs in the background, so the test waits for it to end before reading the
        // label.
        TARNIS_TRY_VERIFY(!probe().is_refreshing_storage());
        QCOMPARE(label->text(), QStringLiteral("Storage: Tarnis 1.0 KB · free 0 B"));

        // The language box relabels the composed line too.
        probe().on_language_changed(probe().language_combo()->findData(QStringLiteral("de")));
        QVERIFY2(
            label->text().startsWith(tr_text(QStringLiteral("de"), QStringLiteral("storage_summary_prefix"))),
            qPrintable(label->text()));
        probe().on_language_changed(probe().language_combo()->findData(QStringLiteral("en")));

        // Counts the reports so far; a refresh while busy must neither start a read nor mark
        // itself as refreshing.
        const qsizetype reports = _backend->calls().count(QStringLiteral("storage_report"));
        probe().set_busy(true);
        probe().refresh_storage();
        QVERIFY(!probe().is_refreshing_storage());
        probe().set_busy(false);
        QCOMPARE(_backend->calls().count(QStringLiteral("storage_report")), reports);

        // A JSON array is not an object, so the line reads unavailable.
        report = QStringLiteral("[1, 2]");
        probe().refresh_storage();
        TARNIS_TRY_VERIFY(!probe().is_refreshing_storage());
        QCOMPARE(label->text(), QStringLiteral("Storage: unavailable"));
        // A failed command also gives unavailable, even though the report text itself would be
        // usable.
        fail = true;
        report = QStringLiteral(R"({"hollowmarkRootBytes": 1024})");
        probe().refresh_storage();
        TARNIS_TRY_VERIFY(!probe().is_refreshing_storage());
        QCOMPARE(label->text(), QStringLiteral("Storage: unavailable"));
    }

    // Each row names the menu entry, the answers in the order the dialogs should come, the
    // clean-up that should run and the text of the last dialog. The flow is a Yes/No warning, then
    // the DELETE input, and a wrong or cancelled input adds a final box saying nothing started.
    void prune_confirmation_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<QString>("runs"); // empty: nothing
        QTest::addColumn<QString>("last_text");
        const Step yes = pressing(QMessageBox::Yes);
        const Step ok = pressing(QMessageBox::Ok);
        const QString not_started = QStringLiteral("Docker cleanup was not started.");
        const QString tarnis_not_started = QStringLiteral("Tarnis Docker cleanup was not started.");
        QTest::newRow("full: DELETE")
            << "prune_docker" << QList<Step>{yes, typing("DELETE")} << "docker_system_prune"
            << "Type DELETE to confirm:";
        // Case and surrounding blanks are ignored when the typed word is checked.
        QTest::newRow("full: delete in lower case with blanks")
            << "prune_docker" << QList<Step>{yes, typing("  delete ")} << "docker_system_prune"
            << "Type DELETE to confirm:";
        // Any extra character makes the word a mismatch, so nothing runs.
        QTest::newRow("full: DELETE!")
            << "prune_docker" << QList<Step>{yes, typing("DELETE!"), ok} << "" << not_started;
        QTest::newRow("full: input cancelled with DELETE typed")
            << "prune_docker" << QList<Step>{yes, typing("DELETE", false), ok} << "" << not_started;
        // Answering No ends the flow at the warning; an empty last_text skips the last-text check.
        QTest::newRow("full: no") << "prune_docker" << QList<Step>{pressing(QMessageBox::No)} << ""
                                  << "";
        // Closing the warning without a button is treated like No.
        QTest::newRow("full: warning closed")
            << "prune_docker" << QList<Step>{pressing(QMessageBox::NoButton)} << ""
            << "";
        QTest::newRow("tarnis: DELETE")
            << "prune_tarnis_docker" << QList<Step>{yes, typing("DELETE")} << "docker_tarnis_prune"
            << "Type DELETE to confirm:";
        QTest::newRow("tarnis: empty")
            << "prune_tarnis_docker" << QList<Step>{yes, typing(""), ok} << "" << tarnis_not_started;
        QTest::newRow("tarnis: no") << "prune_tarnis_docker" << QList<Step>{pressing(QMessageBox::No)} << ""
                                    << "";
    }
    void prune_confirmation() {
        QFETCH(QString, entry);
        QFETCH(QList<Step>, steps);
        QFETCH(QString, runs);
        QFETCH(QString, last_text);
        make_window(usual);
        _steps = steps;
        // The warning only comes once the disk-usage figure is in or the wait has run out, so the
        // test polls until every step is used.
        menu_entry(entry)->trigger();
        TARNIS_TRY_VERIFY2(_steps.isEmpty(),
                           qPrintable(_seen_texts.join(u'|') + _backend->calls().join(u',')));
        // Waits for any started clean-up to finish before the calls are counted.
        TARNIS_TRY_VERIFY(!probe().is_busy());
        QCOMPARE(cleanup_calls(), runs.isEmpty() ? QStringList() : QStringList{runs});
        if (!last_text.isEmpty()) {
            QCOMPARE(_seen_texts.last(), last_text);
        }
        // The whole title fits in the title bar, not "Confir... eanup".
        for (const int room : std::as_const(_input_title_room)) {
            QVERIFY2(room >= 100, qPrintable(QString::number(room)));
        }
        // The warning names what can be freed, before its question.
        const QString warning = _seen_texts.first();
        const bool tarnis = entry == QLatin1String("prune_tarnis_docker");
        // The figures come from DISK_USAGE and are shown in 1024 steps. The full clean-up names
        // Docker's reclaimable 1.5GB, which is 1.4 GB. The Tarnis clean-up names the image's
        // unique 10MB, which is 9.5 MB.
        QVERIFY2(warning.contains(
                     tarnis
                         ? QStringLiteral("The Tarnis containers, images and volumes take up about 9.5 MB.")
                         : QStringLiteral("Docker reports about 1.4 GB as reclaimable.")),
                 qPrintable(warning));
        QVERIFY(warning.endsWith(QStringLiteral("Continue?")));
        QCOMPARE(_seen_titles.first(),
                 tarnis ? QStringLiteral("Clean only Tarnis Docker") : QStringLiteral("Fully clean Docker"));
    }

    // The Tarnis clean-up removes the stack's volumes and images, which the storage line shows as
    // "Docker": its warning names that figure, and Docker's own count only when the line has none.
    // On Linux it says what goes and what stays, without the WSL disk.
    void tarnis_cleanup_names_the_storage_line_figure_data() {
        QTest::addColumn<QString>("report");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("figure");
        // The line's Docker figure is volumes plus images, 3 MB + 2 MB = 5.0 MB, and the warning
        // repeats it.
        QTest::newRow("the line's Docker figure")
            << R"({"dockerVolumesBytes": 3145728, "dockerImagesBytes": 2097152})"
            << "Storage: Docker 5.0 MB"
            << "5.0 MB";
        // A 0 and a null leave no Docker figure in the line, so the warning falls back to the
        // unique size from DISK_USAGE, shown as 9.5 MB.
        QTest::newRow("no Docker figure in the line: Docker's count")
            << R"({"hollowmarkRootBytes": 1024, "dockerVolumesBytes": 0, "dockerImagesBytes": null})"
            << "Storage: Tarnis 1.0 KB"
            << "9.5 MB";
    }
    void tarnis_cleanup_names_the_storage_line_figure() {
        QFETCH(QString, report);
        QFETCH(QString, line);
        QFETCH(QString, figure);
        make_window([report](const QString& operation) {
            return operation == QLatin1String("storage_report") ? CommandResult::success(report)
                                                                : usual(operation);
        });
        // The storage line is refreshed first, so the warning can take its figure from it.
        probe().refresh_storage();
        TARNIS_TRY_VERIFY(!probe().is_refreshing_storage());
        QCOMPARE(probe().storage_label()->text(), line);
        _steps = {pressing(QMessageBox::No)};
        menu_entry(QStringLiteral("prune_tarnis_docker"))->trigger();
        TARNIS_TRY_VERIFY(_steps.isEmpty());
        const QString warning = _seen_texts.first();
        QVERIFY2(warning.contains(QStringLiteral("The Tarnis containers, images and volumes take up about ") +
                                  figure + QLatin1Char('.')),
                 qPrintable(warning));
        QVERIFY(cleanup_calls().isEmpty());
        // The wording is checked word for word only on Linux, where it must mention neither the
        // WSL disk nor Windows.
        if (is_linux()) {
            QVERIFY2(
                warning.startsWith(QStringLiteral(
                    "Warning: This action runs `docker compose down --volumes --remove-orphans --rmi all` "
                    "for the Tarnis-Deploy project on this Linux system.\n\nIt removes the Tarnis "
                    "containers and networks, the Tarnis volumes (the MongoDB database, its key file and "
                    "the remote gateway's data) and the Tarnis images.")),
                qPrintable(warning));
            QVERIFY2(!warning.contains(QStringLiteral("vhdx")) &&
                         !warning.contains(QStringLiteral("Windows")) &&
                         !warning.contains(QStringLiteral("WSL")),
                     qPrintable(warning));
        }
    }

    // A Docker that cannot tell what is reclaimable does not keep the question back.
    void prune_question_without_a_figure() {
        // The disk-usage read fails; the warning must still come, with a sentence saying the
        // amount is unknown.
        make_window([](const QString& operation) {
            return operation == QLatin1String("docker_disk_usage")
                       ? CommandResult::failure(QStringLiteral("down"))
                       : CommandResult::success();
        });
        _steps = {pressing(QMessageBox::No)};
        menu_entry(QStringLiteral("prune_docker"))->trigger();
        TARNIS_TRY_VERIFY(_steps.isEmpty());
        QVERIFY(_seen_texts.first().contains(
            QStringLiteral("How much space this frees could not be determined.")));
        QVERIFY(cleanup_calls().isEmpty());
    }

    // A hanging read: the question comes after the wait, and the late figure asks nothing again.
    void prune_question_when_the_figure_hangs() {
        // The disk-usage read blocks on this semaphore until the test releases it, so the read
        // hangs.
        QSemaphore release;
        make_window([&release](const QString& operation) {
            if (operation == QLatin1String("docker_disk_usage")) {
                release.acquire();
                return CommandResult::success(DISK_USAGE);
            }
            return CommandResult::success();
        });
        _steps = {pressing(QMessageBox::No)};
        menu_entry(QStringLiteral("prune_tarnis_docker"))->trigger();
        // The window waits four seconds for the figure.
        QTRY_VERIFY_WITH_TIMEOUT(_steps.isEmpty(), scaled_ms(4000 + 5000));
        QVERIFY(_seen_texts.first().contains(QStringLiteral("could not be determined")));
        // Releasing lets the blocked read finish, and the test then waits until every worker has
        // ended, so the late figure has come in.
        release.release();
        TARNIS_TRY_VERIFY(probe().active_workers().empty());
        // Exactly one dialog in the whole test: the late figure opened no second question.
        QCOMPARE(_answerer->seen, 1);
    }

    void compaction_confirmation_data() {
        QTest::addColumn<QMessageBox::StandardButton>("button");
        QTest::addColumn<bool>("runs");
        QTest::newRow("yes") << QMessageBox::Yes << true;
        QTest::newRow("no") << QMessageBox::No << false;
        // A box closed without a button runs nothing, just like No.
        QTest::newRow("closed") << QMessageBox::NoButton << false;
    }
    void compaction_confirmation() {
        QFETCH(QMessageBox::StandardButton, button);
        QFETCH(bool, runs);
        make_window(usual);
        _steps = {pressing(button)};
        // The compaction is started directly rather than from the menu, and only Yes lets it run.
        probe().compact_wsl_disk();
        TARNIS_TRY_VERIFY(_steps.isEmpty());
        TARNIS_TRY_VERIFY(!probe().is_busy());
        QCOMPARE(cleanup_calls(), runs ? QStringList{QStringLiteral("compact_wsl_disk")} : QStringList());
        QCOMPARE(_seen_titles.first(), QStringLiteral("Compact WSL disk"));
        QVERIFY(_seen_texts.first().startsWith(QStringLiteral("This action stops Tarnis")));
    }
};

QTEST_MAIN(StorageCleanupTest)
#include "tst_storage_cleanup.moc"
