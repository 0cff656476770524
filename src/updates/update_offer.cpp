/*
 * Decides which release, if any, to offer against what is installed. `installed_versions` merges
 * configured, recorded and manager versions into one record. `component_has_update`,
 * `release_has_update` and `updated_components` compare a release with that record, and honour
 * pins to `LATEST_IMAGE_TAG` and product-release markers. The two selectors filter a catalog by
 * channel, security line and skips, then take the newest. The two `resolve_*` entry points fetch
 * the catalog under one `DocumentFreshness`, select a release, and return the accepted document
 * sequences with the result.
 */
#include "updates/update_offer.h"

#include "config/constants.h"
#include "updates/update_selection.h"
#include "updates/version.h"

#include <QTimeZone>

namespace tarnis {

namespace {

// Serves both as the manager's component key and as an artifact type, the latter compared
// case-insensitively.
const QString MANAGER_KEY = QStringLiteral("manager");

QString normalized_channel(const UpdateInfo& release) {
    return _normalize_channel(release.channel, release.security_only);
}

// The non-manager components a release names, the known ones in their fixed order first.
QStringList release_component_keys(const UpdateInfo& release) {
    // Keys from both maps, each once. Known keys follow `CHANGE_LOG_COMPONENTS` order, the rest
    // come alphabetically after them, and the manager key is always left out.
    QStringList named = release.component_versions.keys();
    for (const QString& key : release.component_releases.keys()) {
        if (!named.contains(key)) {
            named.append(key);
        }
    }
    QStringList ordered;
    for (const ComponentLabel& component : CHANGE_LOG_COMPONENTS) {
        if (component.key != MANAGER_KEY && named.contains(component.key)) {
            ordered.append(component.key);
        }
    }
    named.sort();
    for (const QString& key : named) {
        if (key != MANAGER_KEY && !ordered.contains(key)) {
            ordered.append(key);
        }
    }
    return ordered;
}

QString installed_version_of(const InstalledVersions& installed, const QString& key) {
    const QString version = installed.component_versions.value(key);
    // A component with no or an empty recorded version compares as version "0".
    return version.isEmpty() ? QStringLiteral("0") : version;
}

// An ISO 8601 date or date and time; no offset means UTC.
std::optional<QDateTime> parse_support_end(const QString& text) {
    // A date-time is tried first; a plain date becomes the start of that day in UTC, and a
    // date-time without offset keeps its clock reading but is taken as UTC.
    const QString trimmed = text.trimmed();
    QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        const QDate date = QDate::fromString(trimmed, Qt::ISODate);
        if (!date.isValid()) {
            return std::nullopt;
        }
        return date.startOfDay(QTimeZone::utc());
    }
    if (parsed.timeSpec() == Qt::LocalTime) {
        parsed.setTimeZone(QTimeZone::utc());
    }
    return parsed.toUTC();
}

bool is_skipped_component_update(const UpdateInfo& release, const QString& component_skip) {
    // An empty skip never matches; otherwise either the bare version or the release's update
    // identity may match.
    return !component_skip.isEmpty() &&
           (release.version == component_skip || update_identity(release) == component_skip);
}

// The newest of the list by version key; the later one among equal keys.
std::optional<UpdateInfo> newest_of(const QList<UpdateInfo>& releases) {
    // Because of >=, a later entry with an equal parsed version replaces an earlier one; an empty
    // list yields nullopt.
    std::optional<UpdateInfo> best;
    for (const UpdateInfo& release : releases) {
        if (!best || parse_version(release.version) >= parse_version(best->version)) {
            best = release;
        }
    }
    return best;
}

UpdateCheckResult no_update() {
    // Success with no update available and no release info.
    UpdateCheckResult result;
    result.ok = true;
    return result;
}

UpdateCheckResult update_found(const UpdateInfo& release) {
    UpdateCheckResult result = no_update();
    result.update_available = true;
    result.info = release;
    return result;
}

UpdateCheckResult check_failure(const QString& error) {
    // Leaves `ok` false so the caller reports `error`.
    UpdateCheckResult result;
    result.error = error;
    return result;
}

} // namespace

InstalledVersions installed_versions(const QString& manager_version, const ComponentVersions& configured,
                                     const QMap<QString, QString>& recorded_versions,
                                     const QMap<QString, QString>& recorded_product_releases,
                                     const QMap<QString, QString>& pins) {
    InstalledVersions installed;
    installed.manager_version = manager_version;
    installed.component_versions = configured;
    // Non-empty recorded versions, trimmed, override configured ones.
    for (auto it = recorded_versions.cbegin(); it != recorded_versions.cend(); ++it) {
        if (!it.value().trimmed().isEmpty()) {
            installed.component_versions.insert(it.key(), it.value().trimmed());
        }
    }
    // Set after the recorded maps so no recorded entry can override the running manager version.
    installed.component_versions.insert(MANAGER_KEY, manager_version);
    for (auto it = recorded_product_releases.cbegin(); it != recorded_product_releases.cend(); ++it) {
        if (!it.value().trimmed().isEmpty()) {
            installed.product_releases.insert(it.key(), it.value().trimmed());
        }
    }
    installed.product_releases.insert(MANAGER_KEY, manager_version);
    installed.pins = pins;
    return installed;
}

