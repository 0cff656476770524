// The live log view: full and incremental log fetches, the overlap between fetches, new lines on
// top, the source box, and saving the shown lines.
#include "app/dialogs.h"
#include "app/log_search_bar.h"
#include "app/log_text.h"
#include "app/log_view.h"
#include "app/main_window.h"
#include "config/atomic_file.h"

#include <QComboBox>
#include <QFileDialog>
#include <QStandardPaths>

namespace tarnis {

namespace {

// "2026-12-16T20:06:43Z": UTC, whole seconds, no fraction and no offset.
QString log_since_text(const QDateTime& time) {
    // QDateTime::toString with this pattern drops the milliseconds, so the value is rounded down
    // to its whole second: 20:06:43.900 becomes 20:06:43.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// Empty output gives no lines at all rather than one empty line.
QStringList output_lines(const QString& output) {
    if (output.isEmpty()) {
        return {};
    }
    // Each trailing carriage return is stripped so CRLF output compares equal to LF output, and
    // only the single empty element left by a final newline is dropped: "a\r\nb\n" gives ["a",
    // "b"], while blank lines inside the output are kept.
    QStringList lines = output.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
    }
    if (lines.constLast().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

QStringList last_lines(const QStringList& lines, qsizetype count) {
    // Keeps the newest count lines: 5 lines with count 3 give the last three, and a list no longer
    // than count comes back whole.
    return lines.size() <= count ? lines : lines.mid(lines.size() - count);
}

} // namespace

QStringList MainWindow::_selected_log_source() const {
    // The combo entry holds either a list of services or one service name; an empty name stands
    // for no service filter and yields an empty list.
    const QVariant data = _log_source_combo->currentData();
    if (data.typeId() == QMetaType::QStringList) {
        return data.toStringList();
    }
    const QString service = data.toString();
    return service.isEmpty() ? QStringList() : QStringList{service};
}

void MainWindow::_refresh_logs(bool manual) {
    // A refresh asked for during an operation or during another fetch is dropped, not queued.
    if (_is_busy || _is_refreshing_logs) {
        return;
    }
    const QStringList source = _selected_log_source();
    const bool source_changed = !_log_source_key || *_log_source_key != source;
    QString since;
    // Only an automatic refresh of the same source with a known start time fetches incrementally;
    // a manual refresh or a new source leaves since empty and fetches the whole log.
    if (!manual && !source_changed && _log_since_utc.isValid()) {
        since = log_since_text(_log_since_utc);
    }
    // Taken before the fetch starts, so the next since also covers lines written while this fetch
    // ran.
    const QDateTime request_start = QDateTime::currentDateTimeUtc();
    _is_refreshing_logs = true;
    if (manual) {
        _log_shows_operation_output = false;
        _log_view->show_text(tr_text(QStringLiteral("logs_loading")));
    }
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_async([backend, source,
                since](const OutputCallback&) { return QVariant::fromValue(backend->logs(source, since)); },
               [this, source, manual, request_start](const QVariant& result) {
                   _on_logs_loaded(command_result_from(result), source, manual, request_start);
               });
}

void MainWindow::_on_logs_loaded(const CommandResult& result, const QStringList& source, bool manual,
                                 const QDateTime& request_start) {
    // Cleared before any early return, so the next refresh is never blocked by this one.
    _is_refreshing_logs = false;
    if (_is_busy) {
        return;
    }
    if (_selected_log_source() != source) {
        // The result belongs to a source no longer selected: it is discarded and a full reload
        // runs on the next event loop turn, after the flag above is already cleared.
        QTimer::singleShot(0, this, [this] { _refresh_logs(true); });
        return;
    }
    if (!result.ok) {
        // With no held lines and no since, the next refresh of this source fetches the whole log
        // and replaces the view.
        _log_lines_chronological.clear();
        _log_since_utc = QDateTime();
        _log_source_key = source;
        QString text = result.stderr_text.trimmed();
        if (text.isEmpty()) {
            text = result.stdout_text.trimmed();
        }
        if (text.isEmpty()) {
            text = tr_text(QStringLiteral("logs_load_failed"));
        }
        _log_view->show_text(text);
        return;
    }
    const QStringList lines = output_lines(result.stdout_text);
    // One second back, then truncated to whole seconds: a request at 20:06:43.500 asks next from
    // 20:06:42, and _new_log_lines removes the repeated lines.
    const QDateTime next_since = request_start.addSecs(-1);
    // The whole view is replaced for a manual refresh, a new source, or when nothing is held yet.
    if (manual || _log_source_key != source || _log_lines_chronological.isEmpty()) {
        _log_lines_chronological = last_lines(lines, MAX_HELD_LOG_LINES);
        _log_source_key = source;
        _log_since_utc = next_since;
        if (_log_lines_chronological.isEmpty()) {
            // After a stop or a cancel the containers have nothing to say; what the operation
            // wrote, and how it ended, is worth more than "no logs".
            if (!manual && _log_shows_operation_output) {
                return;
            }
            _log_view->show_text(tr_text(QStringLiteral("logs_empty")));
        } else {
            _log_shows_operation_output = false;
            // Lines are held oldest first but shown newest first.
            QStringList newest_first(_log_lines_chronological.crbegin(), _log_lines_chronological.crend());
            _log_view->show_lines(newest_first);
        }
        return;
    }
    const QStringList fresh = _new_log_lines(_log_lines_chronological, lines);
    // Advanced even when nothing is new, so the window of the next fetch moves on.
    _log_since_utc = next_since;
    if (fresh.isEmpty()) {
        return;
    }
    _log_lines_chronological = last_lines(_log_lines_chronological + fresh, MAX_HELD_LOG_LINES);
    _prepend_log_lines(fresh);
}

// Returns the fetched lines that follow what is held: first the longest held tail equal to the
// fetched head, then the newest held line found anywhere in the fetch, else all of the fetch.
QStringList MainWindow::_new_log_lines(const QStringList& held, const QStringList& fetched) {
    if (held.isEmpty()) {
        return fetched;
    }
    // Lines are compared by identity: the same line may come back with other terminal controls or
    // another padding after its container's name.
    const qsizetype overlap = std::min(held.size(), fetched.size());
    // The fallback search looks at no more than the newest 200 held lines.
    const qsizetype searched = std::min<qsizetype>(held.size(), 200);
    // Never negative, because both overlap and searched are at most held.size().
    const qsizetype first_compared = held.size() - std::max(overlap, searched);
    QStringList held_ids;
    held_ids.reserve(held.size() - first_compared);
    for (qsizetype i = first_compared; i < held.size(); ++i) {
        held_ids << log_line_identity(held.at(i));
    }
    QStringList fetched_ids;
    fetched_ids.reserve(fetched.size());
    for (const QString& line : fetched) {
        fetched_ids << log_line_identity(line);
    }
    // The fetch started a second before the last one ended: its first lines may repeat the end of
    // what is held.
    for (qsizetype k = overlap; k >= 1; --k) {
        // Tried from the longest overlap down: held ending A, B, C and fetched B, C, D fail at k =
        // 3, match at k = 2, and return D.
        if (std::equal(held_ids.cend() - k, held_ids.cend(), fetched_ids.cbegin())) {
            return fetched.mid(k);
        }
    }
    // When no tail matches the head, the newest held line that appears in the fetch marks where
    // the new lines start, using its last occurrence there.
    for (qsizetype i = held_ids.size() - 1; i >= held_ids.size() - searched; --i) {
        const qsizetype hit = fetched_ids.lastIndexOf(held_ids.at(i));
        if (hit >= 0) {
            return fetched.mid(hit + 1);
        }
    }
    // No held line appears in the fetch, so all of it counts as new.
    return fetched;
}

void MainWindow::_prepend_log_lines(const QStringList& oldest_first) {
    // The view receives the new lines oldest first.
    _log_view->prepend_lines(oldest_first);
}

void MainWindow::_on_log_source_changed() {
    // Clearing key, lines and since makes the reload below replace the view completely.
    _log_source_key.reset();
    _log_lines_chronological.clear();
    _log_since_utc = QDateTime();
    _refresh_logs(true);
}

void MainWindow::_save_logs() {
    QFileDialog dialog(this, tr_text(QStringLiteral("logs_save_title")),
                       QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
                       tr_text(QStringLiteral("logs_save_file_types")));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("log"));
    // The suggested name uses local time, e.g. tarnis-logs-20261216-200643.log.
    dialog.selectFile(QStringLiteral("tarnis-logs-%1.log")
                          .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    if (exec_dialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    const QString path = dialog.selectedFiles().constFirst();
    // Saves what the view shows, which may be operation output rather than fetched container logs.
    const QStringList lines = _log_view->lines_oldest_first();
    QByteArray data = lines.join(QLatin1Char('\n')).toUtf8();
    // Ends with a newline only when there is content, so an empty view writes an empty file.
    if (!lines.isEmpty()) {
        data += '\n';
    }
    // An empty string means the write succeeded; otherwise it holds the reason shown to the user.
    const QString error = write_file_atomically(path, data);
    if (!error.isEmpty()) {
        show_scrollable_message(this, _language, tr_text(QStringLiteral("error")),
                                tr_text(QStringLiteral("logs_save_failed")) + QStringLiteral("\n\n") + error);
        return;
    }
    _set_status_text(QStringLiteral("logs_saved"), {{QStringLiteral("path"), path}});
}

} // namespace tarnis
