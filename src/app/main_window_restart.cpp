// The installation's continuation across Windows restarts: the restart prompt, the restart itself,
// the RunOnce registration that brings the manager back after sign-in, and the automatic
// continuation exactly once per restart request. Also the manual continue and the preparation that
// a failed start offers.
#include "app/dialogs.h"
#include "app/log_view.h"
#include "app/main_window.h"
#include "app/update_state.h"

#include <QSystemTrayIcon>

namespace tarnis {

namespace {

// The first non-empty of the result's error text and output, or `fallback`.
QString result_details(const CommandResult& result, const QString& fallback) {
    // Stderr is checked before stdout, and emptiness is judged on the trimmed text while the
    // untrimmed text is returned; for example, stderr "  \n" with stdout "disk full" yields "disk
    // full".
    for (const QString& text : {result.stderr_text, result.stdout_text}) {
        if (!text.trimmed().isEmpty()) {
            return text;
        }
    }
    return fallback;
}

// Stdout comes first and a blank line separates the two streams; the final trim drops that
// separator when one stream is empty, so a result with no output at all yields an empty string.
QString joined_output(const CommandResult& result) {
    return QStringList{result.stdout_text, result.stderr_text}.join(QStringLiteral("\n\n")).trimmed();
}

} // namespace

// The result reports whether the registration change succeeded; only the callers that are about to
// restart Windows act on it, and the others ignore it.
bool MainWindow::_set_resume_run_once(bool enabled) {
    return set_prerequisite_resume_run_once(_windows_host.get(), _packaged_build, enabled);
}

// The runtime state file is read again on every call rather than cached. Only a JSON boolean true
// counts, so a missing key, the string "true" or the number 1 all read as false.
bool MainWindow::_pending_offline_installation() const {
    const RuntimeStateLoad load = read_runtime_state_file(_runtime_state_path);
    const auto found = load.state.find(runtime_key::PENDING_OFFLINE_INSTALLATION);
    return found != load.state.end() && found->is_boolean() && found->get<bool>();
}

// Clearing erases the key instead of writing false; _pending_offline_installation reads a missing
// key as not pending.
void MainWindow::_set_pending_offline_installation(bool pending) {
    _edit_runtime_state([pending](OrderedJson& state) {
        if (pending) {
            state[runtime_key::PENDING_OFFLINE_INSTALLATION] = true;
        } else {
            state.erase(runtime_key::PENDING_OFFLINE_INSTALLATION);
        }
    });
}

// The continuation is skipped once it has been attempted, while a boot check or an operation runs,
// and in any state other than restart_required.
void MainWindow::_maybe_automatically_continue_after_restart(const OrderedJson& prerequisite_state) {
    if (_automatic_restart_continuation_attempted || _is_checking_restart_boot || _is_busy ||
        _installation_state != QLatin1String("restart_required")) {
        return;
    }
    // Without a recorded restart identity there is no restart request to compare the boot time
    // against.
    const std::optional<RestartIdentity> identity = wsl_prerequisite_restart_identity(prerequisite_state);
    if (!identity) {
        return;
    }
    // While this flag is set, _update_control_state keeps the manual continue button disabled, so
    // the user cannot start a second continuation during the check.
    _is_checking_restart_boot = true;
    _update_control_state();
    // The worker holds its own copy of the backend pointer, so a settings reload that replaces
    // _docker does not affect the running check.
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_async(
        [backend](const OutputCallback&) {
            return QVariant::fromValue(backend->current_windows_boot_time());
        },
        [this, identity](const QVariant& value) {
            _on_restart_boot_time_checked(identity, command_result_from(value));
        });
}

void MainWindow::_on_restart_boot_time_checked(const std::optional<RestartIdentity>& identity,
                                               const CommandResult& result) {
    // The flag is cleared before any early return, so the controls are re-enabled on every path
    // below.
    _is_checking_restart_boot = false;
    _update_control_state();
    // The state may have changed while the boot time was read, for example because the user
    // started an operation.
    if (_installation_state != QLatin1String("restart_required") || _is_busy) {
        return;
    }
    // The prerequisite state is read again from disk; a different identity means a newer restart
    // request has replaced the one that was checked, and that newer request is left alone.
    const OrderedJson prerequisite_state = _prerequisite_state_reader(_config.hollowmark_root);
    if (wsl_prerequisite_restart_identity(prerequisite_state) != identity) {
        return;
    }
    // If the boot time cannot be read, the RunOnce entry is kept, so the next sign-in brings the
    // manager back to try again.
    if (!result.ok) {
        _set_resume_run_once(true);
        return;
    }
    // The restart counts as satisfied only when the current boot time shows that Windows has
    // booted since the request. Until then the RunOnce entry is kept, and the restart prompt is
    // shown if its claim succeeds.
    const QString current_boot_time = result.stdout_text.trimmed();
    if (!wsl_prerequisite_restart_satisfied(prerequisite_state, current_boot_time)) {
        _set_resume_run_once(true);
        _maybe_prompt_pending_windows_restart(prerequisite_state);
        return;
    }
    // The flag is set before the claim, so a claim that fails also ends automatic attempts in this
    // window.
    _automatic_restart_continuation_attempted = true;
    // The claim is recorded in the runtime state together with the boot time; a false result means
    // nothing is started from here.
    if (!claim_prerequisite_auto_resume(_runtime_state_path, prerequisite_state, current_boot_time)) {
        return;
    }
    _installation_state = QStringLiteral("resuming");
    _render_installation_banner();
    _update_control_state();
    _set_status_text(QStringLiteral("status_resuming_after_restart"));
    show_normal();

    // Offline mode is kept in a member because the completion handler needs it; that handler reads
    // the member and resets it.
    _automatic_restart_continuation_offline = _pending_offline_installation();
    std::shared_ptr<DockerBackend> backend = _docker;
    // A local copy is used because the worker lambda must not read members of the window.
    const bool offline = _automatic_restart_continuation_offline;
    _run_operation(
        tr_text(QStringLiteral("automatic_installation_continue")),
        [backend, offline](const OutputCallback& progress) {
            // The offline branch passes the same arguments as the manual offline continue in
            // _continue_installation.
            return offline ? backend->continue_staged_offline_install(true, false, progress)
                           : backend->continue_installation(progress);
        },
        false, false, [this](const CommandResult& done) { _on_automatic_restart_continuation_done(done); });
}

void MainWindow::_on_automatic_restart_continuation_done(const CommandResult& result) {
    // std::exchange reads the flag and resets it in one step, so a later continuation does not
    // inherit the offline mode.
    const bool offline = std::exchange(_automatic_restart_continuation_offline, false);
    // A cancelled run is recognised either by its exit code or by is_cancelled_result. The state
    // is re-read instead of being handled as a failure, and neither the offline record nor the
    // RunOnce entry is touched.
    if (result.returncode == COMMAND_CANCELLED_EXIT_CODE || is_cancelled_result(result)) {
        _refresh_installation_state();
        return;
    }
    // An offline run records its staged outcome. An online run that succeeded without asking for a
    // new restart queues the stack start that follows a restart.
    if (offline) {
        _record_offline_installation_outcome(result);
    } else if (result.ok && result.returncode != WINDOWS_RESTART_EXIT_CODE) {
        _pending_stack_start_after_restart = true;
    }
    // Both paths then go through the shared completion handling.
    _on_continue_installation_done(result);
}

void MainWindow::_on_continue_installation_done(const CommandResult& result) {
    if (result.returncode == WINDOWS_RESTART_EXIT_CODE) {
        // The restart flow already ran in the operation's completion.
        return;
    }
    // A block is something a restart cannot fix, so the RunOnce entry is removed. The joined
    // output is shown in the log view, and a dialog reports the block.
    if (result.returncode == PREREQUISITES_BLOCKED_EXIT_CODE) {
        _set_resume_run_once(false);
        _installation_state = QStringLiteral("blocked");
        _installation_status_details = joined_output(result);
        _render_installation_banner();
        _update_control_state();
        _set_status_text(QStringLiteral("status_error"));
        _update_tray_status(QStringLiteral("error"));
        _log_view->show_text(_installation_status_details);
        ask_message_box(this, _language, QMessageBox::Warning,
                        tr_text(QStringLiteral("prereq_blocked_title")),
                        tr_text(QStringLiteral("prereq_blocked_message")), QMessageBox::Ok, QMessageBox::Ok,
                        QMessageBox::Ok);
        return;
    }
    // On success the RunOnce entry is removed, and the network, storage and installation state are
    // read again.
    if (result.ok) {
        _set_resume_run_once(false);
        _refresh_network_info();
        _refresh_storage();
        _refresh_installation_state();
        return;
    }
    // After a failure, the new state is derived from the prerequisite state on disk. Only
    // restart_required keeps the RunOnce entry; every other state removes it.
    _installation_state =
        installation_state_after_failed_check(_prerequisite_state_reader(_config.hollowmark_root));
    _installation_status_details = joined_output(result);
    _render_installation_banner();
    _update_control_state();
    if (_installation_state == QLatin1String("restart_required")) {
        _set_resume_run_once(true);
        _set_status_text(QStringLiteral("status_restart_required"));
        _update_tray_status(QStringLiteral("restart_required"));
        return;
    }
    _set_resume_run_once(false);
    _set_status_text(QStringLiteral("status_error"));
    _update_tray_status(QStringLiteral("error"));
}

// One button serves both flows: in restart_required it asks for the Windows restart, and in any
// other state it continues the installation.
void MainWindow::_handle_installation_action() {
    if (_installation_state == QLatin1String("restart_required")) {
        _prompt_windows_restart();
        return;
    }
    _continue_installation();
}

void MainWindow::_continue_installation() {
    std::shared_ptr<DockerBackend> backend = _docker;
    // If an offline installation is pending, the staged offline continue runs. Its completion
    // records the offline outcome before the shared handling in _on_continue_installation_done.
    if (_pending_offline_installation()) {
        _run_operation(
            tr_text(QStringLiteral("offline_installation_continue")),
            [backend](const OutputCallback& progress) {
                return backend->continue_staged_offline_install(true, false, progress);
            },
            false, false, [this](const CommandResult& result) { _on_offline_installation_done(result); });
        return;
    }
    _run_operation(
        tr_text(QStringLiteral("installation_continue")),
        [backend](const OutputCallback& progress) { return backend->continue_installation(progress); }, false,
        false, [this](const CommandResult& result) { _on_continue_installation_done(result); });
}

void MainWindow::_record_offline_installation_outcome(const CommandResult& result) {
    // A restart, or a failure after the packages were staged, leaves the installation to continue
    // offline; a success ends it; any other failure changes nothing.
    if (result.returncode == WINDOWS_RESTART_EXIT_CODE || (!result.ok && offline_packages_staged(result))) {
        _set_pending_offline_installation(true);
    } else if (result.ok) {
        _set_pending_offline_installation(false);
        // A success also removes the recorded installation from the runtime state, in a second,
        // separate edit.
        _edit_runtime_state([](OrderedJson& state) { forget_recorded_installation(state); });
    }
}

void MainWindow::_on_offline_installation_done(const CommandResult& result) {
    // The outcome is recorded first, then the banner is rendered again, and only then does the
    // shared handling run.
    _record_offline_installation_outcome(result);
    _render_installation_banner();
    _on_continue_installation_done(result);
}

void MainWindow::_handle_prerequisite_restart_required(const CommandResult&) {
    // The RunOnce entry is registered before anything is shown, and its result decides below
    // whether the restart prompt may be offered. The result of the claim is ignored, so the prompt
    // appears here whether or not it had already been claimed.
    const bool registered = _set_resume_run_once(true);
    claim_prerequisite_restart_prompt(_runtime_state_path,
                                      _prerequisite_state_reader(_config.hollowmark_root));
    // A queued initial autostart is dropped, because the stack cannot start before Windows has
    // restarted.
    _pending_initial_autostart = false;
    _installation_state = QStringLiteral("restart_required");
    _render_installation_banner();
    _update_control_state();
    _set_status_text(QStringLiteral("status_restart_required"));
    _update_tray_status(QStringLiteral("restart_required"));
    _log_view->show_text(tr_text(_pending_offline_installation()
                                     ? QStringLiteral("offline_prereq_restart_message")
                                     : QStringLiteral("prereq_restart_message")));
    show_normal();
    // Without a registration the user is not asked to restart and is told about the failure
    // instead, which follows the same rule as _request_windows_restart.
    if (!registered) {
        _show_windows_restart_failure(tr_text(QStringLiteral("windows_restart_resume_schedule_failed")));
        return;
    }
    _prompt_windows_restart();
}

void MainWindow::_maybe_prompt_pending_windows_restart(const OrderedJson& prerequisite_state) {
    // The claim decides whether the prompt appears at all; when the claim is refused, no dialog is
    // shown.
    if (!claim_prerequisite_restart_prompt(_runtime_state_path, prerequisite_state)) {
        return;
    }
    show_normal();
    _prompt_windows_restart();
}

void MainWindow::_prompt_windows_restart() {
    // No second confirmation dialog is shown while a restart request is already running.
    if (_is_requesting_windows_restart) {
        return;
    }
    const QMessageBox::StandardButton answer = ask_message_box(
        this, _language, QMessageBox::Warning, tr_text(QStringLiteral("windows_restart_confirmation_title")),
        tr_text(QStringLiteral("windows_restart_confirmation_message")), QMessageBox::Yes | QMessageBox::No,
        QMessageBox::No, QMessageBox::No);
    // Only an explicit Yes requests the restart; any other answer leaves the installation in
    // restart_required.
    if (answer == QMessageBox::Yes) {
        _request_windows_restart();
    }
}

void MainWindow::_request_windows_restart() {
    if (_is_requesting_windows_restart) {
        return;
    }
    // Windows is never restarted without a way back into the installation.
    if (!_set_resume_run_once(true)) {
        _show_windows_restart_failure(tr_text(QStringLiteral("windows_restart_resume_schedule_failed")));
        return;
    }
    // The request flag and the busy state are set only after the registration has succeeded, so a
    // failed registration leaves the window usable.
    _is_requesting_windows_restart = true;
    _set_busy(true);
    _set_status_text(QStringLiteral("status_windows_restarting"));
    _update_tray_status(QStringLiteral("restart_required"));
    std::shared_ptr<DockerBackend> backend = _docker;
    // The restart request runs on a worker thread, and its result comes back through
    // command_result_from.
    _run_async([backend](const OutputCallback&) { return QVariant::fromValue(backend->restart_windows()); },
               [this](const QVariant& value) { _on_windows_restart_requested(command_result_from(value)); });
}

void MainWindow::_on_windows_restart_requested(const CommandResult& result) {
    // Both flags are cleared on every outcome, so a failed or cancelled request can be tried
    // again.
    _is_requesting_windows_restart = false;
    _set_busy(false);
    _update_tray_status(QStringLiteral("restart_required"));
    // On success the RunOnce entry stays registered, and the status line and the log both show
    // that Windows is restarting.
    if (result.ok) {
        _set_status_text(QStringLiteral("status_windows_restarting"));
        _log_view->show_text(tr_text(QStringLiteral("status_windows_restarting")));
        return;
    }
    _set_status_text(QStringLiteral("status_restart_required"));
    // The cancelled exit code shows the dedicated cancellation text; any other failure shows the
    // first non-empty output, or the unknown-error text.
    _show_windows_restart_failure(result.returncode == COMMAND_CANCELLED_EXIT_CODE
                                      ? tr_text(QStringLiteral("windows_restart_uac_canceled"))
                                      : result_details(result, tr_text(QStringLiteral("unknown_error"))));
}

void MainWindow::_show_windows_restart_failure(const QString& details) {
    // The details are inserted into the message text under the "details" placeholder.
    ask_message_box(
        this, _language, QMessageBox::Warning, tr_text(QStringLiteral("windows_restart_failed_title")),
        tr_text(QStringLiteral("windows_restart_failed_message"), {{QStringLiteral("details"), details}}),
        QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok);
}

void MainWindow::_run_prerequisite_preparation() {
    std::shared_ptr<DockerBackend> backend = _docker;
    // The completion goes to _on_prerequisites_prepared, which starts the stack only after a
    // successful preparation.
    _run_operation(
        tr_text(QStringLiteral("prereq_install")),
        [backend](const OutputCallback& progress) { return backend->prepare_prerequisites(progress, false); },
        false, false, [this](const CommandResult& result) { _on_prerequisites_prepared(result); });
}

void MainWindow::_on_prerequisites_prepared(const CommandResult& result) {
    // A failure, or a preparation that asks for a restart, ends here; in both cases the RunOnce
    // entry is left as it is.
    if (!result.ok || result.returncode == WINDOWS_RESTART_EXIT_CODE) {
        return;
    }
    // On success the RunOnce entry is removed and the user is informed. _start_stack then runs and
    // checks the prerequisites again.
    _set_resume_run_once(false);
    show_information(this, _language, tr_text(QStringLiteral("prereq_finished_title")),
                     tr_text(QStringLiteral("prereq_finished_message")));
    _start_stack();
}

} // namespace tarnis
