/*
 * Keeps LogView's line store, search and filter on top of QPlainTextEdit. Each line has a serial,
 * and newer lines have larger serials, so matches and filtered rows point at lines by serial and
 * stay valid when lines are prepended. _block_of maps a serial to a document block: by arithmetic
 * when unfiltered, by binary search in _shown_serials when filtering. Whole replacements go
 * through _replace_all and _render, which rebuild the document. prepend_lines instead edits the
 * top of the document, extends the match list in place and trims to MAX_LINES. _editing marks the
 * spans in which the list and the document disagree.
 */
#include "app/log_view.h"

#include "app/log_text.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>

namespace tarnis {

namespace {

// Empty text gives no lines, not the single empty line that split would return.
QStringList split_text(const QString& text) {
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// Joins the first `count` lines with line feeds and adds no trailing one. The size is summed
// first, with one extra character per line for the separator, so the result is allocated once.
QString join_lines(const std::deque<QString>& lines, qsizetype count) {
    qsizetype size = 0;
    for (qsizetype i = 0; i < count; ++i) {
        size += lines[i].size() + 1;
    }
    QString text;
    text.reserve(size);
    for (qsizetype i = 0; i < count; ++i) {
        if (i > 0) {
            text += QLatin1Char('\n');
        }
        text += lines[i];
    }
    return text;
}

} // namespace

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    // Nothing here is ever undone, and an undo stack would keep every removed line alive.
    document()->setUndoRedoEnabled(false);
    // Scrolling changes which matches are visible, so the highlights are recomputed.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &LogView::_update_highlights);
    // Code that sets the document's text directly still leaves the line list in step.
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        // _render and prepend_lines set _editing around their own edits, so only outside edits
        // reach the resync.
        if (!_editing) {
            _sync_from_document();
        }
    });
}

void LogView::show_text(const QString& text) {
    const QStringList lines = split_text(text);
    show_lines(lines);
}

// The input is newest first, so taking the first MAX_LINES keeps the newest lines; each one is
// stripped of terminal controls.
void LogView::show_lines(const QStringList& newest_first) {
    const qsizetype count = std::min<qsizetype>(newest_first.size(), MAX_LINES);
    std::deque<QString> lines;
    std::transform(newest_first.cbegin(), newest_first.cbegin() + count, std::back_inserter(lines),
                   strip_terminal_controls);
    _replace_all(std::move(lines));
}

// The flag is set after show_text because _replace_all clears it.
void LogView::show_placeholder(const QString& text) {
    show_text(text);
    _shows_placeholder = true;
}

// _lines is newest first, so copying it in reverse gives oldest first.
QStringList LogView::lines_oldest_first() const {
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(_lines.size()));
    std::copy(_lines.crbegin(), _lines.crend(), std::back_inserter(lines));
    return lines;
}

// Adding size + 1 to the serial puts every new serial above every old one. For example, 5 old
// lines with serials 4 to 0, replaced by 3 new lines, get newest serial 8 and serials 8, 7 and 6.
void LogView::_replace_all(std::deque<QString> newest_first) {
    _lines = std::move(newest_first);
    // Fresh serials, so that nothing computed for the old lines can match the new ones.
    _newest_serial += static_cast<std::int64_t>(_lines.size()) + 1;
    _shows_placeholder = false;
    _find_matches();
    // The current match is reset before rendering, so no stale index is highlighted.
    _current = -1;
    _render();
    Q_EMIT search_changed();
}

// Takes the lines back from the document after an outside edit. The matches are found again, the
// current match is dropped, and the shown serials of the old lines are discarded.
void LogView::_sync_from_document() {
    const QStringList lines = split_text(toPlainText());
    _lines.assign(lines.cbegin(), lines.cend());
    _newest_serial += static_cast<std::int64_t>(_lines.size()) + 1;
    _shows_placeholder = false;
    _find_matches();
    _current = -1;
    _shown_serials.clear();
    if (_filtering()) {
        // The document is being replaced right now; filter it once that has finished.
        QTimer::singleShot(0, this, &LogView::_render);
    } else {
        // Unfiltered, the document already shows exactly _lines, so only the highlights need
        // redoing.
        _update_highlights();
    }
    Q_EMIT search_changed();
}