QString release_manager_version(const UpdateInfo& release) {
    // A release that lists no manager version is taken to carry its own product version as the
    // manager version.
    const QString manager = release.component_versions.value(MANAGER_KEY);
    return manager.isEmpty() ? release.version : manager;
}

QString component_product_release(const UpdateInfo& release, const QString& key) {
    const auto record = release.component_releases.constFind(key);
    if (record == release.component_releases.cend()) {
        return {};
    }
    // An explicit product release wins; a changed component otherwise belongs to this release, an
    // unchanged one to none.
    if (!record->product_release_version.isEmpty()) {
        return record->product_release_version;
    }
    return record->changed ? release.version : QString();
}

// With latest 2.0 and installed 2.0, a changed record with product release 5.1, installed manager
// 5.0 and recorded product release 5.0 reaches the last line: is_newer_version(5.1, 5.0) gives
// true, so a rebuilt image of the same version is offered.
bool component_has_update(const UpdateInfo& release, const QString& key, const InstalledVersions& installed) {
    const QString latest = release.component_versions.value(key);
    const QString current = installed_version_of(installed, key);
    if (!latest.isEmpty() && is_newer_version(latest, current)) {
        return true;
    }
    // Whatever the release records about product releases, it never takes a component back to an
    // older image than the one installed.
    if (!latest.isEmpty() && is_newer_version(current, latest)) {
        return false;
    }
    const bool same_version = !latest.isEmpty() && parse_version(latest) == parse_version(current);
    const auto record = release.component_releases.constFind(key);
    if (record == release.component_releases.cend() || !record->changed ||
        record->artifact_type.trimmed().compare(MANAGER_KEY, Qt::CaseInsensitive) == 0) {
        return false;
    }
    const QString product_release = component_product_release(release, key);
    if (product_release.isEmpty()) {
        return false;
    }
    const QString recorded = installed.product_releases.value(key);
    // A same-version rebuild is offered only as part of a product release newer than the installed
    // manager.
    if (same_version && !is_newer_version(release.version, installed.manager_version)) {
        return false;
    }
    // Without a recorded product release, a same-version image is assumed to be current.
    if (same_version && recorded.isEmpty()) {
        return false;
    }
    // `recorded` can be empty here only when the release names no image version for the component.
    return recorded.isEmpty() || is_newer_version(product_release, recorded);
}

bool release_has_update(const UpdateInfo& release, const InstalledVersions& installed) {
    // A downgrade is refused before any component is looked at.
    if (is_release_downgrade(release, installed.manager_version)) {
        return false;
    }
    if (is_newer_version(release.version, installed.manager_version)) {
        return true;
    }
    // Only the manager and components pinned to `LATEST_IMAGE_TAG` are checked; unpinned
    // components and those pinned to a fixed tag never make a release count as an update here.
    QStringList tracked{MANAGER_KEY};
    for (auto pin = installed.pins.cbegin(); pin != installed.pins.cend(); ++pin) {
        if (pin.value() == LATEST_IMAGE_TAG) {
            tracked.append(pin.key());
        }
    }
    for (const QString& key : tracked) {
        const QString latest = release.component_versions.value(key);
        if (!latest.isEmpty() && is_newer_version(latest, installed_version_of(installed, key))) {
            return true;
        }
        if (key != MANAGER_KEY && component_has_update(release, key, installed)) {
            return true;
        }
    }
    return false;
}

QList<ComponentChange> updated_components(const UpdateInfo& release, const InstalledVersions& installed) {
    QList<ComponentChange> changes;
    for (const QString& key : release_component_keys(release)) {
        const auto pin = installed.pins.constFind(key);
        // A component pinned to a fixed tag is never changed; an unpinned one is still listed.
        if (pin != installed.pins.cend() && pin.value() != LATEST_IMAGE_TAG) {
            continue;
        }
        if (!component_has_update(release, key, installed)) {
            continue;
        }
        const QString current = installed_version_of(installed, key);
        QString target = release.component_versions.value(key);
        // When the image version is not newer, the change is a rebuild, and the product release it
        // belongs to is shown as the target instead.
        if (!is_newer_version(target, current)) {
            const QString product_release = component_product_release(release, key);
            if (!product_release.isEmpty()) {
                target = product_release;
            }
        }
        changes.append({key, current, target});
    }
    // The manager entry uses the release's product version, not `release_manager_version`, and
    // always comes last.
    if (is_newer_version(release.version, installed.manager_version)) {
        changes.append({MANAGER_KEY, installed.manager_version, release.version});
    }
    return changes;
}

