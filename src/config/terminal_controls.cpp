#include "config/terminal_controls.h"

#include <algorithm>

namespace tarnis {

namespace {

constexpr char16_t ESC = 0x1b;
constexpr char16_t BEL = 0x07;
constexpr char16_t C1_CSI = 0x9b;
constexpr char16_t C1_ST = 0x9c;

bool in_range(char16_t c, char16_t low, char16_t high) {
    return c >= low && c <= high;
}

// C0 controls but the tab and the line feed (an entry of the view may hold a message of several
// lines), DEL and the C1 controls.
bool is_control(char16_t c) {
    return (c < 0x20 && c != u'\t' && c != u'\n') || in_range(c, 0x7f, 0x9f);
}

// After "ESC [" (or the one-character CSI): parameter bytes, intermediate bytes, one final byte.
// A sequence cut short ends where its bytes end, so the text after it stays.
qsizetype skip_csi(const QString& line, qsizetype i) {
    const qsizetype size = line.size();
    while (i < size && in_range(line.at(i).unicode(), 0x30, 0x3f)) {
        ++i;
    }
    while (i < size && in_range(line.at(i).unicode(), 0x20, 0x2f)) {
        ++i;
    }
    if (i < size && in_range(line.at(i).unicode(), 0x40, 0x7e)) {
        ++i;
    }
    return i;
}

// After the start of an OSC, DCS, SOS, PM or APC string: up to and with its end (BEL, "ESC \" or
// the one-character ST), or to the end of the line (the line feed stays).
qsizetype skip_control_string(const QString& line, qsizetype i) {
    const qsizetype size = line.size();
    for (; i < size; ++i) {
        const char16_t c = line.at(i).unicode();
        if (c == BEL || c == C1_ST) {
            return i + 1;
        }
        if (c == u'\n') {
            return i; // the next line is not the string's
        }
        if (c == ESC && i + 1 < size && line.at(i + 1) == u'\\') {
            return i + 2;
        }
    }
    return size;
}

bool starts_control_string(char16_t c) {
    // OSC, DCS, SOS, PM and APC after ESC, and as C1 controls.
    return c == u']' || c == u'P' || c == u'X' || c == u'^' || c == u'_';
}

bool is_c1_control_string(char16_t c) {
    return c == 0x9d || c == 0x90 || c == 0x98 || c == 0x9e || c == 0x9f;
}

// The index after the control that starts at `i`.
qsizetype skip_control(const QString& line, qsizetype i) {
    const qsizetype size = line.size();
    const char16_t c = line.at(i).unicode();
    if (c == C1_CSI) {
        return skip_csi(line, i + 1);
    }
    if (is_c1_control_string(c)) {
        return skip_control_string(line, i + 1);
    }
    if (c != ESC || i + 1 >= size) {
        return i + 1;
    }
    const char16_t next = line.at(i + 1).unicode();
    if (next == u'[') {
        return skip_csi(line, i + 2);
    }
    if (starts_control_string(next)) {
        return skip_control_string(line, i + 2);
    }
    if (in_range(next, 0x20, 0x2f)) {
        // Intermediate bytes, then a final byte: "ESC ( B" and its kind.
        qsizetype j = i + 2;
        while (j < size && in_range(line.at(j).unicode(), 0x20, 0x2f)) {
            ++j;
        }
        return j < size && in_range(line.at(j).unicode(), 0x30, 0x7e) ? j + 1 : j;
    }
    if (in_range(next, 0x30, 0x7e)) {
        // Two-character sequences such as "ESC 7" or "ESC =".
        return i + 2;
    }
    // A lone ESC: only the ESC goes.
    return i + 1;
}

// The text without what `starts` marks, each with the rest of its sequence; a text with none comes
// back unchanged and is not copied.
template <typename Starts> QString strip(const QString& text, Starts starts) {
    const auto first = std::find_if(text.cbegin(), text.cend(), [&](QChar c) { return starts(c.unicode()); });
    if (first == text.cend()) {
        return text;
    }
    QString clean;
    clean.reserve(text.size());
    qsizetype i = first - text.cbegin();
    clean.append(text.constData(), i);
    const qsizetype size = text.size();
    while (i < size) {
        if (starts(text.at(i).unicode())) {
            i = skip_control(text, i);
            continue;
        }
        qsizetype end = i + 1;
        while (end < size && !starts(text.at(end).unicode())) {
            ++end;
        }
        clean.append(text.constData() + i, end - i);
        i = end;
    }
    return clean;
}

} // namespace

QString strip_terminal_controls(const QString& line) {
    return strip(line, is_control);
}

QString strip_escape_sequences(const QString& text) {
    return strip(text, [](char16_t c) { return c == ESC || c == C1_CSI || is_c1_control_string(c); });
}


} // namespace tarnis
