// The installation state: checked shortly after the window is built, it decides the banner and
// whether the stack controls may be used.
#include "app/dialogs.h"
#include "app/log_view.h"
#include "app/main_window.h"
#include "backends/interrupted_runs.h"

#include <QSystemTrayIcon>

namespace tarnis {

// Begins the full installation check in the background. It may be called at any time. While an
// operation is busy it retries every 1500 ms until the window is free. While a check is already
// running it returns at once. The state is reset to "checking", and the banner and controls are
// redrawn before the work starts, so no control acts on a stale result.
void MainWindow::_refresh_installation_state() {
    if (_is_busy) {
        QTimer::singleShot(1500, this, &MainWindow::_refresh_installation_state);
        return;
    }
    if (_is_checking_installation_state) {
        return;
    }
    // Set before the asynchronous run so that a second call returns at the guard above; only
    // _on_installation_state_checked clears it.
    _is_checking_installation_state = true;
    _installation_state = QStringLiteral("checking");
    _installation_status_details.clear();
    _installation_gaps = {};
    _render_installation_banner();
    _update_control_state();
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_async([backend](const OutputCallback&) { return QVariant::fromValue(backend->check_full_installation()); },
              [this](const QVariant& value) { _on_installation_state_checked(command_result_from(value)); });
}

// A successful check means "ready". Otherwise the state comes from the prerequisite state read
// under hollowmark_root. Each state then takes its own branch. Only restart_required and ready
// return early. Every other state falls through to the initial-autostart handling at the end.
void MainWindow::_on_installation_state_checked(const CommandResult& result) {
    _is_checking_installation_state = false;
    const OrderedJson prerequisite_state = _prerequisite_state_reader(_config.hollowmark_root);
    _installation_state = result.ok ? QStringLiteral("ready") : installation_state_after_failed_check(prerequisite_state);
    // Both output streams, separated by a blank line; trimming makes an empty output give empty
    // details.
    _installation_status_details = QStringList{result.stdout_text, result.stderr_text}.join(QStringLiteral("\n\n")).trimmed();
    _installation_gaps = installation_gaps(result);
    _render_installation_banner();
    _update_control_state();

    // The startup autostart is dropped here, and the next step is left to the automatic
    // continuation after restart, which reads the same prerequisite state.
    if (_installation_state == QLatin1String("restart_required")) {
        _set_status_text(QStringLiteral("status_restart_required"));
        _update_tray_status(QStringLiteral("restart_required"));
        _pending_initial_autostart = false;
        _maybe_automatically_continue_after_restart(prerequisite_state);
        return;
    }
    if (_installation_state == QLatin1String("failed") || _installation_state == QLatin1String("blocked")) {
        _set_resume_run_once(false);
        _set_status_text(QStringLiteral("status_error"));
        _update_tray_status(QStringLiteral("error"));
    }
    if (_installation_state == QLatin1String("ready")) {
        _set_resume_run_once(false);
        _refresh_host_gateway_ip();
        // Polling waits for the first operation, but nobody should look at an empty table meanwhile.
        if (!_monitoring_enabled) {
            _refresh_status(false, false);
        }
        // A restore or an update that was killed outright is settled before anything else runs.
        if (const QStringList kinds = journalled_run_kinds(_config); !kinds.isEmpty() && !_is_busy) {
            _recover_interrupted_runs(kinds);
            return;
        }
        _continue_when_ready();
        return;
    }
    if (_installation_state == QLatin1String("pending")) {
        _set_status_text(QStringLiteral("status_installation_incomplete"));
    }
    // Reached for pending, failed, blocked or any other unknown state. A startup autostart that
    // cannot run is cancelled once, its reason goes to the log view, and the tray warns for 7000
    // ms where tray messages are supported.
    if (_pending_initial_autostart) {
        _pending_initial_autostart = false;
        _log_view->show_text(_installation_status_details);
        _update_tray_status(QStringLiteral("error"));
        if (_tray_messages_supported()) {
            _show_tray_message(tr_text(QStringLiteral("installation_status_pending")),
                               QSystemTrayIcon::Warning, 7000);
        }
    }
}

// A start remembered across a restart wins over the initial autostart and clears both flags, so at
// most one start is scheduled, 250 ms later. With neither flag set, nothing happens.
void MainWindow::_continue_when_ready() {
    if (_pending_stack_start_after_restart) {
        _pending_stack_start_after_restart = false;
        _pending_initial_autostart = false;
        QTimer::singleShot(250, this, &MainWindow::_start_stack);
    } else if (_pending_initial_autostart) {
        _pending_initial_autostart = false;
        QTimer::singleShot(250, this, &MainWindow::_start_autostart_target);
    }
}

// Works through the kinds one at a time. It runs recovery for the first kind as an operation. Its
// completion callback reports the result and calls this method again with the rest of the list,
// captured by value. A two-kind list therefore gives two runs and then a call with an empty list,
// which ends in _continue_when_ready.
void MainWindow::_recover_interrupted_runs(QStringList kinds) {
    if (kinds.isEmpty()) {
        _continue_when_ready();
        return;
    }
    const QString kind = kinds.takeFirst();
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(
        tr_text(QStringLiteral("recovery_running")),
        [backend, kind](const OutputCallback& progress) { return backend->recover_interrupted_run(kind, progress); },
        true, true, [this, kind, kinds](const CommandResult& result) {
            _report_recovery(kind, result);
            _recover_interrupted_runs(kinds);
        });
}

// Builds the message key from the outcome found in the script output plus the kind. For example,
// outcome "completed" with kind "update" gives "recovery_completed_update". A hidden window with
// tray support gets a 10-second tray message, and otherwise a dialog opens.
void MainWindow::_report_recovery(const QString& kind, const CommandResult& result) {
    // A failed rollback was shown as an error already, with what the script says to do next.
    const QString outcome = recovery_outcome(result.stdout_text);
    QString key;
    if (outcome == QLatin1String("rolled-back")) {
        key = QStringLiteral("recovery_rolled_back_") + kind;
    } else if (outcome == QLatin1String("completed")) {
        key = QStringLiteral("recovery_completed_") + kind;
    }
    // A failed run, or an outcome that is neither rolled-back nor completed, gets no message here.
    if (!result.ok || key.isEmpty()) {
        return;
    }
    if (!isVisible() && _tray_messages_supported()) {
        _show_tray_message(tr_text(key), QSystemTrayIcon::Information, 10000);
    } else {
        show_information(this, _language, tr_text(QStringLiteral("recovery_title")), tr_text(key));
    }
}

// The manual check from the maintenance menu runs check_installation as a visible operation. It
// does not touch _installation_state or the banner.
void MainWindow::_check_installation() {
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(tr_text(QStringLiteral("check_installation")),
                  [backend](const OutputCallback&) { return backend->check_installation(); }, false);
}

} // namespace tarnis
