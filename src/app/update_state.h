#pragma once

// What the update flows read from the configuration and the runtime state before a check or an
// installation starts (on the UI thread; the background task only gets the values).

#include "app/backup_dialogs.h"
#include "backends/command_result.h"
#include "config/app_config.h"
#include "config/json_file.h"
#include "config/status_rows.h"
#include "updates/update_offer.h"

#include <functional>
#include <optional>

namespace tarnis {

// The running manager, the configured component versions overlaid by the versions of the
// containers that run (`running`, as the status table shows them) and then by the recorded
// installed versions, the recorded product releases and the configured pins. Where nothing is
// recorded yet, what runs is what is installed, not the manager's own version.
InstalledVersions current_installed_versions(const AppConfig& config, const OrderedJson& runtime_state,
                                             const StatusRows& running = {});

// After an offline installation: its packages bring whatever images they hold, which no release
// document describes, so the installed versions and product releases recorded before no longer say
// what runs. They go, and the versions that the stack's containers report count as installed
// (current_installed_versions) until the next installation records its own.
void forget_recorded_installation(OrderedJson& runtime_state);

// The user's recorded skip decisions (trimmed); the older keys stand in for the component skip.
UpdateSkips recorded_update_skips(const OrderedJson& runtime_state);

// The highest sequence number accepted from each release document URL; entries that are not whole
// numbers read as absent.
QMap<QString, qint64> accepted_document_sequences(const OrderedJson& runtime_state);

// Raises the recorded sequence of each document URL to the one a check accepted (never lowers it).
void record_accepted_document_sequences(OrderedJson& runtime_state, const QMap<QString, qint64>& accepted);

// The change-log URLs the configuration sets itself. An entry that only repeats the built-in default
// (which names the default release server) is left out, so that the change logs beside the
// configured catalog are used instead; so is the single URL when it is the default.
QString configured_change_log_url(const AppConfig& config);
QMap<QString, QString> configured_change_log_urls(const AppConfig& config);

// The change log of every component as the change-log window fetches it: the default ones beside
// the configured catalog (or, without one, the latest-release document), overlaid by the URLs the
// configuration sets itself.
QMap<QString, QString> release_change_log_urls(const AppConfig& config);

// An online check as the configuration and the runtime state describe it; a manual check honours
// no skip decisions.
OnlineCheckRequest online_check_request(const AppConfig& config, const OrderedJson& runtime_state,
                                        bool manual, const StatusRows& running = {});

// How a chosen release is installed. Without a manager choice the manager is updated when the
// release brings a newer one (and then alone); without a forced backup choice the user is asked.
struct OnlineInstallOptions {
    bool update_components = true;
    std::optional<bool> update_manager;
    QString label; // empty: "Update"
    std::optional<UpdateBackupChoice> forced_backup;
    bool respect_stack_image_tags = true;
    // Runs instead of the installation bookkeeping when set.
    std::function<void(const CommandResult&)> completion;
};

} // namespace tarnis
