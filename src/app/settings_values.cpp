/*
 * Turns the loaded configuration into the flat values the settings dialog edits, and those values
 * back into the JSON that save_config_values applies. The usual order is:
 * settings_values_from_config fills the dialog, normalized_settings_values trims the texts and
 * applies the access dependency, then settings_validation_error checks the result and
 * settings_config_values writes only what differs from the defaults. The remote-policy helpers
 * compare the edited values with the loaded configuration. fetch_stack_version_catalog runs off
 * the UI thread, and stack_version_items builds each component's selection list from its answer.
 */
#include "app/settings_values.h"

#include "app/update_state.h"

#include "config/constants.h"
#include "updates/update_selection.h"
#include "updates/version.h"

#include <QUrl>

#include <type_traits>

namespace tarnis {

namespace {

// Converts to UTF-8 std::string, the form the JSON keys and values take.
std::string utf8(const QString& text) {
    return text.toStdString();
}

} // namespace

SettingsValues settings_values_from_config(const AppConfig& config) {
    SettingsValues v;
    v.web_url = config.web_url;
    v.log_tail_lines = config.log_tail_lines;
    v.refresh_interval_ms = config.refresh_interval_ms;
    v.update_check_on_start = config.update_check_on_start;
    v.auto_start_wsl_docker = config.auto_start_wsl_docker;
    v.auto_start_stack_on_launch = config.auto_start_stack_on_launch;
    // Each known component gets an entry, so the dialog has a selection for all of them; a
    // component the file does not pin shows LATEST_IMAGE_TAG. Tags of components outside
    // STACK_IMAGE_COMPONENTS are not copied here.
    for (const QString& component : STACK_IMAGE_COMPONENTS) {
        v.stack_image_tags.insert(component, config.stack_image_tags.value(component, LATEST_IMAGE_TAG));
    }
    v.remote_gateway_enabled = config.remote_gateway_enabled;
    v.remote_mobile_access_enabled = config.remote_mobile_access_enabled;
    v.remote_browser_access_enabled = config.remote_browser_access_enabled;
    v.remote_gateway_public_url = config.remote_gateway_public_url;
    // A stored port of 0 is shown as DEFAULT_REMOTE_GATEWAY_PUBLIC_PORT rather than as 0.
    v.remote_gateway_public_port = config.remote_gateway_public_port == 0 ? DEFAULT_REMOTE_GATEWAY_PUBLIC_PORT
                                                                          : config.remote_gateway_public_port;
    v.remote_gateway_require_tls = config.remote_gateway_require_tls;
    v.backup_root = config.backup_root;
    v.backup_retention_days = config.backup_retention_days;
    v.wsl_distribution = config.wsl_distribution;
    v.compose_project_dir = config.compose_project_dir;
    v.hollowmark_root = config.hollowmark_root;
    v.deploy_dir = config.deploy_dir;
    v.scripts_dir = config.scripts_dir;
    v.skip_wsl_prerequisites = config.skip_wsl_prerequisites;
    // The switches open as the dependency rule shows them.
    v.remote_mobile_access_enabled = v.remote_gateway_enabled && v.remote_mobile_access_enabled;
    // Browser uses the already corrected mobile value, so the order matters: with the gateway off
    // and both access switches on, mobile becomes false and then browser becomes false.
    v.remote_browser_access_enabled = v.remote_mobile_access_enabled && v.remote_browser_access_enabled;
    return v;
}

SettingsValues normalized_settings_values(SettingsValues v) {
    // The eight free-text fields are trimmed; pinned tags and numbers are left as they are.
    for (QString* text : {&v.web_url, &v.backup_root, &v.wsl_distribution, &v.compose_project_dir,
                          &v.hollowmark_root, &v.deploy_dir, &v.scripts_dir, &v.remote_gateway_public_url}) {
        *text = text->trimmed();
    }
    v.remote_mobile_access_enabled = v.remote_gateway_enabled && v.remote_mobile_access_enabled;
    v.remote_browser_access_enabled = v.remote_mobile_access_enabled && v.remote_browser_access_enabled;
    return v;
}

bool is_valid_gateway_url(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    return parsed.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !parsed.host().isEmpty();
}

QStringList missing_required_settings(const SettingsValues& v, bool wsl_distribution_required) {
    // A null pointer leaves the WSL row out of the check. The list order sets the order of the
    // returned label keys.
    const std::pair<const QString*, const char*> fields[] = {
        {&v.web_url, "settings_web_url"},
        {&v.backup_root, "settings_backup_root"},
        {wsl_distribution_required ? &v.wsl_distribution : nullptr, "settings_wsl_distribution"},
        {&v.compose_project_dir, "settings_compose_project_dir"},
        {&v.hollowmark_root, "settings_hollowmark_root"},
        {&v.deploy_dir, "settings_deploy_dir"},
        {&v.scripts_dir, "settings_scripts_dir"},
    };
    QStringList missing;
    for (const auto& [value, label_key] : fields) {
        // Only empty text counts as missing, so a whitespace-only value counts as filled unless
        // the values were normalised first.
        if (value && value->isEmpty()) {
            missing << QString::fromLatin1(label_key);
        }
    }
    return missing;
}

QString settings_validation_error(const SettingsValues& v, bool wsl_distribution_required) {
    // Missing fields are reported before anything else, so only one key comes back.
    if (!missing_required_settings(v, wsl_distribution_required).isEmpty()) {
        return QStringLiteral("settings_required_fields");
    }
    // The gateway URL is checked only while the gateway is on; with it off, any URL text passes
    // and is saved.
    if (v.remote_gateway_enabled) {
        if (!is_valid_gateway_url(v.remote_gateway_public_url)) {
            return QStringLiteral("settings_remote_gateway_invalid_url");
        }
        if (v.remote_gateway_require_tls &&
            QUrl(v.remote_gateway_public_url).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) !=
                0) {
            return QStringLiteral("settings_remote_gateway_https_required");
        }
    }
    return {};
}

