// The settings dialog's flow: the versions offered from the signed catalog, saving through the
// configuration writer, the window and backends rebuilt from the written file, and a changed remote
// policy applied to the running stack.
#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/settings_dialog.h"
#include "app/status_model.h"

#include <QLabel>
#include <QPointer>

namespace tarnis {

void MainWindow::_open_settings_dialog() {
    SettingsDialog dialog(_config, _language, !is_linux(), this);
    // The catalog may answer long after the dialog has gone; the answer is then dropped.
    QPointer<SettingsDialog> guard(&dialog);
    const AppConfig config = _config;
    const TrustedKeys keys = _release_keys;
    _run_async(
        [config, keys](const OutputCallback&) {
            return QVariant::fromValue(fetch_stack_version_catalog(config, keys));
        },
        [guard](const QVariant& value) {
            if (!guard || guard->has_finished()) {
                return;
            }
            if (value.metaType() == QMetaType::fromType<StackVersionCatalog>()) {
                guard->apply_stack_version_catalog(value.value<StackVersionCatalog>());
            } else {
                guard->apply_stack_version_catalog(std::nullopt);
            }
        });
    connect(&dialog, &SettingsDialog::save_requested, this,
            [this, &dialog] { _save_settings_dialog(dialog); });
    exec_dialog(dialog);
}

void MainWindow::_save_settings_dialog(SettingsDialog& dialog) {
    const SettingsValues values = normalized_settings_values(dialog.values());
    auto warn = [&](const QString& title, const QString& text) {
        ask_message_box(&dialog, _language, QMessageBox::Warning, title, text, QMessageBox::Ok,
                        QMessageBox::Ok, QMessageBox::Ok);
    };
    const QString invalid = settings_validation_error(values, !is_linux());
    if (!invalid.isEmpty()) {
        // The missing fields by their labels, without the labels' closing colon.
        QStringList fields;
        for (const QString& label_key : missing_required_settings(values, !is_linux())) {
            QString label = tr_text(label_key);
            while (label.endsWith(QLatin1Char(':')) || (!label.isEmpty() && label.back().isSpace())) {
                label.chop(1);
            }
            fields << QStringLiteral("• ") + label;
        }
        warn(tr_text(QStringLiteral("settings_title")),
             tr_text(invalid, {{QStringLiteral("fields"), fields.join(QLatin1Char('\n'))}}));
        return;
    }
    const bool policy_changed = remote_policy_changed(_config, values);
    if (remote_access_switched_off(_config, values) &&
        !ask_question(&dialog, _language, tr_text(QStringLiteral("settings_remote_disable_title")),
                      tr_text(QStringLiteral("settings_remote_disable_message")))) {
        return;
    }
    // An operation may have started while the dialog was open (the "start-stack" message, the
    // autostart, the restart continuation). New backends now would leave it running where Cancel
    // and Quit no longer reach it, so the user saves once it has finished.
    if (_is_busy) {
        show_information(&dialog, _language, tr_text(QStringLiteral("action_running_title")),
                         tr_text(QStringLiteral("action_running_message")));
        return;
    }
    JsonFileError error;
    if (!save_config_values(settings_config_values(values, _config), &error) ||
        !_reload_config_after_settings_update(&error)) {
        warn(tr_text(QStringLiteral("settings_save_failed_title")),
             tr_text(QStringLiteral("settings_save_failed_message"),
                     {{QStringLiteral("details"), error.describe()}}));
        return;
    }
    dialog.accept();
    if (!policy_changed) {
        _set_status_text(QStringLiteral("settings_saved"));
        return;
    }
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(
        tr_text(QStringLiteral("settings_remote_apply")),
        [backend](const OutputCallback& progress) { return backend->apply_remote_policy(progress); }, true,
        true);
}

bool MainWindow::_reload_config_after_settings_update(JsonFileError* error) {
    std::optional<AppConfig> loaded = load_config(error);
    if (!loaded) {
        return false;
    }
    _config = std::move(*loaded);
    // Work already running keeps the backend and record it was started with.
    _docker = _backend_factory(_config);
    _status_docker = _backend_factory(_config);
    _set_backend_language();
    _remote_enabled = remote_services_enabled(_config);
    _expected_services = expected_compose_services(_config);
    _rebuild_service_select();
    _rebuild_log_select();
    setWindowTitle(_config.app_name);
    _title_label->setText(_config.app_name);
    _status_timer.setInterval(_config.refresh_interval_ms);
    _log_timer.setInterval(std::max(_config.refresh_interval_ms, 5000));
    _footer_label->setText(
        tr_text(QStringLiteral("footer"), {{QStringLiteral("version"), _config.app_version}}));
    // The tray keeps its status; its tool tip carries the application name.
    const QString tray_status = _tray_status_key;
    _tray_status_key.clear();
    _update_tray_status(tray_status);
    QTimer::singleShot(0, this, [this] {
        _load_expected_services();
        _refresh_gateway_certificate();
    });
    return true;
}

} // namespace tarnis
