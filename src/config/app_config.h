#pragma once

#include "config/json_file.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnis {

// Every setting of config.json, declared once: its key (also the field of AppConfig), C++ type, how
// a stored value is read, its default and how it is pruned from the file. A default may refer to
// settings above it through `c`, the record being built; defaults are evaluated in app_config.cpp.
//
// Reading: text (taken as stored), integer (numbers truncated, digit texts accepted), count (an
// integer of at least 0), boolean (the truth of any JSON value), text_list, text_map (the default
// overlaid with every stored entry that is not empty), image_tag_map (the default overlaid with the
// valid tags of the stack components), fixed (never read, always the default).
// Pruning: kept (never removed); text_default, map_default and tag_default (removed, or reduced to
// the entries that differ, when they repeat the default; tag_default also drops invalid tags and
// keys outside the stack components); always (removed whenever present).
#define TARNIS_SETTINGS(X)                                                                                      \
    X(app_name, QString, text, APP_NAME_DEFAULT, kept)                                                      \
    X(app_version, QString, fixed, APP_VERSION, always)                                                     \
    X(wsl_distribution, QString, text, QStringLiteral("Ubuntu"), kept)                                      \
    X(compose_project_dir, QString, text, default_compose_project_dir(), kept)                              \
    X(compose_file, QString, text, QStringLiteral("docker-compose.yml"), kept)                              \
    X(services, QStringList, text_list, QStringList(), kept)                                                \
    X(web_url, QString, text, DEFAULT_WEB_URL, kept)                                                        \
    X(log_tail_lines, int, integer, 1000, kept)                                                             \
    X(refresh_interval_ms, int, integer, 5000, kept)                                                        \
    X(scripts_dir, QString, text, default_scripts_dir(), kept)                                              \
    X(backup_root, QString, text, default_backup_root(), kept)                                              \
    X(mongo_container_name, QString, text, QStringLiteral("tarnis-mongodb"), kept)                          \
    X(mongo_image, QString, text, QStringLiteral("mongo:7"), kept)                                          \
    X(script_timeout_sec, int, integer, 1800, kept)                                                         \
    X(hollowmark_root, QString, text, default_hollowmark_root(), kept)                                      \
    X(deploy_dir, QString, text, default_deploy_dir(), kept)                                                \
    X(backup_retention_days, int, count, 30, kept)                                                          \
    X(release_zip_path, QString, text, QString(), kept)                                                     \
    X(component_versions, TextMap, text_map, DEFAULT_COMPONENT_VERSIONS(), map_default)                     \
    X(stack_image_tags, TextMap, image_tag_map, DEFAULT_STACK_IMAGE_TAGS(), tag_default)                    \
    X(update_check_url, QString, text, DEFAULT_UPDATE_CHECK_URL, text_default)                              \
    X(update_catalog_url, QString, text, DEFAULT_RELEASE_CATALOG_URL, text_default)                         \
    X(update_channel, QString, text, DEFAULT_UPDATE_CHANNEL, text_default)                                  \
    X(update_change_log_url, QString, text, DEFAULT_CHANGE_LOG_URL, text_default)                           \
    X(update_change_log_urls, TextMap, text_map, DEFAULT_CHANGE_LOG_URLS(), map_default)                    \
    X(update_check_on_start, bool, boolean, true, kept)                                                     \
    X(auto_start_wsl_docker, bool, boolean, true, kept)                                                     \
    X(auto_start_stack_on_launch, bool, boolean, false, kept)                                               \
    X(skip_wsl_prerequisites, bool, boolean, false, kept)                                                   \
    X(remote_gateway_enabled, bool, boolean, false, kept)                                                   \
    X(remote_mobile_access_enabled, bool, boolean, c.remote_gateway_enabled, kept)                          \
    X(remote_browser_access_enabled, bool, boolean, c.remote_gateway_enabled, kept)                         \
    X(remote_gateway_public_url, QString, text, QString(), kept)                                            \
    X(remote_gateway_require_tls, bool, boolean, true, kept)                                                \
    X(remote_gateway_public_port, int, integer, DEFAULT_REMOTE_GATEWAY_PUBLIC_PORT, kept)

using TextMap = QMap<QString, QString>;

// A record is built once by load_config and then only read; it is handed around by value or as
// const, so background work never sees it change. The defaults live in the table above only.
struct AppConfig {
#define TARNIS_SETTING_FIELD(name, type, read, fallback, prune) type name{};
    TARNIS_SETTINGS(TARNIS_SETTING_FIELD)
#undef TARNIS_SETTING_FIELD

    // The record with every default of the platform, as if the file were an empty object.
    static AppConfig defaults();

    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// How a setting's stored value is read (the third column of the table).
enum class SettingKind { text, integer, count, boolean, text_list, text_map, image_tag_map, fixed };

// One row of the table, for code that walks every setting.
struct SettingInfo {
    QString key;
    SettingKind kind;
    bool pruned; // removed from the file, whole or in part, when it repeats the default
};

// Every setting in the order of the table.
const QList<SettingInfo>& setting_table();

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

// Merges the given keys into config.json (each replaces the stored value whole; a null value
// removes the key), prunes defaults and writes the file atomically; other keys stay as they are.
// Any failure is returned and the old file stays intact.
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
