// The window's live log: full and incremental fetches, the overlap between them, a change of source
// during a fetch, failures and empty sources, the bound on the held lines, the running placeholder,
// search across arriving batches, Compose's terminal controls and column padding, and saving the
// shown lines.
#include "app/log_search_bar.h"
#include "app/log_view.h"
#include "app/main_window.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <deque>
#include <mutex>

using namespace tarnis;
using tarnis::test::DialogAnswerer;
using tarnis::test::ScriptedBackend;

namespace {

// Builds one line per number in the half-open range [from, to), each as the prefix, a space and
// the number: numbered("l", 0, 3) gives "l 0", "l 1", "l 2", and from >= to gives an empty list.
QStringList numbered(const QString& prefix, int from, int to) {
    QStringList lines;
    for (int i = from; i < to; ++i) {
        lines << QStringLiteral("%1 %2").arg(prefix).arg(i);
    }
    return lines;
}

// Takes its list by value and returns it reversed. The view shows the newest line on top, so the
// expected screen text is the chronological lines reversed.
QStringList reversed(QStringList lines) {
    std::reverse(lines.begin(), lines.end());
    return lines;
}

// Formats lines as a log read's output, each line ended by a newline: {"a", "b"} becomes "a\nb\n".
// An empty list gives an empty string, not a lone "\n", so an empty source really reads as no
// output.
QString output(const QStringList& lines) {
    return lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace

// Each test gets a new scripted backend and window from init(). Every backend operation starting
// with "logs " is answered from the _answers queue, and cleanup() waits for all workers before it
// destroys the window.
class LogRefreshTest : public QObject {
    Q_OBJECT

    tarnis::test::ModalWatchdog _watchdog;
    // The window's backend factory hands out this same object, so the tests read its call list to
    // see which log reads the window made.
    std::shared_ptr<ScriptedBackend> _backend;
    std::unique_ptr<MainWindow> _window;
    // Answers of the backend's log reads, in order; a read with no answer left gets empty output.
    std::mutex _lock;
    // The test thread pushes answers while the backend's answer function pops them during a fetch,
    // so both sides take _lock.
    std::deque<CommandResult> _answers;
    // Log reads wait for a release here while `_hold_logs` is set.
    QSemaphore _release;
    // Atomic because the backend's answer function reads it while the test thread sets and clears
    // it.
    std::atomic<bool> _hold_logs{false};

    // Builds a new probe over the current window on each call, so it is only usable between init()
    // and cleanup().
    tarnis::test::MainWindowProbe probe() const { return tarnis::test::MainWindowProbe(*_window); }
    LogView* view() const { return probe().log_view(); }
    // Splitting an empty view gives one empty string, not an empty list.
    QStringList shown() const { return view()->toPlainText().split(QLatin1Char('\n')); }

    void answer(const CommandResult& result) {
        std::lock_guard guard(_lock);
        _answers.push_back(result);
    }
    // Queues the lines as a successful read, formatted by output().
    void answer_lines(const QStringList& lines) { answer(CommandResult::success(output(lines))); }

    // Keeps only the log reads. The window's own reads, such as "storage_report", are left out, so
    // counts and indices here refer to log fetches alone.
    QStringList log_calls() const {
        return _backend->calls().filter(QRegularExpression(QStringLiteral("^logs ")));
    }

    // Runs one fetch to its end; false when none started or it did not end.
    bool load(bool manual) {
        // Counted before the fetch, so the final check proves that this fetch made exactly one new
        // log read.
        const qsizetype calls = log_calls().size();
        probe().refresh_logs(manual);
        // If refresh_logs did not leave a fetch running, for example while the window is busy,
        // this fails at once instead of waiting the full 10 seconds.
        if (!probe().is_refreshing_logs() ||
            !QTest::qWaitFor([&] { return !probe().is_refreshing_logs(); }, 10'000)) {
            return false;
        }
        return log_calls().size() == calls + 1;
    }

    // Changing the combo's index is what starts the window's own handling of a source change. No
    // signal is emitted directly.
    void select_source(const QString& text) {
        const int index = probe().log_source_combo()->findText(text);
        QVERIFY(index >= 0);
        probe().log_source_combo()->setCurrentIndex(index);
    }

private Q_SLOTS:
    void init() {
        _backend = std::make_shared<ScriptedBackend>();
        // Any operation other than a log read succeeds with empty output. A log read may first
        // block on _release and then takes the next queued answer.
        _backend->answer = [this](const QString& operation, const OutputCallback&) {
            if (!operation.startsWith(QLatin1String("logs "))) {
                return CommandResult::success();
            }
            if (_hold_logs) {
                // Blocks before _lock is taken, so a held read never stops the test from queuing
                // further answers.
                _release.acquire();
            }
            std::lock_guard guard(_lock);
            if (_answers.empty()) {
                return CommandResult::success();
            }
            const CommandResult next = _answers.front();
            _answers.pop_front();
            return next;
        };
        // The factory captures its own copy of the shared pointer, so the window gets the same
        // scripted backend the tests inspect.
        auto backend = _backend;
        _window = std::make_unique<MainWindow>(
            test::with_local_update_server(AppConfig::defaults()),
            MainWindow::Options{
                false, [backend](const AppConfig&) { return std::shared_ptr<DockerBackend>(backend); }});
        // The window's own first reads (storage figures, addresses) run right after construction;
        // the tests count the log fetches' workers, so those reads finish first.
        TARNIS_TRY_VERIFY(_backend->calls().contains(QStringLiteral("storage_report")) &&
                          probe().active_workers().empty());
    }
    void cleanup() {
        // Release order matters. Held reads are let go first, up to ten permits, so their workers
        // can end. Only after all workers are gone is the window destroyed.
        _hold_logs = false;
        _release.release(10);
        TARNIS_TRY_VERIFY(probe().active_workers().empty());
        _window.reset();
        _backend.reset();
        _answers.clear();
        // Takes back every permit left unused, so the next test's _release starts at zero and a
        // read it holds really waits.
        _release.acquire(_release.available());
    }

    // In each row, "added" is what the second, incremental fetch adds after the held lines. In "a
    // copy among the last 200", "c" is held, so only "y" and "z", which follow it, are new. With
    // "c q c r" only what follows the last "c" counts. In the 300-line row, the held lines
    // searched are "l 100" to "l 299", so "l 50" matches nothing and both lines are added.
    void an_incremental_fetch_adds_only_new_lines_on_top_data() {
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<QStringList>("second");
        QTest::addColumn<QStringList>("added");
        const QStringList abcde = {"a", "b", "c", "d", "e"};
        QTest::newRow("held lines repeated, then new ones")
            << abcde << QStringList{"c", "d", "e", "f", "g"} << QStringList{"f", "g"};
        QTest::newRow("the whole fetch repeats the end") << abcde << QStringList{"d", "e"} << QStringList{};
        QTest::newRow("a copy among the last 200")
            << abcde << QStringList{"x", "c", "y", "z"} << QStringList{"y", "z"};
        QTest::newRow("only what follows the last copy")
            << abcde << QStringList{"c", "q", "c", "r"} << QStringList{"r"};
        QTest::newRow("no overlap at all") << abcde << QStringList{"p", "q"} << QStringList{"p", "q"};
        QTest::newRow("a copy older than the last 200 is not an overlap")
            << numbered("l", 0, 300) << QStringList{"l 50", "n 1"} << QStringList{"l 50", "n 1"};
        // The search goes from the newest held line back: "q" is found before the older "p".
        QTest::newRow("the newest held line found decides")
            << QStringList{"p", "q", "r"} << QStringList{"x", "q", "y", "p", "w"}
            << QStringList{"y", "p", "w"};
    }

    void an_incremental_fetch_adds_only_new_lines_on_top() {
        QFETCH(QStringList, first);
        QFETCH(QStringList, second);
        QFETCH(QStringList, added);
        answer_lines(first);
        answer_lines(second);
        // Timestamps taken around the first fetch bound the "since" time that the second read must
        // carry.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        QVERIFY(load(false));
        const QDateTime after = QDateTime::currentDateTimeUtc();
        // Both the screen, newest first, and the held lines, oldest first, are checked after the
        // full read.
        QCOMPARE(shown(), reversed(first));
        QCOMPARE(probe().log_lines_chronological(), first);
        QVERIFY(load(false));

        // The first read asks for the last lines, the second for those since a second before the
        // first read began, in UTC and whole seconds.
        const QStringList calls = log_calls();
        // The first read carries an empty time after the trailing space, meaning a read of the
        // last lines.
        QCOMPARE(calls.at(0), QStringLiteral("logs api,ingestion,web,mongo-setup "));
        const QRegularExpressionMatch since =
            QRegularExpression(
                QStringLiteral(
                    "^logs api,ingestion,web,mongo-setup (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)$"))
                .match(calls.at(1));
        QVERIFY2(since.hasMatch(), qPrintable(calls.at(1)));
        const QDateTime since_time = QDateTime::fromString(since.captured(1), Qt::ISODate);
        QCOMPARE(since_time.timeSpec(), Qt::UTC);
        // The time is one second before the first read began, cut to whole seconds. So it can lie
        // up to two seconds before `before`: with before at 12:00:00.700 and the read starting
        // then, it is 11:59:59, which is no earlier than 11:59:58.700. It is never later than
        // after minus one second.
        QVERIFY(since_time >= before.addSecs(-2) && since_time <= after.addSecs(-1));

        QCOMPARE(shown(), reversed(first + added));
        QCOMPARE(probe().log_lines_chronological(), first + added);
    }

    // Compose erases the terminal line before each container line and pads the container names to
    // the widest one; a container that joins widens the padding of the lines fetched again.
    void compose_controls_and_changed_padding_neither_show_nor_repeat() {
        // Reads a fixture file from the compose_logs fixtures folder as UTF-8.
        const auto fixture = [](const char* name) {
            return QString::fromUtf8(tarnis::test::read_bytes(
                QStringLiteral(TARNIS_FIXTURES_DIR "/compose_logs/") + QString::fromLatin1(name)));
        };
        const QString first = fixture("first_fetch.log");
        const QString second = fixture("second_fetch.log");
        // Without erase-line sequences in both fixtures this test would not check that they are
        // taken out.
        QVERIFY(first.contains(QStringLiteral("\x1b[2K")) && second.contains(QStringLiteral("\x1b[2K")));
        answer(CommandResult::success(first));
        answer(CommandResult::success(second));
        QVERIFY(load(false));
        QVERIFY(load(false));
        // Newest first. The three narrowly padded lines come from the first fetch. The second
        // fetch repeats them with wider padding, and they match the held lines by identity, so
        // only the lines after them are added, in their wider padding.
        const QStringList expected = {
            QStringLiteral("web-1                    | GET /de 200"),
            QStringLiteral("tarnis-remote-gateway-1  | started"),
            QStringLiteral("web-1      | GET / 200"),
            QStringLiteral("api-1      | listening on :8080"),
            QStringLiteral("mongodb-1  | {\"msg\":\"Waiting for connections\",\"port\":27017}"),
        };
        QCOMPARE(shown(), expected);
        // Saving writes these lines, oldest first.
        QCOMPARE(view()->lines_oldest_first(), reversed(expected));
    }

    void a_manual_load_replaces_the_view_and_the_held_lines() {
        // "b" is in both answers. After the manual load it appears once, and "a" is gone, which
        // shows the manual load replaced the lines rather than merged them.
        answer_lines({"a", "b"});
        answer_lines({"b", "c"});
        QVERIFY(load(false));
        QVERIFY(load(true));
        // Although lines are held, the manual load's read has no since time, so it is a full read.
        QCOMPARE(log_calls().at(1), QStringLiteral("logs api,ingestion,web,mongo-setup "));
        QCOMPARE(shown(), QStringList({"c", "b"}));
        QCOMPARE(probe().log_lines_chronological(), QStringList({"b", "c"}));
    }

    void the_held_lines_keep_only_the_newest_5000() {
        const QStringList many = numbered("l", 0, 6000);
        // 6000 lines fetched at once. Only the newest 5000, "l 1000" to "l 5999", are kept in the
        // held lines and in the view.
        answer_lines(many);
        QVERIFY(load(false));
        QCOMPARE(probe().log_lines_chronological(), many.mid(1000));
        QCOMPARE(view()->line_count(), 5000);
        // "l 999" was forgotten, so the overlap search does not find it.
        answer_lines({"l 999", "n 1"});
        QVERIFY(load(false));
        // With no overlap found, both fetched lines are added on top of "l 5999". The held lines
        // stay at 5000 by dropping the oldest one.
        QCOMPARE(shown().mid(0, 3), QStringList({"n 1", "l 999", "l 5999"}));
        QCOMPARE(probe().log_lines_chronological().size(), 5000);
        QCOMPARE(probe().log_lines_chronological().last(), QStringLiteral("n 1"));
    }

    void a_source_change_during_a_fetch_discards_the_late_answer() {
        // Collects every text the view shows, to prove that the first source's answer never
        // appeared, not even for a moment.
        QStringList texts;
        // Tied to this test's scope, so that a failing comparison leaves no connection to `texts`.
        QObject scope;
        connect(view(), &QPlainTextEdit::textChanged, &scope, [&] { texts << view()->toPlainText(); });
        _hold_logs = true;
        answer_lines({"old source line"});
        answer_lines({"api line 1", "api line 2"});
        // A manual load shows the placeholder at once, before any answer arrives.
        probe().refresh_logs(true);
        QCOMPARE(view()->toPlainText(), QStringLiteral("Loading logs ..."));
        // Waits until the first read has reached the backend and is blocked there, so the source
        // change below happens mid-fetch.
        TARNIS_TRY_COMPARE(log_calls().size(), 1);
        select_source(QStringLiteral("api"));
        // The change found a fetch running, so it started none of its own.
        QCOMPARE(probe().active_workers().size(), 1u);
        _hold_logs = false;
        // One permit lets the blocked read take the first answer ("old source line"), which must
        // be dropped. _hold_logs is already cleared, so the follow-up read for "api" does not
        // block.
        _release.release();
        TARNIS_TRY_COMPARE(log_calls().size(), 2);
        // The read for the new source asks only for "api" and has no since time.
        QCOMPARE(log_calls().at(1), QStringLiteral("logs api "));
        TARNIS_TRY_COMPARE(shown(), QStringList({"api line 2", "api line 1"}));
        QVERIFY(!probe().is_refreshing_logs());
        QCOMPARE(*probe().log_source_key(), QStringList{QStringLiteral("api")});
        for (const QString& text : std::as_const(texts)) {
            QVERIFY2(!text.contains(QStringLiteral("old source")), qPrintable(text));
        }
    }

    void a_fetch_waits_for_the_running_operation_data() {
        QTest::addColumn<bool>("busy_before");
        QTest::newRow("no fetch while busy") << true;
        QTest::newRow("an answer arriving while busy is dropped") << false;
    }

    void a_fetch_waits_for_the_running_operation() {
        QFETCH(bool, busy_before);
        // Text already in the view stands for a running operation's output, which a log answer
        // must not overwrite.
        view()->show_text(QStringLiteral("operation output"));
        answer_lines({"log line"});
        if (busy_before) {
            // While busy, refresh_logs starts no worker and leaves no fetch running.
            probe().set_busy(true);
            probe().refresh_logs(false);
            QVERIFY(probe().active_workers().empty());
            QVERIFY(!probe().is_refreshing_logs());
        } else {
            _hold_logs = true;
            probe().refresh_logs(false);
            // The fetch starts first and its read is held. The window becomes busy before the
            // answer "log line" comes back, so that answer is dropped.
            probe().set_busy(true);
            _hold_logs = false;
            _release.release();
            TARNIS_TRY_VERIFY(!probe().is_refreshing_logs());
        }
        QCOMPARE(view()->toPlainText(), QStringLiteral("operation output"));
        // Neither path records a log source, because no answer was taken in.
        QVERIFY(!probe().log_source_key().has_value());
        // Clears busy again for whatever runs after this test.
        probe().set_busy(false);
    }

    void failures_and_empty_sources_show_their_text_data() {
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("stdout_text");
        QTest::addColumn<QString>("stderr_text");
        QTest::addColumn<QString>("text");
        // Rows cover: success with empty output, which gives the fixed "No logs available." text;
        // error text shown without its trailing newline, in place of the output; output used when
        // the error text is empty; and a fixed fallback when both are empty.
        QTest::newRow("empty source") << true << ""
                                      << ""
                                      << "No logs available.";
        QTest::newRow("error text") << false << "partial"
                                    << "no such service: x\n"
                                    << "no such service: x";
        QTest::newRow("output when there is no error text") << false << "compose said no"
                                                            << ""
                                                            << "compose said no";
        QTest::newRow("nothing at all") << false << ""
                                        << ""
                                        << "Logs could not be loaded.";
    }

    void failures_and_empty_sources_show_their_text() {
        QFETCH(bool, ok);
        QFETCH(QString, stdout_text);
        QFETCH(QString, stderr_text);
        QFETCH(QString, text);
        answer_lines({"held"});
        QVERIFY(load(false));
        // The result is built from the row: success flag, output, error text, and a code of 0 on
        // success or 1 otherwise.
        answer({ok, stdout_text, stderr_text, ok ? 0 : 1});
        QVERIFY(load(true));
        QCOMPARE(view()->toPlainText(), text);
        QVERIFY(probe().log_lines_chronological().isEmpty());
        // A failure leaves no valid since time. After an empty success it may still be set.
        QVERIFY(!probe().log_since_utc().isValid() || ok);
        QVERIFY(probe().log_source_key().has_value());
        // With nothing held the next incremental read is a full one again.
        answer_lines({"after"});
        QVERIFY(load(false));
        // After a failure the start time is forgotten too, so the read asks for the last lines.
        QCOMPARE(log_calls().last().endsWith(QLatin1Char(' ')), !ok);
        QCOMPARE(view()->toPlainText(), QStringLiteral("after"));
    }

    void load_logs_button_runs_a_full_load() {
        // The button is checked enabled only after the installation state is "ready" and the
        // controls are updated.
        probe().installation_state() = QStringLiteral("ready");
        probe().update_control_state();
        QPushButton* button = probe().main_buttons().value(QStringLiteral("logs_load"));
        QVERIFY(button && button->isEnabled());
        answer_lines({"x"});
        button->click();
        // The click starts the fetch at once, before any answer comes back.
        QVERIFY(probe().is_refreshing_logs());
        TARNIS_TRY_COMPARE(log_calls().size(), 1);
        TARNIS_TRY_COMPARE(view()->toPlainText(), QStringLiteral("x"));
    }

    void the_running_placeholder_is_replaced_once() {
        QSemaphore step;
        // If a comparison fails early, the guard still releases both steps, so the operation's
        // worker can finish and cleanup() can wait for it.
        auto unblock = qScopeGuard([&] { step.release(2); });
        bool done = false;
        probe().run_operation(
            QStringLiteral("Start stack"),
            [&](const OutputCallback& progress) {
                // The first line ends like the placeholder; the next one must not replace it.
                progress(QStringLiteral("Container web running ..."));
                step.acquire();
                progress(QStringLiteral("Container api started"));
                step.acquire();
                return CommandResult::success();
            },
            false, false, [&](const CommandResult&) { done = true; });
        TARNIS_TRY_COMPARE(view()->toPlainText(), QStringLiteral("Container web running ..."));
        step.release();
        TARNIS_TRY_COMPARE(view()->toPlainText(),
                           QStringLiteral("Container api started\nContainer web running ..."));
        step.release();
        TARNIS_TRY_VERIFY(done);
    }

    void search_filters_across_a_batch_that_arrives() {
        // Highlights cover the visible lines, so the view needs a size.
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        answer_lines({"api | error one", "web | fine", "api | started"});
        QVERIFY(load(false));
        LogSearchBar* bar = probe().log_search_bar();
        // The search ignores case: "ERROR" finds "error one".
        bar->search_field()->setText(QStringLiteral("ERROR"));
        bar->matching_only_box()->setChecked(true);
        QCOMPARE(shown(), QStringList({"api | error one"}));
        QCOMPARE(bar->count_label()->text(), QStringLiteral("1 of 1"));

        // "api | started" overlaps the held lines, so only the two lines after it are added. The
        // filter is applied to them as they arrive.
        answer_lines({"api | started", "web | error two", "web | fine again"});
        QVERIFY(load(false));
        QCOMPARE(shown(), QStringList({"web | error two", "api | error one"}));
        QCOMPARE(bar->count_label()->text(), QStringLiteral("2 of 2"));
        // One highlight for each matching visible line.
        QCOMPARE(view()->extraSelections().size(), 2);

        bar->matching_only_box()->setChecked(false);
        // Turning the filter off shows all five lines, newest first.
        QCOMPARE(shown(), QStringList({"web | fine again", "web | error two", "api | started", "web | fine",
                                       "api | error one"}));
    }

    void save_writes_the_lines_oldest_first() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("saved.log"));
        // "ä" checks that the file is written as UTF-8.
        answer_lines({"first ä", "second", "third"});
        QVERIFY(load(false));
        answer_lines({"fourth"});
        QVERIFY(load(false));
        // A filter hides lines on screen, not in the file.
        probe().log_search_bar()->search_field()->setText(QStringLiteral("second"));
        probe().log_search_bar()->matching_only_box()->setChecked(true);

        QString chosen_title;
        // Answers the modal save dialog when it opens: it checks the dialog is in save mode, picks
        // the path and accepts.
        DialogAnswerer answerer([&](QWidget* dialog) {
            auto* chooser = qobject_cast<QFileDialog*>(dialog);
            QVERIFY(chooser);
            chosen_title = chooser->windowTitle();
            QCOMPARE(chooser->acceptMode(), QFileDialog::AcceptSave);
            chooser->selectFile(path);
            static_cast<QDialog*>(chooser)->accept();
        });
        probe().log_search_bar()->save_button()->click();
        QCOMPARE(answerer.seen, 1);
        QCOMPARE(chosen_title, QStringLiteral("Save logs"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // All four lines are saved, oldest first, each ended by a newline, even though the filter
        // shows only one of them.
        QCOMPARE(file.readAll(), QStringLiteral("first ä\nsecond\nthird\nfourth\n").toUtf8());
        QCOMPARE(probe().status_label()->text(), QStringLiteral("Logs saved: ") + path);
        // Hidden entries are listed too, so this also shows that no leftover temporary file
        // remains next to the saved one.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("saved.log")});
    }

    void a_failed_save_says_so_and_keeps_what_was_there() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A folder where the file should go: the rename onto it fails.
        const QString path = dir.filePath(QStringLiteral("taken.log"));
        // The subfolder keeps "taken.log" a non-empty folder.
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        answer_lines({"line"});
        QVERIFY(load(false));
        QString message;
        // Two dialogs come in turn: first the file chooser, then the message box reporting the
        // failure, whose text is kept for the check.
        DialogAnswerer answerer([&](QWidget* dialog) {
            if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
                chooser->selectFile(path);
                QCOMPARE(chooser->selectedFiles(), QStringList{path});
                static_cast<QDialog*>(chooser)->done(QDialog::Accepted);
                return;
            }
            message = tarnis::test::dialog_text(dialog);
            tarnis::test::press(dialog, QMessageBox::Ok);
        });
        probe().log_search_bar()->save_button()->click();
        QCOMPARE(answerer.seen, 2);
        QVERIFY2(message.startsWith(QStringLiteral("The logs could not be saved.")), qPrintable(message));
        // The folder at the target path and its contents are left as they were.
        QVERIFY(QFileInfo(path + QStringLiteral("/inside")).isDir());
        // Nothing but the folder is in the directory, so the failed save left no other file
        // behind.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("taken.log")});
    }
};

QTEST_MAIN(LogRefreshTest)
#include "tst_log_refresh.moc"
