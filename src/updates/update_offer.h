#pragma once

// Which online release the manager offers, and which one a stack start installs first: the rules
// that compare a release with what this installation runs, honour the pins of the stack images and
// the user's skip decisions, and keep security releases to the release line they support. No window
// and no runtime-state file here; the callers read those on the UI thread and pass the values in.

#include "updates/change_logs.h"
#include "updates/release_records.h"
#include "updates/signature.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace tarnis {

// What this installation runs, read before a check starts.
struct InstalledVersions {
    QString manager_version;
    // The configured component versions overlaid by the recorded installed ones; `manager` is the
    // manager's own version.
    ComponentVersions component_versions;
    // The product release that delivered each installed component (non-empty entries only);
    // `manager` is the manager's own version.
    QMap<QString, QString> product_releases;
    // Stack image component to "latest" or a pinned version; keys without an entry have no pin.
    QMap<QString, QString> pins;
};

// The installed versions from the configured component versions, the recorded installed versions
// and product releases (non-empty entries only) and the pins.
InstalledVersions installed_versions(const QString& manager_version, const ComponentVersions& configured,
                                     const QMap<QString, QString>& recorded_versions,
                                     const QMap<QString, QString>& recorded_product_releases,
                                     const QMap<QString, QString>& pins);

// One line of the update dialog: a component with the version it has and the one it gets.
struct ComponentChange {
    QString key;
    QString current;
    QString target;
};

// The decisions that keep a release from being offered; empty values skip nothing.
struct UpdateSkips {
    QString manager;   // manager version the user skipped
    QString component; // release version or update identity whose components the user skipped
};

// The manager version a release brings: its `manager` component, else the release version.
QString release_manager_version(const UpdateInfo& release);

// The product release that delivers the component: its record's, else (for a changed record) the
// release version; empty when the release has no record for it.
QString component_product_release(const UpdateInfo& release, const QString& key);

// Whether the release brings the component anew: a newer version, or a newer product release of
// a changed component (also under an unchanged version, once per product release).
bool component_has_update(const UpdateInfo& release, const QString& key, const InstalledVersions& installed);

// Whether the release updates anything this installation tracks (the manager and the components
// pinned to "latest"); never for a downgrade.
bool release_has_update(const UpdateInfo& release, const InstalledVersions& installed);

// The components the release updates with (current, target) versions, in the components' fixed
// order, then `manager` when the release version is newer than the running manager.
QList<ComponentChange> updated_components(const UpdateInfo& release, const InstalledVersions& installed);
bool has_component_update(const QList<ComponentChange>& changes);
bool has_manager_update(const QList<ComponentChange>& changes);

// A security-only release of the running manager's release line whose security support has not
// ended at `now_utc`.
bool is_supported_security_update_for_current_line(const UpdateInfo& release,
                                                   const QString& current_manager_version,
                                                   const QDateTime& now_utc);

// "beta" only for exactly that channel setting (trimmed, any case); everything else is "stable".
bool admits_beta_releases(const QString& update_channel);

// The release to offer, or none: among the releases that update something not skipped, the newest
// feature release, else the newest supported security release; the later one among equal versions.
std::optional<UpdateInfo> select_online_release(const QList<UpdateInfo>& releases,
                                                const InstalledVersions& installed,
                                                const QString& update_channel, const UpdateSkips& skips,
                                                const QDateTime& now_utc);

// Whether a release fallen back to from the manifest still has something not skipped to offer.
bool offers_unskipped_update(const UpdateInfo& release, const InstalledVersions& installed,
                             const UpdateSkips& skips);

// "manager" when the release's manager update is due (not the skipped manager version; manual
// checks pass an empty skip), otherwise "components".
QString online_update_phase(const UpdateInfo& release, const InstalledVersions& installed,
                            const QString& manager_skip);

// The release a stack start installs before starting: verified, not skipped, of an admitted
// channel, and updating at least one component pinned to exactly "latest".
std::optional<UpdateInfo> select_stack_start_release(const QList<UpdateInfo>& releases,
                                                     const InstalledVersions& installed,
                                                     const QString& update_channel,
                                                     const QString& component_skip, const QDateTime& now_utc);

// Where the releases come from and what the check compares them with.
struct OnlineCheckRequest {
    QString catalog_url;
    QString manifest_url;
    QString change_log_url;
    QMap<QString, QString> change_log_urls;
    QString update_channel;
    InstalledVersions installed;
    UpdateSkips skips;
    TrustedKeys keys = TRUSTED_RELEASE_MANIFEST_PUBLIC_KEYS();
    // Each wait for data of the catalog and manifest requests.
    double timeout_sec = DEFAULT_REQUEST_TIMEOUT_SEC;
    // The highest sequence number accepted before from each document URL (runtime state): an older
    // signed document is refused.
    QMap<QString, qint64> accepted_sequences;
};

// The online check, for a background task: the offered release of the signed catalog with its
// change logs, or the manifest's release when the catalog has none. Never throws; failures are
// results with `ok` false.
UpdateCheckResult resolve_online_update_check(const OnlineCheckRequest& request);

inline const QString STACK_START_CATALOG_UNAVAILABLE =
    QStringLiteral("Signed release catalog is empty or unavailable.");
inline const QString STACK_START_NO_PACKAGE =
    QStringLiteral("The signed release does not provide a release package.");

// The check before a stack start, for a background task: the release to install first, if any.
UpdateCheckResult resolve_stack_start_update(const OnlineCheckRequest& request);

} // namespace tarnis