void LogView::_render() {
    // The shown serials are collected again in the loop below, and they are filled only while
    // filtering.
    _shown_serials.clear();
    QString text;
    if (_filtering()) {
        std::deque<QString> shown;
        for (std::size_t i = 0; i < _lines.size(); ++i) {
            if (_line_matches(_lines[i])) {
                shown.push_back(_lines[i]);
                _shown_serials.push_back(_serial_at(static_cast<int>(i)));
            }
        }
        text = join_lines(shown, static_cast<qsizetype>(shown.size()));
    } else {
        text = join_lines(_lines, static_cast<qsizetype>(_lines.size()));
    }
    // _editing keeps textChanged from resyncing from the document that was just built.
    _editing = true;
    setPlainText(text);
    _editing = false;
    _update_highlights();
}

// Each given line is pushed to the front with the next serial, so the last given line becomes
// index 0, the newest. Its matches go ahead of the older ones, which keeps the match list in
// top-to-bottom order.
void LogView::prepend_lines(const QStringList& raw_oldest_first) {
    QStringList oldest_first;
    oldest_first.reserve(raw_oldest_first.size());
    std::transform(raw_oldest_first.cbegin(), raw_oldest_first.cend(), std::back_inserter(oldest_first),
                   strip_terminal_controls);
    // Nothing to put on top when the joined text would be empty.
    if (oldest_first.isEmpty() || (oldest_first.size() == 1 && oldest_first.constFirst().isEmpty())) {
        return;
    }
    const bool filtering = _filtering();
    // was_empty decides whether a line feed joins the inserted text to the old first line. When
    // filtering, only the shown lines count.
    const bool was_empty = filtering ? _shown_serials.empty() : _lines.empty();
    // The lines and the document differ until both are done; scrolling meanwhile must not
    // highlight from one with positions of the other.
    _editing = true;
    std::deque<Match> new_matches;
    std::deque<QString> shown; // newest first
    for (const QString& line : oldest_first) {
        _lines.push_front(line);
        ++_newest_serial;
        // Without a search, every line is shown and no match exists.
        if (_search.isEmpty()) {
            shown.push_front(line);
            continue;
        }
        std::deque<Match> in_line;
        _append_matches(_newest_serial, line, in_line);
        // in_line is in column order. Pushing it to the front in reverse keeps this line's matches
        // left to right, ahead of the lines given before it. For example, lines L1 with matches a,
        // b and then L2 with c, d give the order c, d, a, b.
        for (auto it = in_line.rbegin(); it != in_line.rend(); ++it) {
            new_matches.push_front(*it);
        }
        if (!filtering || !in_line.empty()) {
            shown.push_front(line);
            if (filtering) {
                _shown_serials.push_front(_newest_serial);
            }
        }
    }
    _shows_placeholder = false;
    if (!new_matches.empty()) {
        _matches.insert(_matches.begin(), new_matches.cbegin(), new_matches.cend());
        // The new matches sit before the current one, so its index moves by their count to stay on
        // the same match: current 2 with 3 new matches becomes 5.
        if (_current >= 0) {
            _current += static_cast<int>(new_matches.size());
        }
    }

    if (!shown.empty()) {
        QScrollBar* bar = verticalScrollBar();
        // The position and range are read before inserting, because the range grows by the height
        // of the new text.
        const int value = bar->value();
        const int maximum = bar->maximum();
        const bool at_top = value == bar->minimum();
        QString text = join_lines(shown, static_cast<qsizetype>(shown.size()));
        if (!was_empty) {
            text += QLatin1Char('\n');
        }
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::Start);
        cursor.insertText(text);
        // A reader at the top sees the newest line. Otherwise the value moves by the growth of the
        // range: value 100 with a maximum rising from 500 to 530 becomes 130, so the same lines
        // stay in view.
        if (at_top) {
            bar->setValue(bar->minimum());
        } else {
            bar->setValue(value + (bar->maximum() - maximum));
        }
    }
    // Trimming runs while _editing is still set, because it also edits the document.
    _trim();
    _editing = false;
    _update_highlights();
    // With no search, neither the matches nor the count can have changed, so no signal is sent.
    if (!_search.isEmpty()) {
        Q_EMIT search_changed();
    }
}

