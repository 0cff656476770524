// Background work, the one-operation-at-a-time rule, completion handling, cancelling and quitting.
#include "app/dialogs.h"
#include "app/main_window.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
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

} // namespace

void MainWindow::run_async(Worker::Function fn, ResultCallback callback, LineCallback progress_callback,
                           bool accepts_progress) {
    auto* signals = new WorkerSignals();
    active_workers.push_back(signals);
    connect(signals, &WorkerSignals::done, this, [this, signals, callback](const QVariant& result) {
        mark_taken_over(signals);
        active_workers.erase(std::remove(active_workers.begin(), active_workers.end(), signals), active_workers.end());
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
    pool->start(new Worker(std::move(fn), accepts_progress, signals));
}

void MainWindow::set_busy(bool busy, const QString& label) {
    is_busy = busy;
    update_control_state();
    if (busy && !label.isEmpty()) {
        set_status_text(QStringLiteral("action_running_status"), {{QStringLiteral("label"), label}});
        update_tray_status(QStringLiteral("starting"));
    }
}

void MainWindow::run_operation(const QString& label, OperationFunction fn, bool refresh_after, bool track_status,
                               DoneCallback on_done) {
    if (is_busy) {
        show_information(this, language, tr_text(QStringLiteral("action_running_title")),
                         tr_text(QStringLiteral("action_running_message")));
        return;
    }
    set_busy(true, label);
    docker->clear_cancel_request();
    if (track_status) {
        refresh_status(true, false);
        operation_status_timer.start();
    }
    log_view->setPlainText(tr_text(QStringLiteral("operation_running"), {{QStringLiteral("label"), label}}));
    run_async(
        [fn = std::move(fn)](const OutputCallback& progress) { return QVariant::fromValue(fn(progress)); },
        [this, label, refresh_after, track_status, on_done](const QVariant& result) {
            after_operation(label, command_result_from(result), refresh_after, track_status, on_done);
        },
        [this](const QString& line) { on_progress_line(line); }, true);
}

bool MainWindow::log_shows_running_placeholder() const {
    const QString text = log_view->toPlainText();
    return std::any_of(OPERATION_RUNNING_TAILS().cbegin(), OPERATION_RUNNING_TAILS().cend(),
                       [&](const QString& tail) { return text.endsWith(tail); });
}

void MainWindow::show_log_text_reversed(const QString& text) {
    log_view->setPlainText(reversed_lines(text));
}

void MainWindow::on_progress_line(const QString& line) {
    if (line.isEmpty()) {
        return;
    }
    static const QRegularExpression progress(QStringLiteral("Download progress for .*:\\s*(.*)"));
    static const QRegularExpression completed(QStringLiteral("Download completed for .*:"));
    if (const QRegularExpressionMatch match = progress.match(line); match.hasMatch()) {
        set_status_text(QStringLiteral("operation_download_progress"), {{QStringLiteral("progress"), match.captured(1)}});
    } else if (completed.match(line).hasMatch()) {
        set_status_text(QStringLiteral("operation_download_completed"));
    }
    if (log_shows_running_placeholder()) {
        log_view->setPlainText(line);
    } else {
        // Newest first: the line goes on top without disturbing the reader's scroll position.
        QTextCursor cursor(log_view->document());
        cursor.movePosition(QTextCursor::Start);
        cursor.insertText(line + QLatin1Char('\n'));
    }
}

void MainWindow::after_operation(const QString& label, const CommandResult& result, bool refresh_after,
                                 bool track_status, const DoneCallback& on_done) {
    if (track_status) {
        operation_status_timer.stop();
    }
    set_busy(false);
    docker->clear_cancel_request();

    QStringList parts;
    for (const QString& text : {result.stdout_text, result.stderr_text}) {
        if (!text.isEmpty()) {
            parts << text;
        }
    }
    const QString output = parts.join(QStringLiteral("\n\n"));
    if (!output.isEmpty() && (log_view->toPlainText().isEmpty() || log_shows_running_placeholder())) {
        show_log_text_reversed(output);
    }

    if (is_cancelled_result(result)) {
        set_status_text(QStringLiteral("operation_canceled"));
        if (output.isEmpty()) {
            log_view->setPlainText(tr_text(QStringLiteral("operation_canceled")));
        }
        if (refresh_after) {
            refresh_status(false, true);
            refresh_logs(true);
        }
        if (on_done) {
            on_done(result);
        }
        return;
    }
    if (docker->is_restart_required_result(result)) {
        const CommandResult restart{true, result.stdout_text, result.stderr_text, WINDOWS_RESTART_EXIT_CODE};
        if (on_done) {
            on_done(restart);
        }
        handle_restart_required(restart);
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
        const QString user_text = friendly_error(raw);
        if (auto_start_stack_requested && !isVisible()) {
            update_tray_status(QStringLiteral("error"));
            set_status_text(QStringLiteral("status_error"));
            show_log_text_reversed(user_text);
            if (tray_icon && QSystemTrayIcon::supportsMessages()) {
                tray_icon->showMessage(config.app_name, tr_text(QStringLiteral("autostart_start_failed")),
                                       QSystemTrayIcon::Warning, 7000);
            }
        } else if (is_registry_auth_failure(raw)) {
            show_registry_login(user_text);
        } else {
            show_scrollable_message(this, language, tr_text(QStringLiteral("error")), user_text);
        }
    } else {
        set_status_text(QStringLiteral("finished"), {{QStringLiteral("label"), label}});
        if (refresh_after) {
            enable_monitoring();
        }
    }
    if (refresh_after) {
        refresh_status(false, true);
        refresh_logs(true);
        refresh_storage();
    }
    if (on_done) {
        on_done(result);
    }
}

void MainWindow::cancel_current_action() {
    if (!is_busy) {
        set_status_text(QStringLiteral("operation_not_found"));
        return;
    }
    // The operation runs on until it reports back, so the window stays busy even when the cancel
    // found no program to signal: the backend has recorded it and refuses the operation's next step.
    if (docker->cancel_current()) {
        set_status_text(QStringLiteral("operation_canceling"));
    } else {
        set_status_text(QStringLiteral("operation_cancel_after_step"));
    }
}

void MainWindow::quit_app() {
    static const QStringList running = {QStringLiteral("ok"), QStringLiteral("partial"), QStringLiteral("starting")};
    bool stop_stack = running.contains(tray_status_key);
    if (is_busy) {
        if (!ask_question(this, language, tr_text(QStringLiteral("quit_title")),
                          tr_text(QStringLiteral("quit_busy_question")))) {
            return;
        }
        docker->cancel_current();
        operation_status_timer.stop();
        set_busy(false);
        stop_stack = false;
    }
    if (!stop_stack) {
        quit_now();
        return;
    }
    std::shared_ptr<DockerBackend> backend = docker;
    run_operation(
        tr_text(QStringLiteral("quit_stopping_stack")),
        [backend](const OutputCallback& progress) { return backend->down(progress); }, false, true,
        [this](const CommandResult& result) { finish_quit_after_stop(result); });
}

void MainWindow::finish_quit_after_stop(const CommandResult& result) {
    if (!result.ok) {
        set_status_text(QStringLiteral("status_error"));
    }
    quit_now();
}

void MainWindow::quit_now() {
    allow_exit = true;
    if (tray_icon) {
        tray_icon->hide();
    }
    // Background work may still get a short grace after the event loop ends; nothing of the
    // manager stays on screen meanwhile.
    hide();
    QApplication::quit();
}

} // namespace tarnis
