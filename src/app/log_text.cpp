#include "app/log_text.h"

#include <algorithm>

namespace tarnis {

QString log_line_identity(const QString& line) {
    QString text = strip_terminal_controls(line);
    const qsizetype bar = text.indexOf(u'|');
    qsizetype name_end = bar;
    while (name_end > 0 && text.at(name_end - 1) == u' ') {
        --name_end;
    }
    if (bar <= 0 || name_end == bar || name_end == 0) {
        return text;
    }
    // Only a one-word prefix is a container name that Compose padded.
    const auto name_end_it = text.cbegin() + name_end;
    if (std::any_of(text.cbegin(), name_end_it, [](QChar c) { return c.isSpace(); })) {
        return text;
    }
    text.remove(name_end, bar - name_end);
    return text;
}

} // namespace tarnis
