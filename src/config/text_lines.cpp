/*
 * Splits text into views of its lines at every line terminator the code recognises, without
 * copying the characters; the views stay tied to the caller's text.
 */
#include "config/text_lines.h"

namespace tarnis {

bool is_line_break(char16_t c) {
    switch (c) {
    case u'\n':
    case u'\r':
    case u'\v':
    case u'\f':
    case u'\x1c':
    case u'\x1d':
    case u'\x1e':
    case u'\x85':
    case u'\u2028':
    case u'\u2029':
        return true;
    default:
        return false;
    }
}

QList<QStringView> split_lines(QStringView text) {
    QList<QStringView> lines;
    qsizetype start = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text[i].unicode();
        if (!is_line_break(c)) {
            continue;
        }
        lines.append(text.sliced(start, i - start));
        // A carriage return directly followed by a line feed counts as one break, so "a\r\nb"
        // gives the two lines "a" and "b", not three with an empty one between them.
        if (c == u'\r' && i + 1 < size && text[i + 1] == u'\n') {
            ++i;
        }
        start = i + 1;
    }
    if (start < size) {
        lines.append(text.sliced(start));
    }
    return lines;
}

} // namespace tarnis
