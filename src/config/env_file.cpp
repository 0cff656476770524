/*
 * Parses a deployment's key=value environment file into a map. A missing or unreadable file yields
 * an empty map rather than an error.
 */
#include "config/env_file.h"

#include "config/atomic_file.h"
#include "config/text_lines.h"

#include <QFileInfo>

namespace tarnis {

namespace {

bool is_quote(QChar c) {
    return c == QLatin1Char('"') || c == QLatin1Char('\'');
}

} // namespace

QMap<QString, QString> read_env_file(const QString& path) {
    QMap<QString, QString> values;
    // A missing path or a directory returns before any read is attempted.
    if (!QFileInfo(path).isFile()) {
        return values;
    }
    QString error;
    QByteArray bytes = read_file_bytes(path, &error);
    if (!error.isEmpty()) {
        return values;
    }
    // Dropping the byte-order mark keeps U+FEFF out of the first key.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        bytes.remove(0, 3);
    }
    const QString text = QString::fromUtf8(bytes);
    for (const QStringView raw : split_lines(text)) {
        const QStringView line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            continue;
        }
        const QString key = line.left(equals).trimmed().toString();
        if (key.isEmpty()) {
            continue;
        }
        QStringView value = line.mid(equals + 1).trimmed();
        // Quotes are stripped greedily and independently at each end, without pairing: '"abc"'
        // becomes abc, and "a' becomes a.
        while (!value.isEmpty() && is_quote(value.front())) {
            value = value.mid(1);
        }
        while (!value.isEmpty() && is_quote(value.back())) {
            value.chop(1);
        }
        // insert replaces an existing key, which is how a later line wins.
        values.insert(key, value.toString());
    }
    return values;
}

} // namespace tarnis
