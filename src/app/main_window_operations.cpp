// Background work, the one-operation-at-a-time rule, completion handling, cancelling and quitting.
#include "app/dialogs.h"
#include "app/error_dialog.h"
#include "app/log_view.h"
#include "app/main_window.h"
#include "backends/interrupted_runs.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QThreadPool>

namespace tarnis {

namespace {

QString reversed_lines(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    std::reverse(lines.begin(), lines.end());
    return lines.join(QLatin1Char('\n'));
}

// Menu entries that open a dialog end in an ellipsis ("Repair installation ..."); as the name of a
// running operation, inside texts that end in one of their own, the label goes without it.
QString operation_name(const QString& label) {
    QString name = label;
    if (name.endsWith(QLatin1String("..."))) {
        name.chop(3);
    } else if (name.endsWith(QChar(0x2026))) {
        name.chop(1);
    } else {
        return label;
    }
    while (!name.isEmpty() && name.back().isSpace()) {
        name.chop(1);
    }
    return name;
}

} // namespace

void MainWindow::_run_async(Worker::Function fn, ResultCallback callback, LineCallback progress_callback,
                           bool accepts_progress) {
    auto* signals = new WorkerSignals();
    _active_workers.push_back(signals);
    connect(signals, &WorkerSignals::done, this, [this, signals, callback](const QVariant& result) {
        mark_taken_over(signals);
        _active_workers.erase(std::remove(_active_workers.begin(), _active_workers.end(), signals), _active_workers.end());
        signals->deleteLater();
        if (callback) {
            callback(result);
        }
    });
    if (progress_callback) {
        connect(signals, &WorkerSignals::progress, this, [signals, progress_callback](const QString& line) {
            mark_taken_over(signals);
            progress_callback(line);
        });
    }
    _pool->start(new Worker(std::move(fn), accepts_progress, signals));
}

void MainWindow::_set_busy(bool busy, const QString& menu_label) {
    const QString label = operation_name(menu_label);
    _is_busy = busy;
    _operation_label = busy ? label : QString();
    ++_operation_generation;
    _container_watch.forget();
    _update_control_state();
    if (busy && !label.isEmpty()) {
        _set_status_text(QStringLiteral("action_running_status"), {{QStringLiteral("label"), label}});
        _update_tray_status(QStringLiteral("starting"));
    }
}

void MainWindow::_run_operation(const QString& menu_label, OperationFunction fn, bool refresh_after,
                               bool track_status, DoneCallback on_done) {
    const QString label = operation_name(menu_label);
    if (_is_busy) {
        show_information(this, _language, tr_text(QStringLiteral("action_running_title")),
                         tr_text(QStringLiteral("action_running_message")));
        return;
    }
    _set_busy(true, label);
    _docker->clear_cancel_request();
    _operation_cancel_pressed = false;
    if (track_status) {
        _refresh_status(true, false);
        _operation_status_timer.start();
    }
    _log_view->show_placeholder(
        tr_text(QStringLiteral("operation_running"), {{QStringLiteral("label"), label}}));
    _log_shows_operation_output = true;
    _run_async(
        [fn = std::move(fn)](const OutputCallback& progress) { return QVariant::fromValue(fn(progress)); },
        [this, label, refresh_after, track_status, on_done](const QVariant& result) {
            _after_operation(label, command_result_from(result), refresh_after, track_status, on_done);
        },
        [this](const QString& line) { _on_progress_line(line); }, true);
}

// A flag rather than the view's text: reading the text back for every line would copy the whole
// view, and an output line that happens to end like the placeholder must not be replaced.
bool MainWindow::_log_shows_running_placeholder() const {
    return _log_view->shows_placeholder();
}

void MainWindow::_show_log_text_reversed(const QString& text) {
    _log_view->show_text(reversed_lines(text));
}

void MainWindow::_on_progress_line(const QString& line) {
    if (line.isEmpty()) {
        return;
    }
    static const QRegularExpression progress(QStringLiteral("Download progress for .*:\\s*(.*)"));
    static const QRegularExpression completed(QStringLiteral("Download completed for .*:"));
    if (const QRegularExpressionMatch match = progress.match(line); match.hasMatch()) {
        _set_status_text(QStringLiteral("operation_download_progress"), {{QStringLiteral("progress"), match.captured(1)}});
    } else if (completed.match(line).hasMatch()) {
        _set_status_text(QStringLiteral("operation_download_completed"));
    }
    if (_log_shows_running_placeholder()) {
        _log_view->show_text(line);
    } else {
        _prepend_log_lines({line});
    }
}

void MainWindow::_after_operation(const QString& label, const CommandResult& result, bool refresh_after,
                                 bool track_status, const DoneCallback& on_done) {
    if (track_status) {
        _operation_status_timer.stop();
    }
    _set_busy(false);
    _docker->clear_cancel_request();
    if (_quit_after_operation) {
        // The rollback the user waited for is over; whatever it left is found again at the next start.
        _quit_after_operation = false;
        _quit_now();
        return;
    }

    QStringList parts;
    for (const QString& text : {result.stdout_text, result.stderr_text}) {
        if (!text.isEmpty()) {
            parts << text;
        }
    }
    const QString output = parts.join(QStringLiteral("\n\n"));
    const bool nothing_streamed = _log_view->is_empty() || _log_shows_running_placeholder();
    if (!output.isEmpty() && nothing_streamed) {
        _show_log_text_reversed(output);
    }

    // On Linux a cancelled program reports its own end (the signal, or compose's own exit code), so
    // a failure after the user's cancel counts as the cancel it is, not as an error to explain.
    const bool cancelled = is_cancelled_result(result) || (_operation_cancel_pressed && !result.ok);
    _operation_cancel_pressed = false;
    _last_operation_cancelled = cancelled;
    if (cancelled) {
        _set_status_text(QStringLiteral("operation_canceled"));
        // The outcome goes on top of what the operation wrote, which stays.
        if (output.isEmpty() && nothing_streamed) {
            _log_view->show_text(tr_text(QStringLiteral("operation_canceled")));
        } else {
            _prepend_log_lines({tr_text(QStringLiteral("operation_canceled"))});
        }
        if (refresh_after) {
            // The table shows what the cancel left running; the status line keeps the outcome.
            _refresh_status(false, false);
            _refresh_logs(false);
        }
        if (on_done) {
            on_done(result);
        }
        return;
    }
    if (_docker->is_restart_required_result(result)) {
        const CommandResult restart{true, result.stdout_text, result.stderr_text, WINDOWS_RESTART_EXIT_CODE};
        if (on_done) {
            on_done(restart);
        }
        _handle_prerequisite_restart_required(restart);
        return;
    }
    if (result.returncode == PREREQUISITES_BLOCKED_EXIT_CODE && on_done) {
        on_done(result);
        return;
    }

    if (!result.ok) {
        QString raw = result.stderr_text;
        if (raw.isEmpty()) {
            raw = result.stdout_text;
        }
        if (raw.isEmpty()) {
            raw = tr_text(QStringLiteral("unknown_error"));
        }
        const QString user_text = _friendly_error(raw);
        if (_auto_start_stack_requested && !isVisible()) {
            _update_tray_status(QStringLiteral("error"));
            _set_status_text(QStringLiteral("status_error"));
            _show_log_text_reversed(user_text);
            if (_tray_messages_supported()) {
                _show_tray_message(tr_text(QStringLiteral("autostart_start_failed")),
                                   QSystemTrayIcon::Warning, 7000);
            }
        } else if (_is_registry_auth_failure(raw)) {
            _show_ghcr_unauthorized_dialog(user_text);
        } else {
            show_error_message(this, _language, tr_text(QStringLiteral("error")), user_text);
        }
    } else {
        _set_status_text(QStringLiteral("finished"), {{QStringLiteral("label"), label}});
        if (refresh_after) {
            _enable_monitoring();
        }
    }
    if (refresh_after) {
        _refresh_status(false, true);
        _refresh_logs(false);
        _refresh_storage();
    }
    if (on_done) {
        on_done(result);
    }
}

QString MainWindow::_data_changing_operation_label() const {
    if (!_is_busy || journalled_run_kinds(_config).isEmpty()) {
        return {};
    }
    return _operation_label.isEmpty() ? tr_text(QStringLiteral("recovery_title")) : _operation_label;
}

void MainWindow::_cancel_current_action() {
    if (!_is_busy) {
        _set_status_text(QStringLiteral("operation_not_found"));
        return;
    }
    if (const QString label = _data_changing_operation_label(); !label.isEmpty() && !_operation_cancel_pressed) {
        if (!ask_question(this, _language, tr_text(QStringLiteral("cancel_data_run_title")),
                          tr_text(QStringLiteral("cancel_data_run_question"), {{QStringLiteral("label"), label}}))) {
            return;
        }
        // The run may have ended while the question was open.
        if (!_is_busy) {
            return;
        }
    }
    // The operation runs on until it reports back, so the window stays busy even when the cancel
    // found no program to signal: the backend has recorded it and refuses the operation's next step.
    _operation_cancel_pressed = true;
    const bool download_stopped = _cancel_update_download();
    if (_docker->cancel_current() || download_stopped) {
        _set_status_text(QStringLiteral("operation_canceling"));
    } else {
        _set_status_text(QStringLiteral("operation_cancel_after_step"));
    }
}

void MainWindow::quit_app() {
    static const QStringList running = {QStringLiteral("ok"), QStringLiteral("partial"), QStringLiteral("starting")};
    bool stop_stack = running.contains(_tray_status_key);
    if (_quit_after_operation) {
        return;
    }
    if (const QString label = _data_changing_operation_label(); !label.isEmpty()) {
        // Ending the run now would leave its rollback to the next start: it rolls back first, and
        // the app quits once the operation reports its end.
        if (!ask_question(this, _language, tr_text(QStringLiteral("quit_title")),
                          tr_text(QStringLiteral("quit_data_run_question"), {{QStringLiteral("label"), label}}))) {
            return;
        }
        if (_is_busy) {
            _quit_after_operation = true;
            _operation_cancel_pressed = true;
            _docker->cancel_current();
            _cancel_update_download();
            _set_status_text(QStringLiteral("quit_after_rollback_status"));
            return;
        }
    }
    if (_is_busy) {
        if (!ask_question(this, _language, tr_text(QStringLiteral("quit_title")),
                          tr_text(QStringLiteral("quit_busy_question")))) {
            return;
        }
        _docker->cancel_current();
        _cancel_update_download();
        _operation_status_timer.stop();
        _set_busy(false);
        stop_stack = false;
    }
    if (!stop_stack) {
        _quit_now();
        return;
    }
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(
        tr_text(QStringLiteral("quit_stopping_stack")),
        [backend](const OutputCallback& progress) { return backend->down(progress); }, false, true,
        [this](const CommandResult& result) { _finish_quit_after_stop(result); });
}

void MainWindow::_finish_quit_after_stop(const CommandResult& result) {
    if (!result.ok) {
        _set_status_text(QStringLiteral("status_error"));
    }
    _quit_now();
}

void MainWindow::_quit_now() {
    _allow_exit = true;
    if (_tray_icon) {
        _tray_icon->hide();
    }
    // Background work may still get a short grace after the event loop ends; nothing of the
    // manager stays on screen meanwhile.
    hide();
    QApplication::quit();
}

} // namespace tarnis