bool remote_policy_changed(const AppConfig& loaded, const SettingsValues& v) {
    return loaded.remote_gateway_enabled != v.remote_gateway_enabled ||
           loaded.remote_mobile_access_enabled != v.remote_mobile_access_enabled ||
           loaded.remote_browser_access_enabled != v.remote_browser_access_enabled;
}

bool remote_access_switched_off(const AppConfig& loaded, const SettingsValues& v) {
    // Only on-to-off transitions count; switching something on returns false.
    return (loaded.remote_gateway_enabled && !v.remote_gateway_enabled) ||
           (loaded.remote_mobile_access_enabled && !v.remote_mobile_access_enabled) ||
           (loaded.remote_browser_access_enabled && !v.remote_browser_access_enabled);
}

OrderedJson settings_config_values(const SettingsValues& v, const AppConfig& loaded) {
    OrderedJson tags = OrderedJson::object();
    // Starting from the loaded map keeps tags of components the dialog does not list; an empty
    // selection is stored as LATEST_IMAGE_TAG. The tags object is always written whole, never
    // compared with defaults.
    TextMap merged = loaded.stack_image_tags;
    for (const QString& component : STACK_IMAGE_COMPONENTS) {
        const QString selected = v.stack_image_tags.value(component);
        merged.insert(component, selected.isEmpty() ? LATEST_IMAGE_TAG : selected);
    }
    for (auto it = merged.cbegin(); it != merged.cend(); ++it) {
        tags[utf8(it.key())] = utf8(it.value());
    }

    // config.json holds what differs from the defaults: a field back at its default goes from the
    // file (null asks save_config_values to remove it). The two access switches are always stored;
    // reading the file adds them when they are missing.
    const AppConfig defaults = AppConfig::defaults();
    OrderedJson values = OrderedJson::object();
    // For each key, a value equal to its default becomes null; otherwise QString values are
    // converted to UTF-8 and ints and bools are stored directly. The branch is picked at compile
    // time from the value's type.
    const auto put = [&values](const char* key, const auto& value, const auto& fallback) {
        if (value == fallback) {
            values[key] = nullptr;
        } else if constexpr (std::is_same_v<std::decay_t<decltype(value)>, QString>) {
            values[key] = utf8(value);
        } else {
            values[key] = value;
        }
    };
    put("web_url", v.web_url, defaults.web_url);
    put("log_tail_lines", v.log_tail_lines, defaults.log_tail_lines);
    put("refresh_interval_ms", v.refresh_interval_ms, defaults.refresh_interval_ms);
    put("update_check_on_start", v.update_check_on_start, defaults.update_check_on_start);
    put("auto_start_wsl_docker", v.auto_start_wsl_docker, defaults.auto_start_wsl_docker);
    put("auto_start_stack_on_launch", v.auto_start_stack_on_launch, defaults.auto_start_stack_on_launch);
    values["stack_image_tags"] = tags;
    put("remote_gateway_enabled", v.remote_gateway_enabled, defaults.remote_gateway_enabled);
    // Written unconditionally, even when equal to the default.
    values["remote_mobile_access_enabled"] = v.remote_mobile_access_enabled;
    values["remote_browser_access_enabled"] = v.remote_browser_access_enabled;
    put("remote_gateway_public_url", v.remote_gateway_public_url, defaults.remote_gateway_public_url);
    put("remote_gateway_public_port", v.remote_gateway_public_port, defaults.remote_gateway_public_port);
    put("remote_gateway_require_tls", v.remote_gateway_require_tls, defaults.remote_gateway_require_tls);
    put("backup_root", v.backup_root, defaults.backup_root);
    put("backup_retention_days", v.backup_retention_days, defaults.backup_retention_days);
    put("wsl_distribution", v.wsl_distribution, defaults.wsl_distribution);
    put("compose_project_dir", v.compose_project_dir, defaults.compose_project_dir);
    put("hollowmark_root", v.hollowmark_root, defaults.hollowmark_root);
    put("deploy_dir", v.deploy_dir, defaults.deploy_dir);
    put("scripts_dir", v.scripts_dir, defaults.scripts_dir);
    put("skip_wsl_prerequisites", v.skip_wsl_prerequisites, defaults.skip_wsl_prerequisites);
    return values;
}

StackVersionCatalog fetch_stack_version_catalog(const AppConfig& config, const TrustedKeys& keys) {
    const QList<UpdateInfo> releases =
        fetch_release_catalog(config.update_catalog_url, config.update_check_url,
                              configured_change_log_url(config), configured_change_log_urls(config), keys);
    // loaded is true only when the catalog named at least one release; an empty answer still
    // yields options from an empty list.
    return StackVersionCatalog{!releases.isEmpty(), stack_component_version_options(releases)};
}

QStringList stack_version_items(const QStringList& options, const QString& selected) {
    // Example: options empty and selection "1.2" gives ["latest", "1.2"]; a selection already
    // among the options leaves the list unchanged, so the current choice always stays selectable.
    QStringList items = options.isEmpty() ? QStringList{LATEST_IMAGE_TAG} : options;
    if (!items.contains(selected)) {
        items.append(selected);
    }
    return items;
}

} // namespace tarnis
