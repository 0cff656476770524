/*
 * Converts between an argument list and one Windows command line in both directions, using the
 * CommandLineToArgvW backslash and quote rules. quote_argument handles one argument at a time, and
 * windows_command_line joins the results with single blanks. split_windows_command_line walks the
 * string once, keeping track of whether it is inside quotes and counting each run of backslashes,
 * because the meaning of a run depends on whether a quote follows it.
 */
#include "platform/windows_command_line.h"

namespace tarnis {

namespace {

bool is_blank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QString quote_argument(const QString& arg) {
    // Only emptiness, a blank or a tab forces quotes; an empty argument has to become "" or it
    // would vanish when the line is split.
    const bool needs_quotes =
        arg.isEmpty() || arg.contains(QLatin1Char(' ')) || arg.contains(QLatin1Char('\t'));
    QString quoted;
    if (needs_quotes) {
        quoted += QLatin1Char('"');
    }
    qsizetype backslashes = 0;
    for (const QChar c : arg) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"')) {
            // A run of n backslashes before a quote becomes 2n+1: n pairs for the literal
            // backslashes and one that escapes the quote, so a\"b is written as a\\\"b.
            quoted += QString(backslashes * 2 + 1, QLatin1Char('\\'));
            quoted += QLatin1Char('"');
        } else {
            // Backslashes that are not followed by a quote stand for themselves and are copied
            // unchanged.
            quoted += QString(backslashes, QLatin1Char('\\'));
            quoted += c;
        }
        backslashes = 0;
    }
    // Backslashes before the closing quote would escape it, so they are doubled there.
    quoted += QString(needs_quotes ? backslashes * 2 : backslashes, QLatin1Char('\\'));
    if (needs_quotes) {
        quoted += QLatin1Char('"');
    }
    return quoted;
}

} // namespace

QString windows_command_line(const QStringList& args) {
    QStringList parts;
    parts.reserve(args.size());
    for (const QString& arg : args) {
        parts << quote_argument(arg);
    }
    return parts.join(QLatin1Char(' '));
}

QStringList split_windows_command_line(const QString& command_line) {
    QStringList args;
    const qsizetype n = command_line.size();
    qsizetype i = 0;
    while (true) {
        // Runs of blanks and tabs separate arguments, so leading or trailing blanks never produce
        // an empty argument.
        while (i < n && is_blank(command_line.at(i))) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        QString arg;
        bool in_quotes = false;
        while (i < n) {
            const QChar c = command_line.at(i);
            if (is_blank(c) && !in_quotes) {
                break;
            }
            if (c == QLatin1Char('\\')) {
                qsizetype count = 0;
                while (i < n && command_line.at(i) == QLatin1Char('\\')) {
                    ++count;
                    ++i;
                }
                // n backslashes before a quote give n/2 backslashes; an odd n also makes the quote
                // literal, while an even n leaves the quote to toggle quoting on the next pass.
                // For example, three backslashes and a quote give one backslash and a literal
                // quote.
                if (i < n && command_line.at(i) == QLatin1Char('"')) {
                    arg += QString(count / 2, QLatin1Char('\\'));
                    if (count % 2 == 1) {
                        arg += QLatin1Char('"');
                        ++i;
                    }
                } else {
                    arg += QString(count, QLatin1Char('\\'));
                }
                continue;
            }
            if (c == QLatin1Char('"')) {
                // Inside quotes, a doubled quote yields one literal quote and quoting stays on.
                if (in_quotes && i + 1 < n && command_line.at(i + 1) == QLatin1Char('"')) {
                    arg += QLatin1Char('"');
                    i += 2;
                    continue;
                }
                in_quotes = !in_quotes;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args << arg;
    }
    return args;
}

} // namespace tarnis
