#pragma once

#include <QPlainTextEdit>
#include <QStringList>

#include <cstdint>
#include <deque>

namespace tarnis {

// The window's log view: lines newest first, without wrapping, read-only. It keeps its own list of
// the lines it shows, so that search, the "matching lines only" filter and saving work on lines and
// never read the document back. Every line comes in through show_lines or prepend_lines, which
// take terminal control sequences out, so neither the screen nor a saved log carries them. New
// lines go on top through the document's cursor API; the view holds at most `MAX_LINES` and drops
// the oldest at the bottom.
class LogView : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int MAX_LINES = 20'000;

    explicit LogView(QWidget* parent = nullptr);

    // Replaces the whole view with `text`, its lines in the given order.
    void show_text(const QString& text);
    // Replaces the whole view with lines given newest first.
    void show_lines(const QStringList& newest_first);
    // Replaces the whole view with the running placeholder of an operation; the flag stays set
    // until the view changes again, so no caller has to read the text back to recognise it.
    void show_placeholder(const QString& text);
    bool shows_placeholder() const { return _shows_placeholder; }

    // Puts lines given oldest first on top, newest first. A reader at the top sees the newest line;
    // a reader who scrolled down keeps the same lines in view.
    void prepend_lines(const QStringList& raw_oldest_first);

    bool is_empty() const { return _lines.empty(); }
    int line_count() const { return static_cast<int>(_lines.size()); }
    // Every line the view holds, whatever the filter shows, oldest first.
    QStringList lines_oldest_first() const;

    // Search: case-insensitive, plain text; matches are highlighted where they are visible and
    // stepped through from top to bottom. An empty text ends the search.
    void set_search_text(const QString& text);
    QString search_text() const { return _search; }
    void set_matching_only(bool on);
    bool matching_only() const { return _matching_only; }
    void find_next();
    void find_previous();
    int match_count() const { return static_cast<int>(_matches.size()); }
    // The current match's place among all matches, from 1; 0 without a current match.
    int current_match_number() const;
    // Line and column of the current match in the view's lines (0 is the newest line).
    int current_match_line() const;
    int current_match_column() const;

Q_SIGNALS:
    // The matches or the current match changed.
    void search_changed();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Match {
        std::int64_t serial; // the line's serial; newer lines have larger ones
        int column;
    };

    void _replace_all(std::deque<QString> newest_first);
    // Rebuilds the document from the lines (all or the matching ones) and the match list.
    void _render();
    void _find_matches();
    void _append_matches(std::int64_t serial, const QString& line, std::deque<Match>& into) const;
    bool _line_matches(const QString& line) const;
    bool _filtering() const { return _matching_only && !_search.isEmpty(); }
    // The document block that shows the line with this serial, or -1 when the filter hides it.
    int _block_of(std::int64_t serial) const;
    std::int64_t _serial_at(int line_index) const { return _newest_serial - line_index; }
    // Drops the oldest lines beyond the bound from the lines, matches and document; runs inside a
    // change of both (`_editing` set).
    void _trim();
    void _select_current(bool scroll);
    void _update_highlights();
    void _sync_from_document();

    // Newest first; _lines[i] has the serial _newest_serial - i.
    std::deque<QString> _lines;
    std::int64_t _newest_serial = -1;
    // The serials of the lines the filter shows, newest first (only while filtering).
    std::deque<std::int64_t> _shown_serials;
    std::deque<Match> _matches; // top to bottom
    int _current = -1;          // index into _matches
    QString _search;
    bool _matching_only = false;
    bool _shows_placeholder = false;
    bool _editing = false;
};

} // namespace tarnis
