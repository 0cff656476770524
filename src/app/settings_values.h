#pragma once

#include "config/app_config.h"
#include "updates/signature.h"

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>

namespace tarnis {

// The settings the dialog edits, one field per configuration key, as the controls hold them.
struct SettingsValues {
    QString web_url;
    int log_tail_lines = 0;
    int refresh_interval_ms = 0;
    bool update_check_on_start = false;
    bool auto_start_wsl_docker = false;
    bool auto_start_stack_on_launch = false;
    TextMap stack_image_tags; // the selected tag of each stack component
    bool remote_gateway_enabled = false;
    bool remote_mobile_access_enabled = false;
    bool remote_browser_access_enabled = false;
    QString remote_gateway_public_url;
    int remote_gateway_public_port = 0;
    bool remote_gateway_require_tls = false;
    QString backup_root;
    int backup_retention_days = 0;
    QString wsl_distribution;
    QString compose_project_dir;
    QString hollowmark_root;
    QString deploy_dir;
    QString scripts_dir;
    bool skip_wsl_prerequisites = false;

    friend bool operator==(const SettingsValues&, const SettingsValues&) = default;
};

// What the dialog starts with: the loaded configuration, access switches under the dependency rule
// and a stored port of 0 as the default port.
SettingsValues settings_values_from_config(const AppConfig& config);

// The values as they are checked and saved: texts trimmed, mobile access only with the gateway and
// browser access only with mobile access.
SettingsValues normalized_settings_values(SettingsValues values);

// An http or https URL with a host (scheme letters in any case).
bool is_valid_gateway_url(const QString& url);

// The text key of the first rule the (normalised) values break, or an empty text. The WSL
// distribution is required only where the dialog shows it.
QString settings_validation_error(const SettingsValues& values, bool wsl_distribution_required);

// The text keys of the labels of the required fields that the (normalised) values leave empty, in
// the dialog's order; "settings_required_fields" names them.
QStringList missing_required_settings(const SettingsValues& values, bool wsl_distribution_required);

// Whether any of the three remote-access switches differs from the loaded configuration, and
// whether any of them goes from on to off.
bool remote_policy_changed(const AppConfig& loaded, const SettingsValues& values);
bool remote_access_switched_off(const AppConfig& loaded, const SettingsValues& values);

// The keys the dialog saves, in the dialog's order, for save_config_values: a value that equals its
// default is null (removed from the file), except the mobile and browser access switches, which are
// always stored. The pinned tags are the loaded map with each component's selection put in.
OrderedJson settings_config_values(const SettingsValues& values, const AppConfig& loaded);

// The versions the signed release catalog offers for the pinned image tags.
struct StackVersionCatalog {
    bool loaded = false; // the catalog (or the manifest behind it) named at least one release
    // "latest" and then the versions of each stack component, newest first.
    QMap<QString, QStringList> options;
};

// Reads the catalog with the configured URLs (the latest-release manifest as fallback); blocking,
// for a background task.
StackVersionCatalog fetch_stack_version_catalog(const AppConfig& config, const TrustedKeys& keys);

// The entries of one component's selection list once the catalog answered: its options (just
// "latest" when it has none) and the current selection after them when they lack it.
QStringList stack_version_items(const QStringList& options, const QString& selected);

} // namespace tarnis

Q_DECLARE_METATYPE(tarnis::StackVersionCatalog)
