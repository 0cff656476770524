#pragma once

#include "config/json_file.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnis {

// Every setting of config.json. A record is built once by load_config and then only read; it is
// handed around by value or as const, so background work never sees it change.
struct AppConfig {
    QString app_name;
    QString app_version;
    QString wsl_distribution;
    QString compose_project_dir;
    QString compose_file;
    QStringList services;
    QString web_url;
    int log_tail_lines = 1000;
    int refresh_interval_ms = 5000;
    QString scripts_dir;
    QString backup_root;
    QString mongo_container_name;
    QString mongo_image;
    int script_timeout_sec = 1800;
    QString hollowmark_root;
    QString deploy_dir;
    int backup_retention_days = 30;
    QString release_zip_path;
    QMap<QString, QString> component_versions;
    QMap<QString, QString> stack_image_tags;
    QString update_check_url;
    QString update_catalog_url;
    QString update_channel;
    QString update_change_log_url;
    QMap<QString, QString> update_change_log_urls;
    bool update_check_on_start = true;
    bool auto_start_wsl_docker = true;
    bool auto_start_stack_on_launch = false;
    bool skip_wsl_prerequisites = false;
    bool remote_gateway_enabled = false;
    bool remote_mobile_access_enabled = false;
    bool remote_browser_access_enabled = false;
    QString remote_gateway_public_url;
    bool remote_gateway_require_tls = true;
    int remote_gateway_public_port = 46010;

    // The record with every default of the platform, as if the file were an empty object.
    static AppConfig defaults();
};

// Creates config.json from the platform's example file when it is missing. Returns false and
// fills `error` when the folder or the copy cannot be made.
bool ensure_config_exists(JsonFileError* error = nullptr);

// Builds the record from an already parsed file object (no file access). Fails only when a value
// cannot be converted to its type.
std::optional<AppConfig> config_from_json(const OrderedJson& object, const QString& path, JsonFileError* error);

// Reads config.json (creating it first when missing), migrates the remote switches, drops values
// that only repeat a built-in default and writes the file back when either changed anything.
// A file that is not valid JSON, or a value that cannot be converted, gives nullopt and `error`;
// the file is then left exactly as it was.
std::optional<AppConfig> load_config(JsonFileError* error = nullptr);

// Merges the given keys into config.json (each replaces the stored value whole), prunes defaults
// and writes the file atomically. Any failure is returned and the old file stays intact.
bool save_config_values(const OrderedJson& values, JsonFileError* error = nullptr);

// Removes stored values that equal the built-in defaults; reports whether the object changed.
bool prune_default_values(OrderedJson& object);

// The config.json text as the manager writes it.
QByteArray config_file_bytes(const OrderedJson& object);

// The first existing of: release_zip_path, the packaged release package, the source-tree one;
// the packaged path when none exists.
QString resolve_release_zip_path(const AppConfig& config);

// The truth of a stored JSON value: false, 0, "", null and empty containers are false.
bool json_truthy(const OrderedJson& value);

} // namespace tarnis
