/*
 * Fetches the signed release documents and picks the release to offer from them.
 * fetch_release_catalog tries the signed catalog first and falls back to the signed manifest. It
 * marks each release it returns as verified, and both documents pass through one DocumentFreshness
 * judge: the caller's, or a default-constructed local one. select_update_candidate drops skipped
 * releases, releases that bring nothing newer, and releases of a channel the setting does not
 * admit, then keeps the highest version. check_for_update chains these: the catalog's candidate
 * first, otherwise the manifest's release judged by the same selection.
 */
#include "updates/update_selection.h"

#include "updates/release_catalog.h"
#include "updates/release_manifest.h"
#include "updates/signed_document.h"
#include "updates/version.h"

namespace tarnis {

namespace {

// Each of the three refusals (request, freshness, parse) stores its text in `*error` and returns
// nothing, so `error` must not be null. Freshness is judged before parsing, so a refused
// document's contents are never read.
std::optional<UpdateInfo> fetch_manifest(const QString& manifest_url, const QString& fallback_change_log_url,
                                         const QMap<QString, QString>& fallback_change_log_urls,
                                         const TrustedKeys& keys, double timeout_sec, DocumentFreshness& freshness,
                                         QString* error) {
    const TextResult document = _request_signed_text(manifest_url, timeout_sec, keys);
    if (!document.ok) {
        *error = document.error;
        return std::nullopt;
    }
    if (const QString refusal = freshness.check(manifest_url, document.text); !refusal.isEmpty()) {
        *error = refusal;
        return std::nullopt;
    }
    ManifestResult parsed =
        parse_update_manifest(manifest_url, document.text, fallback_change_log_url, fallback_change_log_urls);
    if (!parsed.ok) {
        *error = parsed.error;
        return std::nullopt;
    }
    // Only a manifest that passed the signed request, the freshness check and the parse is marked
    // verified.
    parsed.info.manifest_verified = true;
    return parsed.info;
}

// An existing `manager` entry is kept and the running version is added only when it is absent,
// unlike _is_update_candidate, which overwrites it. Example: {db: "2"} with "1.4" gives {db: "2",
// manager: "1.4"}.
ComponentVersions with_manager(std::optional<ComponentVersions> versions, const QString& current_version) {
    ComponentVersions current = versions.value_or(ComponentVersions{});
    if (!current.contains(QStringLiteral("manager"))) {
        current.insert(QStringLiteral("manager"), current_version);
    }
    return current;
}

} // namespace

QList<UpdateInfo> fetch_release_catalog(const QString& catalog_url, const QString& manifest_url,
                                        const QString& fallback_change_log_url,
                                        const QMap<QString, QString>& fallback_change_log_urls,
                                        const TrustedKeys& keys, double timeout_sec,
                                        DocumentFreshness* freshness) {
    DocumentFreshness expiry_only;
    // One judge serves both the catalog and the manifest fallback below.
    DocumentFreshness& judge = freshness != nullptr ? *freshness : expiry_only;
    const TextResult document = _request_signed_text(catalog_url, timeout_sec, keys);
    // A failed request, a freshness refusal, a parse error or an empty catalog all fall through to
    // the manifest, and the catalog's error text is dropped.
    if (document.ok && judge.check(catalog_url, document.text).isEmpty()) {
        CatalogResult catalog = parse_release_catalog(catalog_url, document.text, fallback_change_log_url,
                                                      fallback_change_log_urls);
        if (catalog.ok && !catalog.releases.isEmpty()) {
            for (UpdateInfo& release : catalog.releases) {
                release.manifest_verified = true;
            }
            return catalog.releases;
        }
    }
    // Without a manifest URL there is nothing to fall back to.
    if (manifest_url.isEmpty()) {
        return {};
    }
    QString error;
    std::optional<UpdateInfo> manifest = fetch_manifest(manifest_url, fallback_change_log_url,
                                                        fallback_change_log_urls, keys, timeout_sec, judge, &error);
    // The manifest's error text is dropped as well, so callers only see an empty list.
    return manifest ? QList<UpdateInfo>{*manifest} : QList<UpdateInfo>{};
}

bool _is_update_candidate(const UpdateInfo& release, const QString& current_version,
                          const std::optional<ComponentVersions>& current_component_versions) {
    // The downgrade test comes first, so a release older than the running manager is refused even
    // when one of its components is newer.
    if (is_release_downgrade(release, current_version)) {
        return false;
    }
    ComponentVersions current = current_component_versions.value_or(ComponentVersions{});
    // This overwrites any `manager` entry the caller gave, so the manager component is always
    // compared with the running version.
    current.insert(QStringLiteral("manager"), current_version);
    // Example: release 1.4.0 against running 1.4.0 is still a candidate when its db "2.1" is newer
    // than the installed db "2.0".
    return is_newer_version(release.version, current_version) ||
           has_newer_component_versions(release.component_versions, current);
}

std::optional<UpdateInfo>
select_update_candidate(const QList<UpdateInfo>& releases, const QString& current_version,
                        const std::optional<ComponentVersions>& current_component_versions,
                        const QString& update_channel, const std::optional<QString>& skipped_version) {
    // Only the value "beta" changes the rules below; a setting that normalizes to "security" is
    // treated like "stable".
    const QString channel = _normalize_channel(update_channel);
    const QString current_line = version_release_line(current_version);
    // An empty skip string skips nothing.
    const bool skipping = skipped_version && !skipped_version->isEmpty();
    const UpdateInfo* chosen = nullptr;
    VersionKey chosen_key;
    for (const UpdateInfo& release : releases) {
        if (skipping &&
            (release.version == *skipped_version || update_identity(release) == *skipped_version)) {
            continue;
        }
        if (!_is_update_candidate(release, current_version, current_component_versions)) {
            continue;
        }
        // A beta setting admits beta and stable releases and drops every other channel. Any other
        // setting drops beta releases, and drops security-only releases of a named line other than
        // the running one. Example: running 2.3.1 has line "2.3", so a security-only release of
        // line "2.2" is dropped, while one with an empty line is kept.
        if (channel == u"beta") {
            if (release.channel != u"beta" && release.channel != u"stable") {
                continue;
            }
        } else if (release.channel == u"beta" || (release.security_only && !release.release_line.isEmpty() &&
                                                  release.release_line != current_line)) {
            continue;
        }
        const VersionKey key = parse_version(release.version);
        // `!(key < chosen_key)` also replaces on equal keys, so among equal versions the later one
        // in the list wins.
        if (chosen == nullptr || !(key < chosen_key)) {
            chosen = &release;
            chosen_key = key;
        }
    }
    return chosen != nullptr ? std::optional<UpdateInfo>(*chosen) : std::nullopt;
}

UpdateCheckResult check_for_update(const UpdateCheckRequest& request) {
    DocumentFreshness expiry_only;
    DocumentFreshness& judge = request.freshness != nullptr ? *request.freshness : expiry_only;
    // These versions, which include the manager, are used only to build the change-log text.
    const ComponentVersions current =
        with_manager(request.current_component_versions, request.current_version);
    // An empty catalog URL goes straight to the manifest.
    if (!request.catalog_url.isEmpty()) {
        const QList<UpdateInfo> releases =
            fetch_release_catalog(request.catalog_url, request.manifest_url, request.fallback_change_log_url,
                                  request.fallback_change_log_urls, request.keys, request.timeout_sec, &judge);
        const std::optional<UpdateInfo> chosen =
            select_update_candidate(releases, request.current_version, request.current_component_versions,
                                    request.update_channel, request.skipped_version);
        // When the catalog yields no candidate, the manifest is requested again below through the
        // same judge, even if fetch_release_catalog already fell back to it.
        if (chosen) {
            return {true, true, with_change_log_text(*chosen, current, request.current_version), {}, false, {}};
        }
    }

    QString error;
    const std::optional<UpdateInfo> manifest =
        fetch_manifest(request.manifest_url, request.fallback_change_log_url,
                       request.fallback_change_log_urls, request.keys, request.timeout_sec, judge, &error);
    if (!manifest) {
        // A manifest that cannot be fetched, is refused or cannot be parsed gives a failed result
        // carrying its error.
        return {false, false, std::nullopt, error, false, {}};
    }
    const std::optional<QString>& skipped = request.skipped_version;
    // A skipped manifest release is reported as such, with a distinct flag and the release itself,
    // rather than as a plain absence of updates.
    if (skipped && !skipped->isEmpty() &&
        (manifest->version == *skipped || update_identity(*manifest) == *skipped)) {
        return {true, false, manifest, {}, true, {}};
    }
    // The manifest is judged by the catalog's rules: a release of another channel, or one older
    // than what is installed, is not offered just because the catalog was unavailable.
    const bool available = select_update_candidate({*manifest}, request.current_version,
                                                   request.current_component_versions, request.update_channel)
                               .has_value();
    // A manifest release that does not qualify is still returned, with no update flagged.
    if (!available) {
        return {true, false, manifest, {}, false, {}};
    }
    return {true, true, with_change_log_text(*manifest, current, request.current_version), {}, false, {}};
}

} // namespace tarnis
