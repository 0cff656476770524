// The stack's start, stop and restart, the service actions, the autostart target and "Open web":
// the flows behind the stack buttons, the tray entries and the "start-stack" message.
#include "app/dialogs.h"
#include "app/log_view.h"
#include "app/main_window.h"
#include "app/stack_flows.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>

namespace tarnis {

namespace {

// Unlike the restart file's helper, this one does not trim, so stderr made only of whitespace is
// still returned; for example, stderr "\n" yields "\n".
QString failure_details(const CommandResult& result, const QString& unknown) {
    if (!result.stderr_text.isEmpty()) {
        return result.stderr_text;
    }
    return result.stdout_text.isEmpty() ? unknown : result.stdout_text;
}

} // namespace

void MainWindow::_start_stack() {
    // The busy notice appears whichever way the start was triggered: the button, the tray or a
    // message.
    if (_is_busy) {
        show_information(this, _language, tr_text(QStringLiteral("action_running_title")),
                         tr_text(QStringLiteral("action_running_message")));
        return;
    }
    // Before the installation is ready, the window is only shown so that its state is visible;
    // nothing starts.
    if (_installation_state != QLatin1String("ready")) {
        show_normal();
        return;
    }
    // A second click while the check runs would start the stack twice.
    if (_is_checking_prerequisites || _is_checking_stack_start_update) {
        return;
    }
    // The flag is set before the check starts, so a repeated call returns at the guard above until
    // _on_prerequisites_checked clears it.
    _is_checking_prerequisites = true;
    _set_status_text(QStringLiteral("prereq_checking"));
    _update_tray_status(QStringLiteral("starting"));
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_async(
        [backend](const OutputCallback&) { return QVariant::fromValue(backend->check_prerequisites()); },
        [this](const QVariant& value) { _on_prerequisites_checked(command_result_from(value)); });
}

void MainWindow::_on_prerequisites_checked(const CommandResult& result) {
    // The flag is cleared first, on every path.
    _is_checking_prerequisites = false;
    if (result.ok) {
        _start_stack_after_prerequisites();
        return;
    }
    const QString details = failure_details(result, tr_text(QStringLiteral("unknown_error")));
    // An autostart with the window hidden shows no dialog. The details go to the log view, the
    // tray and status line show an error, and a tray warning appears for 7000 ms where supported.
    if (_auto_start_stack_requested && !isVisible()) {
        _log_view->show_text(details);
        _update_tray_status(QStringLiteral("error"));
        _set_status_text(QStringLiteral("status_error"));
        if (_tray_messages_supported()) {
            _show_tray_message(tr_text(QStringLiteral("autostart_prereq_missing")), QSystemTrayIcon::Warning,
                               7000);
        }
        return;
    }
    // Otherwise the user is asked. Declining leaves the error status; accepting runs the
    // preparation, which starts the stack when it succeeds.
    if (!ask_scrollable_question(this, _language, tr_text(QStringLiteral("prereq_missing_title")),
                                 tr_text(QStringLiteral("prereq_missing_intro")), details)) {
        _update_tray_status(QStringLiteral("error"));
        _set_status_text(QStringLiteral("status_error"));
        return;
    }
    _run_prerequisite_preparation();
}

// The prerequisites are there; a due stack update is installed as the start, otherwise the
// start itself follows.
void MainWindow::_start_stack_after_prerequisites() {
    _check_stack_start_update();
}

void MainWindow::_run_pinned_stack_start(const QString& update_check_failure) {
    std::shared_ptr<DockerBackend> backend = _docker;
    // The completion records that the stack should start automatically, but only when
    // _changes_runtime_state accepts the result.
    _run_operation(
        tr_text(QStringLiteral("stack_start")),
        [backend](const OutputCallback& progress) { return backend->up(progress); }, true, true,
        [this](const CommandResult& result) { _remember_stack_autostart(result, true); });
    // _is_busy is checked after _run_operation, so the notice is added only if the operation
    // actually began; an empty failure text adds nothing.
    if (!update_check_failure.isEmpty() && _is_busy) {
        // One entry, so that the text's own lines keep their reading order on top of the view.
        _prepend_log_lines({tr_text(QStringLiteral("update_check_failed_message"),
                                    {{QStringLiteral("details"), update_check_failure}})});
    }
}

void MainWindow::_start_autostart_target() {
    // Only a ready installation may start the stack; until then the user is shown the window.
    if (_installation_state != QLatin1String("ready")) {
        show_normal();
        return;
    }
    // The target is promoted before the start, and it stays promoted even if _start_stack then
    // returns early because the window is busy or a check is running.
    _edit_runtime_state([](OrderedJson& state) { promote_service_autostart_target(state); });
    _start_stack();
}

void MainWindow::_stop_stack() {
    std::shared_ptr<DockerBackend> backend = _docker;
    // A stop records the autostart as disabled, whereas a restart records it as enabled.
    _run_operation(
        tr_text(QStringLiteral("stack_stop")),
        [backend](const OutputCallback& progress) { return backend->down(progress); }, true, true,
        [this](const CommandResult& result) { _remember_stack_autostart(result, false); });
}

void MainWindow::_restart_stack() {
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(
        tr_text(QStringLiteral("stack_restart")),
        [backend](const OutputCallback& progress) { return backend->restart(progress); }, true, true,
        [this](const CommandResult& result) { _remember_stack_autostart(result, true); });
}

void MainWindow::_service_action(const QString& action) {
    // The "all services" entry carries no data, so it reads as an empty service and produces the
    // warning below.
    const QString service = _service_combo->currentData().toString();
    if (service.isEmpty()) {
        ask_message_box(this, _language, QMessageBox::Warning,
                        tr_text(QStringLiteral("choose_service_title")),
                        tr_text(QStringLiteral("choose_service_message")), QMessageBox::Ok, QMessageBox::Ok,
                        QMessageBox::Ok);
        return;
    }
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(
        tr_text(QStringLiteral("service_") + action),
        [backend, action, service](const OutputCallback& progress) {
            return backend->service_action(action, service, progress);
        },
        true, true,
        [this, action, service](const CommandResult& result) {
            _remember_service_autostart(result, action, service);
        });
}

bool MainWindow::_changes_runtime_state(const CommandResult& result) const {
    // Only an ok result that neither carries the restart exit code nor is classed by the backend
    // as needing a restart changes the remembered autostart. _docker is read at call time, so
    // after a settings reload the newer backend makes this judgement.
    return result.ok && result.returncode != WINDOWS_RESTART_EXIT_CODE &&
           !_docker->is_restart_required_result(result);
}

void MainWindow::_remember_stack_autostart(const CommandResult& result, bool enabled) {
    if (!_changes_runtime_state(result)) {
        return;
    }
    // Nothing is written for failed results or for results that ask for a restart.
    _edit_runtime_state(
        [this, enabled](OrderedJson& state) { record_stack_autostart(state, _config, enabled); });
}

void MainWindow::_remember_service_autostart(const CommandResult& result, const QString& action,
                                             const QString& service) {
    if (!_changes_runtime_state(result)) {
        return;
    }
    _edit_runtime_state([this, &action, &service](OrderedJson& state) {
        // The record uses the configuration that is current when the completion runs.
        record_service_autostart(state, _config, action, service);
    });
}

// Maps a flow key to its action. An unknown key gives an empty function, and calling that would
// throw std::bad_function_call.
std::function<void()> MainWindow::_stack_flow(const QString& key) {
    if (key == QLatin1String("stack_start")) {
        return [this] { _start_stack(); };
    }
    if (key == QLatin1String("stack_stop")) {
        return [this] { _stop_stack(); };
    }
    if (key == QLatin1String("stack_restart")) {
        return [this] { _restart_stack(); };
    }
    if (key == QLatin1String("open_web")) {
        return [this] { _open_web(); };
    }
    if (key.startsWith(QLatin1String("service_"))) {
        // The "service_" prefix is eight characters long, so "service_restart" passes "restart" as
        // the action.
        return [this, action = key.mid(8)] { _service_action(action); };
    }
    return {};
}

void MainWindow::_open_web() {
    // The address is localised first; if no browser opens it, a dialog offers the address to copy.
    const QUrl url = localized_web_url(_config.web_url, _language);
    if (!_url_opener(url)) {
        show_address_to_copy(this, _language, tr_text(QStringLiteral("open_web_no_browser_title")),
                             tr_text(QStringLiteral("open_web_no_browser_message")), url.toString());
    }
}

} // namespace tarnis
