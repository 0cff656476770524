#pragma once

#include <QList>
#include <QStringView>

namespace tarnis {

// True for every character that ends a line: carriage return, line feed, vertical tab, form feed,
// the file, group and record separators, next line and the Unicode line and paragraph separators.
bool is_line_break(char16_t c);

// Splits text into lines at every line break, dropping the breaks; a carriage return directly
// followed by a line feed is one break. A break at the very end does not start another line, so
// "a\n" gives one line and "" gives none. The views point into `text`.
QList<QStringView> split_lines(QStringView text);

} // namespace tarnis
