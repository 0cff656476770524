// The installation state: checked shortly after the window is built, it decides the banner and
// whether the stack controls may be used.
#include "app/main_window.h"

#include <QPlainTextEdit>
#include <QSystemTrayIcon>

namespace tarnis {

void MainWindow::refresh_installation_state() {
    if (is_busy) {
        QTimer::singleShot(1500, this, &MainWindow::refresh_installation_state);
        return;
    }
    if (is_checking_installation_state) {
        return;
    }
    is_checking_installation_state = true;
    installation_state = QStringLiteral("checking");
    installation_status_details.clear();
    render_installation_banner();
    update_control_state();
    std::shared_ptr<DockerBackend> backend = docker;
    run_async([backend](const OutputCallback&) { return QVariant::fromValue(backend->check_full_installation()); },
              [this](const QVariant& value) { on_installation_state_checked(command_result_from(value)); });
}

void MainWindow::on_installation_state_checked(const CommandResult& result) {
    is_checking_installation_state = false;
    const OrderedJson prerequisite_state = prerequisite_state_reader(config.hollowmark_root);
    installation_state = result.ok ? QStringLiteral("ready") : installation_state_after_failed_check(prerequisite_state);
    installation_status_details = QStringList{result.stdout_text, result.stderr_text}.join(QStringLiteral("\n\n")).trimmed();
    render_installation_banner();
    update_control_state();

    if (installation_state == QLatin1String("restart_required")) {
        set_status_text(QStringLiteral("status_restart_required"));
        update_tray_status(QStringLiteral("restart_required"));
        pending_initial_autostart = false;
        return;
    }
    if (installation_state == QLatin1String("failed") || installation_state == QLatin1String("blocked")) {
        set_status_text(QStringLiteral("status_error"));
        update_tray_status(QStringLiteral("error"));
    }
    if (installation_state == QLatin1String("ready")) {
        if (pending_initial_autostart) {
            pending_initial_autostart = false;
            QTimer::singleShot(250, this, &MainWindow::start_autostart_target);
        }
        return;
    }
    if (pending_initial_autostart) {
        pending_initial_autostart = false;
        log_view->setPlainText(installation_status_details);
        update_tray_status(QStringLiteral("error"));
        if (tray_icon && QSystemTrayIcon::supportsMessages()) {
            tray_icon->showMessage(config.app_name, tr_text(QStringLiteral("installation_status_pending")),
                                   QSystemTrayIcon::Warning, 7000);
        }
    }
}

void MainWindow::check_installation() {
    std::shared_ptr<DockerBackend> backend = docker;
    run_operation(tr_text(QStringLiteral("check_installation")),
                  [backend](const OutputCallback&) { return backend->check_installation(); }, false);
}

} // namespace tarnis