bool has_component_update(const QList<ComponentChange>& changes) {
    return std::any_of(changes.cbegin(), changes.cend(),
                       [](const ComponentChange& change) { return change.key != MANAGER_KEY; });
}

bool has_manager_update(const QList<ComponentChange>& changes) {
    return std::any_of(changes.cbegin(), changes.cend(),
                       [](const ComponentChange& change) { return change.key == MANAGER_KEY; });
}

bool is_supported_security_update_for_current_line(const UpdateInfo& release,
                                                   const QString& current_manager_version,
                                                   const QDateTime& now_utc) {
    if (!release.security_only) {
        return false;
    }
    // The line is derived from the version when the release names none; it must equal the
    // installed manager's line.
    const QString line =
        release.release_line.isEmpty() ? version_release_line(release.version) : release.release_line;
    if (line.isEmpty() || line != version_release_line(current_manager_version)) {
        return false;
    }
    const QString end_text =
        !release.security_updates_until.isEmpty() ? release.security_updates_until : release.support_until;
    if (end_text.isEmpty()) {
        return true;
    }
    const std::optional<QDateTime> end = parse_support_end(end_text);
    // An end text that cannot be parsed does not withdraw the release; the end day itself still
    // counts as supported.
    return !end || *end >= now_utc;
}

bool admits_beta_releases(const QString& update_channel) {
    // Only "beta", in any case and with surrounding spaces, admits beta releases.
    return update_channel.trimmed().toLower() == QLatin1String("beta");
}

bool offers_unskipped_update(const UpdateInfo& release, const InstalledVersions& installed,
                             const UpdateSkips& skips) {
    const QList<ComponentChange> changes = updated_components(release, installed);
    // The manager skip is compared with the release's manager version; the component skip goes
    // through `is_skipped_component_update`.
    const bool manager_offered =
        has_manager_update(changes) &&
        (skips.manager.isEmpty() || release_manager_version(release) != skips.manager);
    const bool components_offered =
        has_component_update(changes) && !is_skipped_component_update(release, skips.component);
    return manager_offered || components_offered;
}

std::optional<UpdateInfo> select_online_release(const QList<UpdateInfo>& releases,
                                                const InstalledVersions& installed,
                                                const QString& update_channel, const UpdateSkips& skips,
                                                const QDateTime& now_utc) {
    const bool beta_admitted = admits_beta_releases(update_channel);
    QList<UpdateInfo> feature;
    QList<UpdateInfo> security;
    for (const UpdateInfo& release : releases) {
        const QString channel = normalized_channel(release);
        // A release must count as an update, pass the beta gate and still offer something after
        // skips.
        if (!release_has_update(release, installed) || (channel == QLatin1String("beta") && !beta_admitted) ||
            !offers_unskipped_update(release, installed, skips)) {
            continue;
        }
        // A security release for the installed line is kept apart; a "security" release for
        // another line or past its end is dropped.
        if (is_supported_security_update_for_current_line(release, installed.manager_version, now_utc)) {
            security.append(release);
        } else if (channel != QLatin1String("security")) {
            feature.append(release);
        }
    }
    // Feature releases take precedence; security releases are offered only when no feature release
    // qualifies.
    return newest_of(feature.isEmpty() ? security : feature);
}

QString online_update_phase(const UpdateInfo& release, const InstalledVersions& installed,
                            const QString& manager_skip) {
    // A manager change that is not skipped is always done first; otherwise the component phase
    // runs.
    const bool manager_due = has_manager_update(updated_components(release, installed)) &&
                             (manager_skip.isEmpty() || release_manager_version(release) != manager_skip);
    return manager_due ? QStringLiteral("manager") : QStringLiteral("components");
}

std::optional<UpdateInfo> select_stack_start_release(const QList<UpdateInfo>& releases,
                                                     const InstalledVersions& installed,
                                                     const QString& update_channel,
                                                     const QString& component_skip,
                                                     const QDateTime& now_utc) {
    const bool beta_admitted = admits_beta_releases(update_channel);
    QList<UpdateInfo> candidates;
    for (const UpdateInfo& release : releases) {
        const QString channel = normalized_channel(release);
        // Only verified releases qualify, and a "security" release only while it still supports
        // the installed line; the product and manager versions play no part here.
        if (!release.manifest_verified || is_skipped_component_update(release, component_skip) ||
            (channel == QLatin1String("beta") && !beta_admitted) ||
            (channel == QLatin1String("security") &&
             !is_supported_security_update_for_current_line(release, installed.manager_version, now_utc))) {
            continue;
        }
        bool updates_latest_component = false;
        // The release must update at least one component pinned to `LATEST_IMAGE_TAG`; the loop
        // stops at the first such component.
        for (auto pin = installed.pins.cbegin(); pin != installed.pins.cend() && !updates_latest_component;
             ++pin) {
            updates_latest_component =
                pin.value() == LATEST_IMAGE_TAG && component_has_update(release, pin.key(), installed);
        }
        if (updates_latest_component) {
            candidates.append(release);
        }
    }
    return newest_of(candidates);
}

