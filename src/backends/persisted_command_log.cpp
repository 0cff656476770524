/*
 * Makes sure a script run's log file exists and folds its text into the result that is shown.
 * with_persisted_command_log writes command_log_text atomically only when nothing is at log_path,
 * then reads the file back and cleans it with clean_log_text. It appends the path and text to
 * stdout unless stdout already contains that text. Every failure to write or read gives back the
 * result unchanged.
 */
#include "backends/persisted_command_log.h"

#include "backends/docker_backend_base.h"
#include "config/atomic_file.h"

#include <QDir>
#include <QFileInfo>

namespace tarnis {

QString command_log_text(const CommandResult& result, const QDateTime& now) {
    return QStringList{QStringLiteral("[%1] Tarnis Manager command log")
                           .arg(now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))),
                       QStringLiteral("Exitcode: %1").arg(result.returncode),
                       QString(),
                       QStringLiteral("STDOUT:"),
                       result.stdout_text,
                       QString(),
                       QStringLiteral("STDERR:"),
                       result.stderr_text}
        .join(QLatin1Char('\n'));
}

QString clean_log_text(const QByteArray& bytes) {
    const QString text = QString::fromUtf8(bytes);
    QString cleaned;
    cleaned.reserve(text.size());
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (code == 0xFEFF) {
            continue;
        }
        // DEL (0x7F) is dropped as well as the control characters below 0x20.
        if ((code < 0x20 && code != u'\r' && code != u'\n' && code != u'\t') || code == 0x7F) {
            continue;
        }
        cleaned.append(c);
    }
    return cleaned.trimmed();
}

CommandResult with_persisted_command_log(const CommandResult& result, const QString& log_path,
                                         const QDateTime& now) {
    if (log_path.isEmpty()) {
        return result;
    }
    // An existing file is kept as it is, whoever wrote it; only a missing log is replaced by the
    // manager's own.
    if (!QFileInfo::exists(log_path)) {
        AtomicWriteOptions options;
        options.create_folder = true;
        if (!write_file_atomically(log_path, command_log_text(result, now).toUtf8(), options).isEmpty()) {
            return result;
        }
    }
    QString error;
    const QByteArray bytes = read_file_bytes(log_path, &error);
    if (!error.isEmpty()) {
        return result;
    }
    const QString text = clean_log_text(bytes);
    // Text that stdout already contains is not appended again, so a script that echoes its log
    // does not show it twice.
    if (text.isEmpty() || result.stdout_text.contains(text)) {
        return result;
    }
    CommandResult shown = result;
    shown.stdout_text = join_non_empty({result.stdout_text, QStringLiteral("Logdatei: ") + log_path, text},
                                       QStringLiteral("\n\n"));
    return shown;
}

} // namespace tarnis
