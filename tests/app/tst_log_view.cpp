// The log view on its own: new lines on top with the reader's place kept, the bound on its lines,
// search with highlights and stepping, the "matching lines only" filter while lines arrive, and the
// search bar that drives it.
#include "app/log_search_bar.h"
#include "app/log_view.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QToolButton>
#include <QtTest>

using namespace tarnis;

namespace {

// "<prefix> <n>" for n in [from, to), oldest first.
QStringList numbered(const QString& prefix, int from, int to) {
    QStringList lines;
    for (int i = from; i < to; ++i) {
        lines << QStringLiteral("%1 %2").arg(prefix).arg(i);
    }
    return lines;
}

// Takes the list by value, so the caller's list is untouched; it turns an oldest-first list into
// the newest-first order that show_lines takes, where the first element ends up as the top line.
QStringList reversed(QStringList lines) {
    std::reverse(lines.begin(), lines.end());
    return lines;
}

// cursorForPosition works in viewport coordinates, so a point just inside the top-left corner
// lands on the block drawn at the top of the visible area, whatever the scroll position.
QString top_line(const LogView& view) {
    return view.cursorForPosition(QPoint(4, 4)).block().text();
}

// One entry per block, top to bottom; an empty document still gives one empty string, because
// split keeps empty parts.
QStringList document_lines(const LogView& view) {
    return view.toPlainText().split(QLatin1Char('\n'));
}

} // namespace

// Each test builds its own view through make_view; the view is dropped in cleanup so no state
// carries from one test function to the next.
class LogViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogView> _view;

    // A shown view holding `count` lines "line 0" (oldest) to "line <count-1>" (newest, on top).
    void make_view(int count) {
        // A second call replaces the earlier view, which the unique_ptr destroys.
        _view = std::make_unique<LogView>();
        _view->resize(640, 320);
        _view->show();
        // Waiting for the window to be exposed gives the view real geometry and scroll bar ranges
        // before any test scrolls or reads the top line.
        QVERIFY(QTest::qWaitForWindowExposed(_view.get()));
        _view->show_lines(reversed(numbered(QStringLiteral("line"), 0, count)));
    }