void LogView::_trim() {
    if (_lines.size() <= static_cast<std::size_t>(MAX_LINES)) {
        return;
    }
    _lines.resize(MAX_LINES);
    // The oldest kept line is at index MAX_LINES - 1. The matches and shown serials are ordered
    // newest first, so anything older sits at the back and is popped.
    const std::int64_t oldest = _serial_at(MAX_LINES - 1);
    while (!_matches.empty() && _matches.back().serial < oldest) {
        _matches.pop_back();
    }
    // If the current match was among those dropped, its index now lies past the end, so there is
    // no current match.
    if (_current >= static_cast<int>(_matches.size())) {
        _current = -1;
    }
    while (!_shown_serials.empty() && _shown_serials.back() < oldest) {
        _shown_serials.pop_back();
    }
    // The document holds either all the kept lines or only the filtered ones, and it always has at
    // least one block, hence the max with 1.
    const int keep = _filtering() ? static_cast<int>(_shown_serials.size()) : MAX_LINES;
    if (document()->blockCount() <= std::max(keep, 1)) {
        return;
    }
    if (keep == 0) {
        // Filtering with nothing shown leaves no line to cut after, so the whole text is cleared.
        setPlainText(QString());
    } else {
        // From the end of the last kept line to the end: the line feed before the first dropped
        // line goes too, so no empty line is left at the bottom.
        QTextCursor cursor(document()->findBlockByNumber(keep - 1));
        cursor.movePosition(QTextCursor::EndOfBlock);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
}

bool LogView::_line_matches(const QString& line) const {
    return line.contains(_search, Qt::CaseInsensitive);
}

// Finds each case-insensitive occurrence from left to right. Stepping by the search length means
// matches never overlap: "aa" in "aaaa" gives columns 0 and 2. The step of at least 1 always
// advances the search.
void LogView::_append_matches(std::int64_t serial, const QString& line, std::deque<Match>& into) const {
    qsizetype from = 0;
    while ((from = line.indexOf(_search, from, Qt::CaseInsensitive)) >= 0) {
        into.push_back({serial, static_cast<int>(from)});
        from += std::max<qsizetype>(_search.size(), 1);
    }
}

void LogView::_find_matches() {
    _matches.clear();
    if (_search.isEmpty()) {
        return;
    }
    for (std::size_t i = 0; i < _lines.size(); ++i) {
        _append_matches(_serial_at(static_cast<int>(i)), _lines[i], _matches);
    }
}

// Unfiltered, the block number is the newest serial minus the serial: newest 8 and serial 6 give
// block 2. Anything outside the lines gives -1.
int LogView::_block_of(std::int64_t serial) const {
    if (!_filtering()) {
        const std::int64_t index = _newest_serial - serial;
        return index >= 0 && index < static_cast<std::int64_t>(_lines.size()) ? static_cast<int>(index) : -1;
    }
    // Newest first: the serials fall from front to back.
    const auto it =
        std::lower_bound(_shown_serials.cbegin(), _shown_serials.cend(), serial, std::greater<>());
    // std::greater makes lower_bound return the first serial not above the one sought in this
    // falling sequence; any other value there means the filter hides the line.
    return it != _shown_serials.cend() && *it == serial ? static_cast<int>(it - _shown_serials.cbegin()) : -1;
}

void LogView::set_search_text(const QString& text) {
    // Setting the same text again keeps the current match and skips any redraw.
    if (text == _search) {
        return;
    }
    const bool was_filtering = _filtering();
    // The first match at or below the top line stays in view when the search starts or changes.
    const int top_block = firstVisibleBlock().blockNumber();
    // The top line is read only when unfiltered, because filtered block numbers do not index
    // _lines. Otherwise top_serial starts at the newest line.
    std::int64_t top_serial = _newest_serial;
    if (!was_filtering && top_block >= 0 && top_block < static_cast<int>(_lines.size())) {
        top_serial = _serial_at(top_block);
    }
    _search = text;
    _find_matches();
    _current = -1;
    // Entering, leaving or changing a filter rebuilds the document, so the first match from the
    // newest line is taken.
    if (was_filtering || _filtering()) {
        _render();
        top_serial = _newest_serial;
    }
    // Picks the first match on or below the top line, or wraps to the first match. For example,
    // top serial 50 with match serials 80, 60, 40 gives index 2.
    if (!_matches.empty()) {
        const auto it = std::find_if(_matches.cbegin(), _matches.cend(),
                                     [&](const Match& match) { return match.serial <= top_serial; });
        _current = it == _matches.cend() ? 0 : static_cast<int>(it - _matches.cbegin());
    }
    _select_current(true);
    Q_EMIT search_changed();
}

void LogView::set_matching_only(bool on) {
    // The document is re-rendered only when the effective filter changes; with an empty search the
    // switch changes nothing on screen.
    if (on == _matching_only) {
        return;
    }
    const bool was_filtering = _filtering();
    _matching_only = on;
    if (was_filtering != _filtering()) {
        _render();
        _select_current(true);
    }
}

void LogView::find_next() {
    if (_matches.empty()) {
        return;
    }
    // Wraps from the last match to the first; with no current match (-1) it goes to 0.
    _current = (_current + 1) % static_cast<int>(_matches.size());
    _select_current(true);
    Q_EMIT search_changed();
}

void LogView::find_previous() {
    if (_matches.empty()) {
        return;
    }
    const int count = static_cast<int>(_matches.size());
    // From no current match, or from the first, it wraps to the last.
    _current = _current <= 0 ? count - 1 : _current - 1;
    _select_current(true);
    Q_EMIT search_changed();
}

int LogView::current_match_number() const {
    return _current >= 0 ? _current + 1 : 0;
}

// The line counts from the newest entry of _lines, not from the document block, so it does not
// depend on the filter.
int LogView::current_match_line() const {
    return _current >= 0 ? static_cast<int>(_newest_serial - _matches[_current].serial) : -1;
}

int LogView::current_match_column() const {
    return _current >= 0 ? _matches[_current].column : -1;
}

void LogView::_select_current(bool scroll) {
    if (scroll && _current >= 0) {
        const Match& match = _matches[_current];
        const int block_number = _block_of(match.serial);
        // A serial the filter hides gives block -1, whose block is invalid, so no scrolling
        // happens.
        const QTextBlock block = document()->findBlockByNumber(block_number);
        if (block.isValid()) {
            // Moving the (invisible) cursor to the match scrolls it into view in both directions.
            QTextCursor cursor(block);
            // The cursor goes to the match's end first and then to its start, so a match far right
            // in an unwrapped line is scrolled fully into view.
            cursor.setPosition(block.position() + match.column + static_cast<int>(_search.size()));
            setTextCursor(cursor);
            cursor.setPosition(block.position() + match.column);
            setTextCursor(cursor);
        }
    }
    _update_highlights();
}

void LogView::resizeEvent(QResizeEvent* event) {
    // A new size changes which lines are visible, so the highlights are recomputed.
    QPlainTextEdit::resizeEvent(event);
    _update_highlights();
}

// Only the visible matches are highlighted: a highlight per match over the whole view would keep
// thousands of cursors that every insertion has to move.
void LogView::_update_highlights() {
    // The editing code calls this again once the lines and the document agree.
    if (_editing) {
        return;
    }
    if (_matches.empty()) {
        if (!extraSelections().isEmpty()) {
            setExtraSelections({});
        }
        return;
    }
    // Walks from the first visible block to the last block whose top is still inside the viewport.
    QTextBlock block = firstVisibleBlock();
    const int first = block.blockNumber();
    const int height = viewport()->height();
    const QPointF offset = contentOffset();
    int last = first;
    for (QTextBlock next = block; next.isValid(); next = next.next()) {
        if (blockBoundingGeometry(next).translated(offset).top() > height) {
            break;
        }
        last = next.blockNumber();
    }
    QList<QTextEdit::ExtraSelection> selections;
    const int shown =
        _filtering() ? static_cast<int>(_shown_serials.size()) : static_cast<int>(_lines.size());
    // Blocks beyond the shown lines, such as a placeholder's, get no highlight.
    if (first >= 0 && first < shown) {
        const int bottom = std::min(last, shown - 1);
        const std::int64_t top_serial = _filtering() ? _shown_serials[first] : _serial_at(first);
        const std::int64_t bottom_serial = _filtering() ? _shown_serials[bottom] : _serial_at(bottom);
        QTextCharFormat match_format;
        match_format.setBackground(QColor(QStringLiteral("#fde047")));
        match_format.setForeground(QColor(QStringLiteral("#111827")));
        QTextCharFormat current_format = match_format;
        current_format.setBackground(QColor(QStringLiteral("#f97316")));
        // Matches run from larger to smaller serials. This finds the first match at or below the
        // top line's serial, and the loop stops past the bottom line's serial.
        auto it =
            std::lower_bound(_matches.cbegin(), _matches.cend(), top_serial,
                             [](const Match& match, std::int64_t serial) { return match.serial > serial; });
        for (; it != _matches.cend() && it->serial >= bottom_serial; ++it) {
            const QTextBlock line = document()->findBlockByNumber(_block_of(it->serial));
            // A match that would run past the end of its line is skipped.
            if (!line.isValid() || it->column + _search.size() > line.length()) {
                continue;
            }
            QTextEdit::ExtraSelection selection;
            selection.cursor = QTextCursor(line);
            selection.cursor.setPosition(line.position() + it->column);
            selection.cursor.setPosition(line.position() + it->column + static_cast<int>(_search.size()),
                                         QTextCursor::KeepAnchor);
            // The current match gets the orange format; every other visible match gets yellow.
            const bool current = _current >= 0 && it == _matches.cbegin() + _current;
            selection.format = current ? current_format : match_format;
            selections << selection;
        }
    }
    setExtraSelections(selections);
}

} // namespace tarnis
