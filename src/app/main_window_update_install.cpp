// Installing an online release: the backup questions, the download with its progress bar, the
// installation through the backend, the bookkeeping of installed versions, the restart after a
// staged manager update, and the update check that a stack start runs first.
#include "app/dialogs.h"
#include "app/download_progress_panel.h"
#include "app/log_view.h"
#include "app/main_window.h"
#include "backends/interrupted_runs.h"
#include "app/online_update_install.h"
#include "backends/release_update.h"
#include "config/paths.h"
#include "config/runtime_state.h"

#include <QLabel>
#include <QSystemTrayIcon>
#include <QTimer>

namespace tarnis {

namespace {

constexpr int MANAGER_RESTART_DELAY_MS = 1200;
constexpr int MANAGER_RESTART_TRAY_MS = 2500;

} // namespace

void MainWindow::_install_online_update(const UpdateInfo& release, const OnlineInstallOptions& options) {
    if (_refuse_while_busy()) {
        return;
    }
    const bool manager_required = manager_update_required(release, _config.app_version);
    const bool update_manager = options.update_manager.value_or(manager_required);
    // A manager update goes alone; the components follow after the restart.
    const bool update_components = options.update_components && !update_manager;
    // On Linux the manager comes from its package and never replaces itself: asking for a manager
    // update says how to install the package, and nothing is downloaded or recorded.
    if (is_linux() && update_manager) {
        ask_message_box(this, _language, QMessageBox::Information,
                        tr_text(QStringLiteral("update_available_title")),
                        tr_text(QStringLiteral("linux_manager_update_through_package"),
                                {{QStringLiteral("version"), release_manager_version(release)}}),
                        QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok);
        return;
    }
    if (release.release_zip_url.trimmed().isEmpty()) {
        ask_message_box(this, _language, QMessageBox::Warning,
                        tr_text(QStringLiteral("update_available_title")),
                        tr_text(QStringLiteral("update_download_unavailable"),
                                {{QStringLiteral("version"), release.version}}),
                        QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok);
        return;
    }
    const QString label = options.label.isEmpty() ? tr_text(QStringLiteral("update")) : options.label;
    UpdateBackupChoice backup;
    if (update_components) {
        const std::optional<UpdateBackupChoice> chosen =
            options.forced_backup ? options.forced_backup : _ask_update_backup(label);
        if (!chosen) {
            return;
        }
        backup = *chosen;
    }

    OnlineUpdateJob job;
    job.release = release;
    job.options.skip_backup = !backup.create_backup;
    job.options.compress_backup = backup.create_backup && backup.compress_backup;
    job.options.update_docker = update_components;
    job.options.update_manager = update_manager;
    job.options.require_manager_exe = update_manager && manager_required;
    job.options.respect_stack_image_tags = options.respect_stack_image_tags;
    job.start_line =
        tr_text(QStringLiteral("update_download_start"), {{QStringLiteral("url"), release.release_zip_url}});
    job.progress_format = tr_text(QStringLiteral("update_download_progress"));

    // The relay is the panel's only link to the task; it goes on the UI thread once both let go.
    const std::shared_ptr<DownloadProgressRelay> relay(new DownloadProgressRelay,
                                                       [](DownloadProgressRelay* r) { r->deleteLater(); });
    connect(relay.get(), &DownloadProgressRelay::progressed, _download_progress,
            &DownloadProgressPanel::show_progress);
    connect(relay.get(), &DownloadProgressRelay::ended, this, [this] {
        _download_progress->end();
        _download_cancellation.reset();
    });
    auto cancellation = std::make_shared<TransferCancellation>();
    DownloadObserver observer;
    observer.on_chunk = [relay](qint64 received, std::optional<qint64> total) {
        Q_EMIT relay->progressed(received, total.value_or(-1));
    };
    observer.on_end = [relay] { Q_EMIT relay->ended(); };

    std::shared_ptr<DockerBackend> backend = _docker;
    DoneCallback completion = options.completion;
    if (!completion) {
        completion = [this, release, update_components, update_manager](const CommandResult& result) {
            _on_online_update_installed(release, result, update_components, update_manager, true);
        };
    }
    _run_operation(
        label,
        [job, backend, cancellation, observer](const OutputCallback& progress) {
            return execute_online_update(job, *backend, progress, cancellation.get(), observer);
        },
        true, update_components,
        [this, completion](const CommandResult& result) {
            _download_progress->end();
            _download_cancellation.reset();
            completion(result);
        });
    if (_is_busy) {
        _download_cancellation = cancellation;
    }
}

bool MainWindow::_cancel_update_download() {
    if (!_download_cancellation || _download_cancellation->is_cancelled()) {
        return false;
    }
    _download_cancellation->cancel();
    return true;
}

void MainWindow::_on_online_update_installed(const UpdateInfo& release, const CommandResult& result,
                                             bool components_updated, bool manager_updated,
                                             bool show_message) {
    // A release whose only failure came after the stack was up (network access) is installed: not
    // recording it would install it again at every start for as long as that cause lasts.
    if (!update_counts_as_installed(result)) {
        return;
    }
    const bool manager_staged = manager_updated && manager_update_required(release, _config.app_version);
    _edit_runtime_state([&](OrderedJson& state) {
        record_installed_release(state, release,
                                 current_installed_versions(_config, state, _displayed_rows),
                                 components_updated, manager_staged);
    });
    _footer_label->setText(
        tr_text(QStringLiteral("footer"), {{QStringLiteral("version"), _config.app_version}}));
    if (manager_staged) {
        _restart_for_manager_update(release_manager_version(release), true);
        return;
    }
    // A failure after the installation was shown as an error already.
    if (!show_message || !result.ok) {
        return;
    }
    const QString text_key = components_updated ? QStringLiteral("update_components_install_success_message")
                                                : QStringLiteral("update_install_pending_restart_message");
    show_information(this, _language, tr_text(QStringLiteral("update_install_success_title")),
                     tr_text(text_key, {{QStringLiteral("version"), release.version}}));
}

void MainWindow::_restart_for_manager_update(const QString& version, bool show_message) {
    const TrArgs args = {{QStringLiteral("version"), version}};
    _set_status_text(QStringLiteral("update_install_restarting_message"), args);
    _log_view->show_text(tr_text(QStringLiteral("update_install_restarting_message"), args));
    _update_tray_status(QStringLiteral("starting"));
    if (!show_message) {
        _quit_now();
        return;
    }
    if (_tray_messages_supported()) {
        _show_tray_message(tr_text(QStringLiteral("update_install_restarting_message"), args),
                           QSystemTrayIcon::Information, MANAGER_RESTART_TRAY_MS);
    }
    QTimer::singleShot(MANAGER_RESTART_DELAY_MS, this, &MainWindow::_quit_now);
}

void MainWindow::_check_stack_start_update() {
    const OrderedJson state = read_runtime_state_file(_runtime_state_path).state;
    // The stack start honours only the skipped component update, not the manager's.
    OnlineCheckRequest request = online_check_request(_config, state, true, _displayed_rows);
    request.skips.component = skipped_component_update(state);
    _is_checking_stack_start_update = true;
    _run_async(
        [request](const OutputCallback&) {
            return QVariant::fromValue(StackStartUpdateCheck{resolve_stack_start_update(request)});
        },
        [this](const QVariant& value) { _on_stack_start_update_checked(value); });
}

void MainWindow::_on_stack_start_update_checked(const QVariant& value) {
    _is_checking_stack_start_update = false;
    const QString unknown = tr_text(QStringLiteral("unknown_error"));
    if (value.metaType() != QMetaType::fromType<StackStartUpdateCheck>()) {
        const CommandResult failed = command_result_from(value);
        QString details = failed.stderr_text.isEmpty() ? failed.stdout_text : failed.stderr_text;
        _run_pinned_stack_start(details.isEmpty() ? unknown : details);
        return;
    }
    const UpdateCheckResult check = value.value<StackStartUpdateCheck>().result;
    _edit_runtime_state(
        [&check](OrderedJson& state) { record_accepted_document_sequences(state, check.accepted_sequences); });
    if (!check.ok) {
        _run_pinned_stack_start(check.error.isEmpty() ? unknown : check.error);
        return;
    }
    if (!check.update_available || !check.info) {
        _run_pinned_stack_start(QString());
        return;
    }
    const UpdateInfo release = *check.info;
    // Starting the installed version is the job; the update before it is a side job that never
    // blocks it: a release that failed here once is left to the maintenance menu.
    const OrderedJson state = read_runtime_state_file(_runtime_state_path).state;
    if (json_to_qstring(state.value(runtime_key::STACK_START_FAILED_RELEASE, OrderedJson())) == release.version) {
        _run_pinned_stack_start(QString());
        return;
    }
    if (release.release_zip_url.trimmed().isEmpty()) {
        _run_pinned_stack_start(
            tr_text(QStringLiteral("update_download_unavailable"), {{QStringLiteral("version"), release.version}}));
        return;
    }
    OnlineInstallOptions options;
    options.update_components = true;
    options.update_manager = false;
    options.label = tr_text(QStringLiteral("stack_start"));
    options.forced_backup = UpdateBackupChoice{true, false};
    options.respect_stack_image_tags = true;
    // The update brings the stack up itself, so it stands for the start. When it fails, nothing
    // of it stays (the update rolls back), and the installed version is started after all; only a
    // rollback that did not finish (its journal is left) or a cancel keeps the stack as it is.
    options.completion = [this, release](const CommandResult& result) {
        _on_online_update_installed(release, result, true, false, false);
        if (update_counts_as_installed(result)) {
            _edit_runtime_state([](OrderedJson& state) { state.erase(runtime_key::STACK_START_FAILED_RELEASE); });
            _remember_stack_autostart(result, true);
            return;
        }
        if (_last_operation_cancelled) {
            return;
        }
        _edit_runtime_state(
            [&](OrderedJson& state) { state[runtime_key::STACK_START_FAILED_RELEASE] = release.version.toStdString(); });
        if (!journalled_run_kinds(_config).isEmpty()) {
            return;
        }
        QString details = result.stderr_text.trimmed().isEmpty() ? result.stdout_text : result.stderr_text;
        details = details.trimmed().section(QLatin1Char('\n'), -1);
        _run_pinned_stack_start(QString());
        if (_is_busy) {
            _prepend_log_lines({tr_text(QStringLiteral("stack_start_update_failed_message"),
                                        {{QStringLiteral("version"), release.version},
                                         {QStringLiteral("details"), details}})});
        }
    };
    _install_online_update(release, options);
}

} // namespace tarnis
