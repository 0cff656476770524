// The maintenance menu's entries beyond backup and restore: repair, the offline installation and
// its two direct scripts, the registry login with the dialog for a refused pull, and diagnostics.
#include "app/dialogs.h"
#include "app/installation_state.h"
#include "app/main_window.h"
#include "app/maintenance_dialogs.h"
#include "backends/diagnostics.h"
#include "backends/docker_backend_base.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace tarnis {

void MainWindow::_repair_installation() {
    if (_refuse_while_busy()) {
        return;
    }
    const QString title = tr_text(QStringLiteral("repair_title"));
    // The repair works on the configured folders, so the question names those.
    const TrArgs folders = {{QStringLiteral("deploy_dir"), _config.deploy_dir},
                            {QStringLiteral("backup_dir"),
                             join_native_path(_config.hollowmark_root, QStringLiteral("repair-backups"))}};
    // Declining the question ends the repair before anything runs.
    if (!ask_question(this, _language, title, tr_text(QStringLiteral("repair_question"), folders))) {
        return;
    }
    std::shared_ptr<DockerBackend> backend = _docker;
    // The repair's results are refreshed afterwards (refresh_after true), without status tracking.
    _run_operation(
        title, [backend](const OutputCallback&) { return backend->repair_from_release_zip(true); }, true,
        false,
        [this](const CommandResult& result) {
            // A repaired installation may be complete now; the banner should say so.
            if (result.ok && !is_cancelled_result(result)) {
                // Skipped on failure and on cancel, since the installation state is unchanged
                // then.
                _refresh_installation_state();
            }
        });
}

void MainWindow::_run_offline_update() {
    if (_refuse_while_busy()) {
        return;
    }
    const QStringList paths = choose_offline_packages(this, _language);
    // No chosen package ends the update silently.
    if (paths.isEmpty()) {
        return;
    }
    const QString title = tr_text(QStringLiteral("offline_update_select_title"));
    // A choice that is not a valid set of packages is refused with a warning, before any backup
    // question.
    if (!is_offline_package_choice(paths)) {
        ask_message_box(this, _language, QMessageBox::Warning, title,
                        tr_text(QStringLiteral("offline_update_invalid")), QMessageBox::Ok, QMessageBox::Ok,
                        QMessageBox::Ok);
        return;
    }
    const QString label = tr_text(QStringLiteral("offline_update"));
    // Only a running installation has data worth a backup; an unfinished one is installed without.
    UpdateBackupChoice backup;
    if (_installation_state == QLatin1String("ready")) {
        // Declining the backup question cancels the whole update; only the ready state asks at
        // all.
        const std::optional<UpdateBackupChoice> choice = _ask_update_backup(label);
        if (!choice) {
            return;
        }
        backup = *choice;
    }
    // Set before the run, so that a restart or a crash half-way still continues offline.
    const bool pending_before = _pending_offline_installation();
    _set_pending_offline_installation(true);
    // The banner is redrawn at once so it reflects the pending offline installation.
    _render_installation_banner();
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(
        label,
        [backend, paths, backup](const OutputCallback& progress) {
            // The backend gets the negation of create_backup as its second argument.
            return backend->install_offline_package_zips(paths, !backup.create_backup, backup.compress_backup,
                                                         progress);
        },
        true, false,
        [this, pending_before](const CommandResult& result) {
            _on_offline_update_done(result, pending_before);
        });
}

void MainWindow::_on_offline_update_done(const CommandResult& result, bool pending_before) {
    const bool staged = offline_packages_staged(result);
    // A restart request or staged packages keep the flag, so the continuation after the restart
    // still takes the offline path; this check runs before the cancel check, so it also applies to
    // a cancelled run.
    if (!result.ok && result.returncode != WINDOWS_RESTART_EXIT_CODE && !staged) {
        // Nothing offline is staged: a later continuation must not take the offline path.
        _set_pending_offline_installation(pending_before);
    }
    // A cancel only redraws the banner and rereads the state, without the installation's
    // completion handling.
    if (is_cancelled_result(result)) {
        _render_installation_banner();
        _refresh_installation_state();
        return;
    }
    _on_offline_installation_done(result);
}

void MainWindow::_start_offline() {
    if (_refuse_while_busy()) {
        return;
    }
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(tr_text(QStringLiteral("start_offline")),
                   [backend](const OutputCallback& progress) { return backend->start_offline(progress); });
}

void MainWindow::_load_offline_images() {
    if (_refuse_while_busy()) {
        return;
    }
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(tr_text(QStringLiteral("load_offline_images")), [backend](const OutputCallback& progress) {
        return backend->load_offline_images(progress);
    });
}

void MainWindow::_ghcr_login() {
    // The menu's login, which never starts the stack afterwards.
    _ghcr_login(false);
}

void MainWindow::_ghcr_login(bool start_stack_after_success) {
    if (_refuse_while_busy()) {
        return;
    }
    std::optional<QString> token = ask_registry_token(this, _language);
    // No token means the dialog was dismissed, and nothing runs.
    if (!token) {
        return;
    }
    std::shared_ptr<DockerBackend> backend = _docker;
    // The token is moved into the worker's capture; the login refreshes nothing and tracks no
    // status.
    _run_operation(
        tr_text(QStringLiteral("ghcr_login_title")),
        [backend, token = std::move(*token)](const OutputCallback&) { return backend->ghcr_login(token); },
        false, false,
        [this, start_stack_after_success](const CommandResult& result) {
            // The stack starts only when the caller asked for it and the login succeeded without a
            // cancel.
            if (start_stack_after_success && result.ok && !is_cancelled_result(result)) {
                _start_stack();
            }
        });
}

void MainWindow::_show_ghcr_unauthorized_dialog(const QString& message) {
    // Only when the user chooses to log in is the login scheduled, with the stack started after
    // it.
    if (ask_ghcr_login_after_unauthorized(this, _language, message)) {
        // After the failed operation has finished its own completion.
        QTimer::singleShot(0, this, [this] { _ghcr_login(true); });
    }
}

void MainWindow::_collect_diagnostics() {
    if (_refuse_while_busy()) {
        return;
    }
    // The path is fixed before the run and captured, so the completion looks for the same file the
    // backend wrote.
    const QString zip_path = diagnostics_zip_path(_config.hollowmark_root, QDateTime::currentDateTime());
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(
        tr_text(QStringLiteral("collect_diagnostics")),
        [backend, zip_path](const OutputCallback& progress) {
            return backend->collect_diagnostics(zip_path, progress);
        },
        false, false,
        [this, zip_path](const CommandResult& result) { _on_diagnostics_collected(result, zip_path); });
}

void MainWindow::_on_diagnostics_collected(const CommandResult& result, const QString& zip_path) {
    // A failed or cancelled collection opens nothing.
    if (!result.ok || is_cancelled_result(result)) {
        return;
    }
    const QFileInfo zip(zip_path);
    // Opens the folder holding the archive, not the archive itself, and only when the file exists.
    if (zip.isFile()) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(zip.absolutePath()));
    }
}

} // namespace tarnis
