// Backup and restore from the maintenance menu, and the backup question that an update asks.

#include "app/backup_dialogs.h"
#include "app/dialogs.h"
#include "app/main_window.h"
#include "backends/docker_backend_base.h"

namespace tarnis {

// Returns false and does nothing when no operation runs. When one runs, it shows the "action
// running" message and returns true, so each backup entry point returns before any of its dialogs.
bool MainWindow::_refuse_while_busy() {
    if (!_is_busy) {
        return false;
    }
    // Asked before the questions, so that nobody answers them for an operation that cannot start.
    show_information(this, _language, tr_text(QStringLiteral("action_running_title")),
                     tr_text(QStringLiteral("action_running_message")));
    return true;
}

// Thin wrapper: the dialog gets the window's language and the configured retention days to show
// with the privacy question.
bool MainWindow::_confirm_backup_privacy(const QString& title) {
    return confirm_backup_privacy(this, _language, title, _config.backup_retention_days);
}

std::optional<UpdateBackupChoice> MainWindow::_ask_update_backup(const QString& title) {
    return ask_update_backup(this, _language, title, _config.backup_retention_days);
}

void MainWindow::_create_backup() {
    if (_refuse_while_busy()) {
        return;
    }
    // An empty optional means the user cancelled. A present value is the compression choice handed
    // to the backend.
    const std::optional<bool> compress = ask_create_backup(this, _language, _config.backup_retention_days);
    if (!compress) {
        return;
    }
    // The lambda captures its own copy of the shared pointer. The backend therefore stays alive
    // for the whole run, even if `_docker` is replaced meanwhile (for example by a settings
    // reload).
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(tr_text(QStringLiteral("create_backup")),
                   [backend, compress = *compress](const OutputCallback& progress) {
                       return backend->backup(compress, progress);
                   });
}

void MainWindow::_restore_backup() {
    if (_refuse_while_busy()) {
        return;
    }
    // The restore dialog is given the installation's `state` and `media` folders as the places a
    // backup is restored into.
    const RestoreTargets targets{join_native_path(_config.hollowmark_root, QStringLiteral("state")),
                                 join_native_path(_config.hollowmark_root, QStringLiteral("media"))};
    const std::optional<RestoreChoice> choice =
        ask_restore_backup(this, _language, _config.backup_root, targets);
    if (!choice) {
        return;
    }
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(tr_text(QStringLiteral("restore_backup_title")),
                   [backend, choice = *choice](const OutputCallback& progress) {
                       // The chosen backup's path and whether to restore its configuration are
                       // copied into the lambda along with the choice.
                       return backend->restore_backup(choice.backup_path, choice.restore_config, progress);
                   });
}

} // namespace tarnis