namespace {

UpdateCheckResult online_check_with(const OnlineCheckRequest& request, DocumentFreshness& freshness) {
    const QList<UpdateInfo> releases =
        fetch_release_catalog(request.catalog_url, request.manifest_url, request.change_log_url,
                              request.change_log_urls, request.keys, request.timeout_sec, &freshness);
    const QString& current = request.installed.manager_version;
    // A non-empty catalog is final: no matching release means no update, without trying the single
    // manifest.
    if (!releases.isEmpty()) {
        const std::optional<UpdateInfo> offered =
            select_online_release(releases, request.installed, request.update_channel, request.skips,
                                  QDateTime::currentDateTimeUtc());
        if (!offered) {
            return no_update();
        }
        return update_found(with_change_log_text(*offered, request.installed.component_versions, current));
    }
    // With no usable catalog, the single manifest is checked instead, sharing the same freshness
    // record.
    UpdateCheckRequest fallback;
    fallback.manifest_url = request.manifest_url;
    fallback.current_version = current;
    fallback.current_component_versions = request.installed.component_versions;
    fallback.fallback_change_log_url = request.change_log_url;
    fallback.fallback_change_log_urls = request.change_log_urls;
    fallback.catalog_url = request.catalog_url;
    fallback.update_channel = request.update_channel;
    fallback.keys = request.keys;
    fallback.timeout_sec = request.timeout_sec;
    fallback.freshness = &freshness;
    UpdateCheckResult result = check_for_update(fallback);
    if (!result.ok) {
        // Say first why a catalog that did arrive was not used, so a replayed or expired document
        // is not hidden behind the manifest's failure.
        // The catalog is asked twice on this path: each refusal is told once.
        QStringList reasons = freshness.refusals();
        // The manifest's own error is removed and appended once, so it appears last and only once
        // after the catalog refusals.
        reasons.removeAll(result.error);
        reasons.removeDuplicates();
        reasons.append(result.error);
        result.error = reasons.join(QLatin1Char('\n'));
    }
    if (!result.ok || !result.update_available || !result.info) {
        return result;
    }
    // Skips are applied here to the fallback's result, since the fallback request does not receive
    // them.
    if (!offers_unskipped_update(*result.info, request.installed, request.skips)) {
        return no_update();
    }
    return result;
}

UpdateCheckResult stack_start_check_with(const OnlineCheckRequest& request, DocumentFreshness& freshness) {
    const QList<UpdateInfo> releases =
        fetch_release_catalog(request.catalog_url, request.manifest_url, request.change_log_url,
                              request.change_log_urls, request.keys, request.timeout_sec, &freshness);
    // The stack-start path has no manifest fallback; an empty catalog is a failure that lists the
    // refusals before the unavailable message.
    if (releases.isEmpty()) {
        QStringList reasons = freshness.refusals();
        reasons.append(STACK_START_CATALOG_UNAVAILABLE);
        return check_failure(reasons.join(QLatin1Char('\n')));
    }
    const std::optional<UpdateInfo> chosen =
        select_stack_start_release(releases, request.installed, request.update_channel,
                                   request.skips.component, QDateTime::currentDateTimeUtc());
    if (!chosen) {
        return no_update();
    }
    // A chosen release without a package URL is a failure, not "no update", since a stack start
    // cannot install it.
    if (chosen->release_zip_url.trimmed().isEmpty()) {
        return check_failure(STACK_START_NO_PACKAGE);
    }
    return update_found(with_change_log_text(*chosen, request.installed.component_versions,
                                             request.installed.manager_version));
}

} // namespace

// The sequences of the documents a check accepted go back with its result, for the runtime state.
UpdateCheckResult resolve_online_update_check(const OnlineCheckRequest& request) {
    // Seeded with the sequences accepted earlier; the accepted set is copied into the result
    // whatever the outcome, failures included.
    DocumentFreshness freshness(request.accepted_sequences);
    UpdateCheckResult result = online_check_with(request, freshness);
    result.accepted_sequences = freshness.accepted();
    return result;
}

UpdateCheckResult resolve_stack_start_update(const OnlineCheckRequest& request) {
    DocumentFreshness freshness(request.accepted_sequences);
    UpdateCheckResult result = stack_start_check_with(request, freshness);
    result.accepted_sequences = freshness.accepted();
    return result;
}

} // namespace tarnis