private Q_SLOTS:
    void cleanup() { _view.reset(); }

    // held is the number of lines already shown and batch the number prepended; in the last row
    // 100 free places meet 500 new lines, so the 400 oldest must drop out.
    void a_reader_who_scrolled_down_keeps_the_same_lines_in_view_data() {
        QTest::addColumn<int>("held");
        QTest::addColumn<int>("batch");
        QTest::newRow("one line") << 1000 << 1;
        QTest::newRow("a batch taller than the view") << 1000 << 300;
        QTest::newRow("a batch that pushes the oldest out") << LogView::MAX_LINES - 100 << 500;
    }

    void a_reader_who_scrolled_down_keeps_the_same_lines_in_view() {
        QFETCH(int, held);
        QFETCH(int, batch);
        make_view(held);
        _view->verticalScrollBar()->setValue(400);
        const QString before = top_line(*_view);
        QCOMPARE(before, QStringLiteral("line %1").arg(held - 1 - 400));

        // prepend_lines takes its batch oldest first: "new 0" lands lowest and "new <batch-1>"
        // becomes the first block.
        _view->prepend_lines(numbered(QStringLiteral("new"), 0, batch));
        QCOMPARE(top_line(*_view), before);
        QCOMPARE(_view->document()->firstBlock().text(), QStringLiteral("new %1").arg(batch - 1));
        // For the third row, (MAX_LINES - 100) + 500 is over the bound, so the count stops at
        // MAX_LINES.
        QCOMPARE(_view->line_count(), std::min(held + batch, LogView::MAX_LINES));
    }

    // A view scrolled to the very top follows new lines instead of holding its place.
    void a_reader_at_the_top_sees_the_newest_line() {
        make_view(1000);
        QCOMPARE(_view->verticalScrollBar()->value(), 0);
        _view->prepend_lines({QStringLiteral("new 0"), QStringLiteral("new 1")});
        QCOMPARE(top_line(*_view), QStringLiteral("new 1"));
        QCOMPARE(_view->verticalScrollBar()->value(), 0);
        // The view's own cursor moved down with the text; it must not pull the view along.
        _view->prepend_lines(numbered(QStringLiteral("more"), 0, 50));
        // After the second prepend the top is the newest of the 50, not "new 1", so the view stays
        // pinned to the top.
        QCOMPARE(top_line(*_view), QStringLiteral("more 49"));
    }

    void a_full_view_drops_its_oldest_lines_at_the_bottom() {
        make_view(LogView::MAX_LINES);
        for (int batch = 0; batch < 3; ++batch) {
            _view->prepend_lines(numbered(QStringLiteral("batch %1 line").arg(batch), 0, 10));
            // Still the newest on top: a full view does not freeze.
            QCOMPARE(top_line(*_view), QStringLiteral("batch %1 line 9").arg(batch));
        }
        QCOMPARE(_view->line_count(), LogView::MAX_LINES);
        QCOMPARE(_view->document()->blockCount(), LogView::MAX_LINES);
        QCOMPARE(_view->document()->lastBlock().text(), QStringLiteral("line 30"));
        // lines_oldest_first runs the other way from the display: its first entry is the bottom
        // line and its last the top line.
        const QStringList oldest_first = _view->lines_oldest_first();
        QCOMPARE(oldest_first.size(), LogView::MAX_LINES);
        QCOMPARE(oldest_first.first(), QStringLiteral("line 30"));
        QCOMPARE(oldest_first.last(), QStringLiteral("batch 2 line 9"));
        // A whole text longer than the bound keeps its first lines (the newest).
        _view->show_lines(reversed(numbered(QStringLiteral("x"), 0, LogView::MAX_LINES + 5)));
        QCOMPARE(_view->document()->blockCount(), LogView::MAX_LINES);
        // show_lines gets "x <MAX_LINES+4>" down to "x 0"; keeping the first MAX_LINES drops "x 0"
        // to "x 4", leaving "x 5" at the bottom.
        QCOMPARE(_view->document()->lastBlock().text(), QStringLiteral("x 5"));
    }

    void search_counts_highlights_and_steps_through_matches() {
        make_view(0);
        // Newest first on screen: "ERROR two" on top, "error one" below, "errors error" at the bottom.
        _view->show_lines({QStringLiteral("ERROR two"), QStringLiteral("ok"), QStringLiteral("error one"),
                           QStringLiteral("errors error")});
        QSignalSpy changed(_view.get(), &LogView::search_changed);
        _view->set_search_text(QStringLiteral("error"));
        // Setting the search text emits search_changed exactly once.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(_view->match_count(), 4);
        QCOMPARE(_view->current_match_number(), 1);
        QCOMPARE(_view->current_match_line(), 0);

        // Every visible match is highlighted, the current one differently.
        const QList<QTextEdit::ExtraSelection> selections = _view->extraSelections();
        QCOMPARE(selections.size(), 4);
        QSet<QRgb> colours;
        for (const auto& selection : selections) {
            QCOMPARE(selection.cursor.selectedText().toLower(), QStringLiteral("error"));
            colours.insert(selection.format.background().color().rgb());
        }
        // Two distinct background colours: one shared by the other matches, one for the current
        // match.
        QCOMPARE(colours.size(), 2);

        // Pairs are (line, column) from the top; the steps go to "error one", the start of "errors
        // error", its second word at column 7, then wrap round to the top line.
        const QList<QPair<int, int>> expected = {{2, 0}, {3, 0}, {3, 7}, {0, 0}};
        for (const auto& [line, column] : expected) {
            _view->find_next();
            QCOMPARE(_view->current_match_line(), line);
            QCOMPARE(_view->current_match_column(), column);
        }
        _view->find_previous();
        QCOMPARE(_view->current_match_number(), 4);
        QCOMPARE(_view->current_match_line(), 3);

        // A search without matches reports number 0 and removes every highlight.
        _view->set_search_text(QStringLiteral("missing"));
        QCOMPARE(_view->match_count(), 0);
        QCOMPARE(_view->current_match_number(), 0);
        QVERIFY(_view->extraSelections().isEmpty());
    }

    void only_visible_matches_are_highlighted_and_stepping_scrolls_to_them() {
        make_view(5000);
        _view->set_search_text(QStringLiteral("line 4"));
        // "line 4", "line 40".."line 49", "line 400".."line 499", "line 4000".."line 4999".
        QCOMPARE(_view->match_count(), 1 + 10 + 100 + 1000);
        // With 1111 matches fewer than 100 selections exist, so highlights are built only for the
        // lines in view.
        QVERIFY(_view->extraSelections().size() < 100);
        // From the top the first match is "line 4999"; step down to "line 4" near the bottom.
        QCOMPARE(_view->current_match_line(), 0);
        // Stepping back from the first match wraps to the last match, at the bottom, and the view
        // must scroll down to it.
        _view->find_previous();
        QCOMPARE(_view->current_match_line(), 4999 - 4);
        QVERIFY(_view->verticalScrollBar()->value() > 4000);
        const QList<QTextEdit::ExtraSelection> selections = _view->extraSelections();
        QVERIFY(std::any_of(selections.cbegin(), selections.cend(), [](const QTextEdit::ExtraSelection& s) {
            return s.cursor.block().text() == QLatin1String("line 4");
        }));
    }

    void the_filter_shows_matching_lines_also_from_batches_that_arrive() {
        make_view(0);
        _view->show_lines(
            {QStringLiteral("api | error b"), QStringLiteral("web | fine"), QStringLiteral("api | Error a")});
        _view->set_search_text(QStringLiteral("error"));
        _view->find_next();
        QCOMPARE(_view->current_match_line(), 2);
        // With the filter on, only the two matching lines stay in the document.
        _view->set_matching_only(true);
        QCOMPARE(document_lines(*_view),
                 QStringList({QStringLiteral("api | error b"), QStringLiteral("api | Error a")}));

        QSignalSpy changed(_view.get(), &LogView::search_changed);
        _view->prepend_lines(
            {QStringLiteral("web | ok"), QStringLiteral("api | ERROR c"), QStringLiteral("web | ok again")});
        // Any number of search_changed signals is accepted here, as long as at least one arrives.
        QVERIFY(changed.count() >= 1);
        QCOMPARE(document_lines(*_view),
                 QStringList({QStringLiteral("api | ERROR c"), QStringLiteral("api | error b"),
                              QStringLiteral("api | Error a")}));
        // Only the new "api | ERROR c" matches among the three prepended lines, giving 3 matches
        // in all.
        QCOMPARE(_view->match_count(), 3);
        // The current match stays on its line, now three lines further down.
        QCOMPARE(_view->current_match_line(), 5);
        QCOMPARE(_view->current_match_number(), 3);
        // A batch without a match changes nothing that is shown.
        _view->prepend_lines({QStringLiteral("web | quiet")});
        // The line is still kept: it shows up on top once the filter is switched off.
        QCOMPARE(_view->document()->blockCount(), 3);

        _view->set_matching_only(false);
        QCOMPARE(document_lines(*_view),
                 QStringList({QStringLiteral("web | quiet"), QStringLiteral("web | ok again"),
                              QStringLiteral("api | ERROR c"), QStringLiteral("web | ok"),
                              QStringLiteral("api | error b"), QStringLiteral("web | fine"),
                              QStringLiteral("api | Error a")}));
        // The oldest line stays at the start of the full list even after filtering.
        QCOMPARE(_view->lines_oldest_first().first(), QStringLiteral("api | Error a"));
        // An empty search shows every line whatever the switch says.
        _view->set_matching_only(true);
        _view->set_search_text(QString());
        QCOMPARE(_view->document()->blockCount(), 7);
    }

    // With three lines shown, setting the search text first checks that a later setPlainText
    // recounts matches.
    void text_set_directly_keeps_the_lines_in_step() {
        make_view(3);
        _view->set_search_text(QStringLiteral("b"));
        _view->setPlainText(QStringLiteral("b2\na\nb1"));
        // The text reads "b2", "a", "b1" from the top, so the oldest-first list is its reverse.
        QCOMPARE(_view->lines_oldest_first(),
                 QStringList({QStringLiteral("b1"), QStringLiteral("a"), QStringLiteral("b2")}));
        // Only "b1" and "b2" contain "b".
        QCOMPARE(_view->match_count(), 2);
        QVERIFY(!_view->shows_placeholder());
        // The placeholder is text in the view but not a log line; the first real output replaces
        // it.
        _view->show_placeholder(QStringLiteral("Start stack running ..."));
        QVERIFY(_view->shows_placeholder());
        _view->prepend_lines({QStringLiteral("first output")});
        QVERIFY(!_view->shows_placeholder());
    }

    // The bar is built for the view with "en" as its language, which decides the English labels
    // checked below.
    void the_search_bar_drives_the_view() {
        make_view(0);
        LogSearchBar bar(_view.get(), QStringLiteral("en"));
        _view->show_lines({QStringLiteral("warn 2"), QStringLiteral("info"), QStringLiteral("warn 1")});
        QCOMPARE(bar.search_field()->placeholderText(), QStringLiteral("Search logs"));
        QCOMPARE(bar.matching_only_box()->text(), QStringLiteral("Matching lines only"));
        // With no search text there is nothing to step to, so the next button starts disabled.
        QVERIFY(!bar.next_button()->isEnabled());

        // Typing into the field passes each change to the view's search text.
        QTest::keyClicks(bar.search_field(), QStringLiteral("warn"));
        QCOMPARE(_view->search_text(), QStringLiteral("warn"));
        // Lines from the top: "warn 2", "info", "warn 1"; the current match starts at the top.
        QCOMPARE(bar.count_label()->text(), QStringLiteral("1 of 2"));
        // Return steps forward and Shift+Return steps back, as the counter shows.
        QTest::keyClick(bar.search_field(), Qt::Key_Return);
        QCOMPARE(bar.count_label()->text(), QStringLiteral("2 of 2"));
        QTest::keyClick(bar.search_field(), Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(bar.count_label()->text(), QStringLiteral("1 of 2"));
        _view->prepend_lines({QStringLiteral("warn 3")});
        // The current match stays on "warn 2"; with "warn 3" above it, it becomes match 2 of 3.
        QCOMPARE(bar.count_label()->text(), QStringLiteral("2 of 3"));

        // The box switches the view's filter: the three "warn" lines stay and "info" is hidden.
        bar.matching_only_box()->setChecked(true);
        QCOMPARE(_view->document()->blockCount(), 3);
        // keyClicks appends, so the search is now "warnx", which matches nothing.
        QTest::keyClicks(bar.search_field(), QStringLiteral("x"));
        QCOMPARE(bar.count_label()->text(), QStringLiteral("No matches"));
        QVERIFY(!bar.next_button()->isEnabled());
        bar.search_field()->clear();
        // Clearing the field empties the counter and the filter shows all four lines again.
        QVERIFY(bar.count_label()->text().isEmpty());
        QCOMPARE(_view->document()->blockCount(), 4);
    }
};

QTEST_MAIN(LogViewTest)
#include "tst_log_view.moc"
