#pragma once

// The runtime state: the manager's own decisions and markers that must outlive its restarts and
// Windows restarts (chosen language, autostart target, installed versions, update decisions,
// restart markers). The user never edits it. Every caller reads the whole map, changes its keys and
// saves the whole map back, on the UI thread.

#include "config/json_file.h"

#include <QDateTime>
#include <QString>

#include <functional>

namespace tarnis {

// The keys of the file; each is read and written only through these names.
namespace runtime_key {
inline constexpr char LANGUAGE[] = "language";
inline constexpr char AUTOSTART_TARGET[] = "autostart_target";
inline constexpr char INSTALLED_COMPONENT_VERSIONS[] = "installed_component_versions";
inline constexpr char INSTALLED_COMPONENT_PRODUCT_RELEASES[] = "installed_component_product_releases";
inline constexpr char PENDING_MANAGER_UPDATE_VERSION[] = "pending_manager_update_version";
inline constexpr char SKIPPED_MANAGER_UPDATE_VERSION[] = "skipped_manager_update_version";
inline constexpr char PENDING_MANAGER_UPDATE_REMINDER_VERSION[] = "pending_manager_update_reminder_version";
inline constexpr char PENDING_COMPONENT_UPDATE_AFTER_MANAGER[] = "pending_component_update_after_manager";
inline constexpr char SKIPPED_COMPONENT_UPDATE_VERSION[] = "skipped_component_update_version";
inline constexpr char SKIPPED_COMPONENT_UPDATE_IDENTITY[] = "skipped_component_update_identity";
// Written by older versions only; read as fallbacks and tidied away at start.
inline constexpr char LEGACY_SKIPPED_UPDATE_VERSION[] = "skipped_update_version";
inline constexpr char LEGACY_SKIPPED_UPDATE_KEY[] = "skipped_update_key";
inline constexpr char LEGACY_INSTALLED_VERSION[] = "installed_version";
inline constexpr char PENDING_OFFLINE_INSTALLATION[] = "pending_offline_installation";
inline constexpr char WSL_PREREQUISITE_AUTO_RESUME_ATTEMPT[] = "wsl_prerequisite_auto_resume_attempt";
inline constexpr char WSL_PREREQUISITE_RESTART_PROMPT[] = "wsl_prerequisite_restart_prompt";
// false while the user has turned off the tray notifications about containers that stop or turn
// unhealthy by themselves; absent means on.
inline constexpr char CONTAINER_NOTIFICATIONS[] = "container_notifications";
// The highest sequence number accepted from each signed release document's URL: an older signed
// document (a replay) is refused.
inline constexpr char ACCEPTED_RELEASE_DOCUMENT_SEQUENCES[] = "accepted_release_document_sequences";
// The release whose installation at "Start stack" failed: the start does not try it again (the
// maintenance menu still offers it); a newer release is tried.
inline constexpr char STACK_START_FAILED_RELEASE[] = "stack_start_failed_release";
} // namespace runtime_key

// How the last read of the file went. Readers only ever see a map; writers use this to avoid
// replacing recorded decisions they could not read.
enum class RuntimeStateRead {
    Missing,    // no file (or an empty one): nothing recorded yet
    Loaded,     // a JSON object
    Unreadable, // the file exists but could not be read (locked, no permission)
    Corrupt,    // not JSON, or JSON other than an object
};

struct RuntimeStateLoad {
    OrderedJson state = OrderedJson::object();
    RuntimeStateRead read = RuntimeStateRead::Missing;
};

// XDG_STATE_HOME (or ~/.local/state) on Linux, LOCALAPPDATA (or ~/AppData/Local) elsewhere, then
// Hollowmark/TarnisManager/runtime_state.json, from the environment as it is now.
QString current_runtime_state_path();
// current_runtime_state_path() as it was at the first call: the file stays where it was found.
QString runtime_state_path();

// Reads the file at `path`, telling a missing file from an unreadable or corrupt one.
RuntimeStateLoad read_runtime_state_file(const QString& path);

// Writes `state` to `path` in the file's fixed format through ".<name>.<pid>.tmp" beside it, after
// removing such temporary files that processes which no longer run left behind. Refused
// (false, file untouched) when the file exists but cannot be read, or when the last read of `path`
// in this process found it unreadable: the map handed in then lacks what the file holds. A corrupt
// file is first renamed aside to "<name>.corrupt-<UTC time>" for the operator. `error` receives why
// a save failed.
bool write_runtime_state_file(const QString& path, const OrderedJson& state, QString* error = nullptr);

// The file's fixed format: two-space indentation, non-ASCII as \u escapes, keys in map order, no line
// feed after the closing brace.
QByteArray runtime_state_bytes(const OrderedJson& state);

// The map at runtime_state_path(); an empty map when there is nothing readable. Never fails.
OrderedJson load_runtime_state();
// Writes the whole map to runtime_state_path(); false when it could not be written.
bool save_runtime_state(const OrderedJson& state);

// Trimmed text of a key, or an empty text when the key is absent or not a string.
QString runtime_text(const OrderedJson& state, const char* key);
// Sets a text key, or removes it when `value` is empty.
void set_runtime_text(OrderedJson& state, const char* key, const QString& value);

// The release whose component updates the user skipped: the first non-empty of the identity, the
// version and their two legacy forms.
QString skipped_component_update(const OrderedJson& state);

// Records `marker` under `key` at `path` unless the same marker is already there; succeeds only when
// the marker was saved and reads back equal. A marker is thus acted on at most once, also across
// restarts, and only when it could be recorded.
// `already_handled` says whether the stored marker stands for the same event as `marker` (default:
// equal fields). The claim holds a lock file beside the state so that of two processes only one wins.
using MarkerMatch = std::function<bool(const OrderedJson& stored, const OrderedJson& marker)>;
bool claim_runtime_marker_at(const QString& path, const char* key, const OrderedJson& marker,
                             const MarkerMatch& already_handled = {});
bool claim_runtime_marker(const char* key, const OrderedJson& marker);

// A marker time: UTC in the extended ISO form with "+00:00", with fractions of a second only when
// there are any.
QString runtime_marker_time(const QDateTime& time);

// Start-up tidying: moves the legacy skip keys to their current names, drops the legacy installed
// version and the manager's own entry in the installed maps, and drops manager update versions
// that are not newer than `running_version`. Saves only when something changed; true when the file
// now holds the tidied state (or nothing needed tidying). `state`, when given, receives the map as
// read and tidied, so that start-up reads the file once.
bool prune_runtime_manager_version_at(const QString& path, const QString& running_version,
                                      OrderedJson* state = nullptr);
bool prune_runtime_manager_version(const QString& running_version);

} // namespace tarnis
