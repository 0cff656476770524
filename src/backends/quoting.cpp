/*
 * Quotes strings as POSIX shell words and as PowerShell single-quoted literals; _shell_join
 * applies _shell_quote to each value.
 */
#include "backends/quoting.h"

namespace tarnis {

QString _shell_quote(const QString& value) {
    QString quoted = value;
    // For example, it's becomes 'it'\''s': the quote closes, an escaped quote follows, and the
    // quote reopens.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString _shell_join(const QStringList& values) {
    QStringList quoted;
    quoted.reserve(values.size());
    for (const QString& value : values) {
        quoted << _shell_quote(value);
    }
    return quoted.join(QLatin1Char(' '));
}

QString _ps_single_quote(const QString& value) {
    QString quoted;
    quoted.reserve(value.size() + 2);
    quoted.append(QLatin1Char('\''));
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        quoted.append(c);
        if (u == u'\'' || u == 0x2018 || u == 0x2019 || u == 0x201A || u == 0x201B) {
            quoted.append(c);
        }
    }
    quoted.append(QLatin1Char('\''));
    return quoted;
}

} // namespace tarnis
