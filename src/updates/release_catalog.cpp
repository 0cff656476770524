/*
 * Builds a list of UpdateInfo, sorted by version, from the JSON text of a release catalog.
 * `parse_release_catalog` accepts either a bare array of entries, or an object whose "releases",
 * "latest", stable and beta references and per-line security references are gathered into one list
 * in that order. `_release_ref_to_raw` turns a reference, which is a version string or an object,
 * into a full entry with channel, release line, support dates and an absolute zip URL. For each
 * entry, `_component_versions_for_product_release` finds in "componentsCatalog" the component
 * versions that name that product release, and `merge_catalog_components` folds them into the
 * entry before `_update_info_from_payload` converts it. Entries that share a channel and version
 * are collapsed into one, and the result is stably sorted.
 */
#include "updates/release_catalog.h"

#include "updates/release_manifest.h"
#include "updates/version.h"

#include <QHash>

#include <algorithm>
#include <string>

namespace tarnis {

namespace {

std::string utf8(const QString& text) {
    return text.toStdString();
}

// A key that is present keeps its value, even when that value is null.
void set_if_missing(ReleaseJson& entry, const char* key, const ReleaseJson& value) {
    if (!entry.contains(key)) {
        entry[key] = value;
    }
}

// Components named by the entry itself count as delivered anew unless the entry says otherwise;
// those the components catalog adds keep its `changed` false.
void merge_catalog_components(ReleaseJson& entry, const ReleaseJson& catalog_components) {
    // Entry keys are normalized so that they match the catalog's normalized keys; a key that
    // normalizes to empty is dropped.
    ReleaseJson own = ReleaseJson::object();
    if (const ReleaseJson* components = json_member(entry, "components");
        components != nullptr && components->is_object()) {
        for (auto it = components->begin(); it != components->end(); ++it) {
            const QString key = _normalize_component_key(QString::fromStdString(it.key()));
            if (!key.isEmpty()) {
                own[utf8(key)] = it.value();
            }
        }
    }
    ReleaseJson merged = ReleaseJson::object();
    for (auto it = own.begin(); it != own.end(); ++it) {
        // A non-object value from the entry replaces the catalog's component as it stands.
        if (!it.value().is_object()) {
            merged[it.key()] = it.value();
            continue;
        }
        // The entry's members are laid over a copy of the catalog record, so the entry wins on
        // each member it names.
        ReleaseJson component =
            catalog_components.contains(it.key()) ? catalog_components.at(it.key()) : ReleaseJson::object();
        for (auto member = it.value().begin(); member != it.value().end(); ++member) {
            component[member.key()] = member.value();
        }
        const ReleaseJson* changed = json_member(it.value(), "changed");
        // For example, an entry component {"version":"2.1"} gets `changed` true; when it does name
        // "changed", the result follows `json_counts` of that value.
        component["changed"] = changed == nullptr || json_counts(changed);
        merged[it.key()] = std::move(component);
    }
    // Catalog components that the entry does not name are added as they are, with the `changed`
    // false set in `_component_versions_for_product_release`.
    for (auto it = catalog_components.begin(); it != catalog_components.end(); ++it) {
        if (!own.contains(it.key())) {
            merged[it.key()] = it.value();
        }
    }
    entry["components"] = std::move(merged);
}

} // namespace

std::optional<ReleaseJson> _release_ref_to_raw(const ReleaseJson& reference, const QString& channel,
                                               const QString& catalog_url, const QString& release_line,
                                               const ReleaseJson* support) {
    ReleaseJson entry;
    // A bare string is the version: "1.4.2" on channel "stable" becomes
    // {"version":"1.4.2","channel":"stable"}.
    if (reference.is_string()) {
        entry = ReleaseJson::object();
        entry["version"] = reference;
        entry["channel"] = utf8(channel);
    } else if (reference.is_object()) {
        entry = reference;
        set_if_missing(entry, "channel", utf8(channel));
        // "latest" serves as the version only when "version" is absent.
        if (!entry.contains("version") && entry.contains("latest")) {
            entry["version"] = entry["latest"];
        }
    } else {
        return std::nullopt;
    }
    if (!release_line.isEmpty()) {
        set_if_missing(entry, "releaseLine", utf8(release_line));
    }
    if (channel == u"security") {
        set_if_missing(entry, "securityOnly", true);
    }
    if (support != nullptr && support->is_object()) {
        // Support dates from the release line's table fill only those the entry lacks or that
        // `json_counts` rejects.
        for (const char* key : {"featureUpdatesUntil", "securityUpdatesUntil", "supportUntil"}) {
            const ReleaseJson* value = json_member(*support, key);
            if (json_counts(value) && !json_counts(json_member(entry, key))) {
                entry[key] = *value;
            }
        }
    }
    // A relative "downloadUrl" is resolved against the catalog URL, unless the entry already gives
    // a "releaseZipUrl".
    if (json_counts(json_member(entry, "downloadUrl")) && !json_counts(json_member(entry, "releaseZipUrl"))) {
        entry["releaseZipUrl"] =
            utf8(_absolute_url(catalog_url, json_text(json_member(entry, "downloadUrl"))));
    }
    return entry;
}

ReleaseJson _component_versions_for_product_release(const ReleaseJson& components_catalog,
                                                    const QString& release_version,
                                                    const QString& release_line) {
    ReleaseJson payloads = ReleaseJson::object();
    if (!components_catalog.is_object()) {
        return payloads;
    }
    for (auto it = components_catalog.begin(); it != components_catalog.end(); ++it) {
        const QString key = _normalize_component_key(QString::fromStdString(it.key()));
        if (key.isEmpty() || !it.value().is_object()) {
            continue;
        }
        const ReleaseJson* versions = json_member(it.value(), "versions");
        if (versions == nullptr || !versions->is_array()) {
            continue;
        }
        // The loop does not stop at the first hit: the last record whose "productReleases" names
        // the release wins.
        const ReleaseJson* match = nullptr;
        for (const ReleaseJson& record : *versions) {
            const ReleaseJson* products = json_member(record, "productReleases");
            if (products == nullptr || !products->is_array()) {
                continue;
            }
            const bool names_release =
                std::any_of(products->begin(), products->end(), [&](const ReleaseJson& product) {
                    return json_text(&product) == release_version;
                });
            if (names_release) {
                match = &record;
            }
        }
        if (match == nullptr) {
            continue;
        }
        const QString version = json_first_text(*match, {"version"});
        if (version.isEmpty()) {
            continue;
        }
        QString channel = json_text(json_first_of(*match, {"channel"}));
        QString artifact_type = json_first_text(*match, {"artifactType"});
        if (artifact_type.isEmpty()) {
            // Without an "artifactType", the "manager" component is taken as a manager artifact
            // and every other component as docker.
            artifact_type = key == u"manager" ? QStringLiteral("manager") : QStringLiteral("docker");
        }
        const ReleaseJson* support = json_first_of(*match, {"supportPolicy", "support"});
        ReleaseJson payload = ReleaseJson::object();
        payload["version"] = utf8(version);
        payload["releasedAt"] =
            utf8(json_first_text(*match, {"firstReleasedAt", "releasedAt", "latestReleasedAt"}));
        payload["channel"] = channel.isEmpty() ? std::string("stable") : utf8(channel);
        payload["releaseLine"] = utf8(json_first_text(*match, {"releaseLine"}));
        payload["productReleaseVersion"] = utf8(release_version);
        payload["productReleaseLine"] = utf8(release_line);
        payload["securityOnly"] = json_counts(json_member(*match, "securityOnly"));
        // False marks a component as supplied by the catalog; `merge_catalog_components` sets it
        // again for components the entry names itself.
        payload["changed"] = false;
        payload["artifactType"] = utf8(artifact_type);
        payload["supportPolicy"] = support != nullptr ? *support : ReleaseJson::object();
        payloads[utf8(key)] = std::move(payload);
    }
    return payloads;
}

CatalogResult parse_release_catalog(const QString& catalog_url, const QString& text,
                                    const QString& fallback_change_log_url,
                                    const QMap<QString, QString>& fallback_change_log_urls) {
    QString trimmed = text;
    // Any number of leading byte-order marks is removed before parsing.
    while (trimmed.startsWith(QChar(0xFEFF))) {
        trimmed.remove(0, 1);
    }
    ReleaseJson value;
    if (!parse_release_json(trimmed.trimmed(), value)) {
        return {false, {}, QStringLiteral("Release catalog is not valid JSON.")};
    }

    std::vector<ReleaseJson> entries;
    // Catalog change-log URLs are inserted over the fallbacks, so the catalog's URL wins when both
    // name the same component.
    QMap<QString, QString> change_log_urls = fallback_change_log_urls;
    ReleaseJson components_catalog = ReleaseJson::object();
    // A bare array carries no components catalog, support table or references; its items are used
    // directly as entries.
    if (value.is_array()) {
        entries.assign(value.begin(), value.end());
    } else if (value.is_object()) {
        const ReleaseJson* support_member = json_member(value, "support");
        const ReleaseJson support_table = support_member != nullptr && support_member->is_object()
                                              ? *support_member
                                              : ReleaseJson::object();
        change_log_urls.insert(
            _normalize_component_map(json_first_of(value, {"changeLogUrls", "changelogUrls"})));
        if (const ReleaseJson* catalog = json_member(value, "componentsCatalog");
            catalog != nullptr && catalog->is_object()) {
            components_catalog = *catalog;
        }
        if (const ReleaseJson* releases = json_member(value, "releases");
            releases != nullptr && releases->is_array()) {
            entries.insert(entries.end(), releases->begin(), releases->end());
        }
        if (const ReleaseJson* latest = json_member(value, "latest");
            latest != nullptr && latest->is_object()) {
            entries.push_back(*latest);
        }
        const auto add_reference = [&](const ReleaseJson* reference, const QString& channel,
                                       const QString& line = {}, const ReleaseJson* support = nullptr) {
            if (reference == nullptr) {
                return;
            }
            if (std::optional<ReleaseJson> entry =
                    _release_ref_to_raw(*reference, channel, catalog_url, line, support)) {
                entries.push_back(std::move(*entry));
            }
        };
        add_reference(json_first_of(value, {"latestStable", "stable"}), QStringLiteral("stable"));
        add_reference(json_first_of(value, {"latestBeta", "beta"}), QStringLiteral("beta"));
        if (const ReleaseJson* security = json_first_object(value, {"securityUpdates", "security"})) {
            for (auto it = security->begin(); it != security->end(); ++it) {
                const std::string& line = it.key();
                // The support table is keyed by the same release-line key as the security
                // references.
                const ReleaseJson* support = json_member(support_table, line);
                add_reference(&it.value(), QStringLiteral("security"), QString::fromStdString(line), support);
            }
        }
    } else {
        return {false, {}, CATALOG_NOT_OBJECT_OR_ARRAY};
    }

    QStringList order;
    QHash<QString, UpdateInfo> by_key;
    for (const ReleaseJson& raw : entries) {
        if (!raw.is_object()) {
            continue;
        }
        ReleaseJson entry = raw;
        const QString version = json_first_text(entry, {"version", "latest"});
        QString release_line = json_first_text(entry, {"releaseLine", "release_line"});
        // Without an explicit line, the line is derived from the version, and this derived line is
        // what the components catalog lookup receives.
        if (release_line.isEmpty()) {
            release_line = version_release_line(version);
        }
        const ReleaseJson catalog_components =
            _component_versions_for_product_release(components_catalog, version, release_line);
        // When no component names this release, the entry is left untouched, including any
        // non-normalized component keys.
        if (!catalog_components.empty()) {
            merge_catalog_components(entry, catalog_components);
        }
        std::optional<UpdateInfo> info =
            _update_info_from_payload(catalog_url, entry, fallback_change_log_url, change_log_urls);
        if (!info) {
            continue;
        }
        // Example: "stable:1.4.2" first comes from "releases" with a SHA-256 and then from
        // "latestStable" without one, so the second is skipped. When both have a SHA-256 or
        // neither has one, the later entry replaces the earlier but keeps its position in `order`.
        const QString key = info->channel + u':' + info->version;
        const auto existing = by_key.constFind(key);
        if (existing == by_key.constEnd()) {
            order.append(key);
        } else if (!existing->release_zip_sha256.isEmpty() && info->release_zip_sha256.isEmpty()) {
            continue;
        }
        by_key.insert(key, std::move(*info));
    }

    QList<std::pair<VersionKey, UpdateInfo>> keyed;
    keyed.reserve(order.size());
    for (const QString& key : order) {
        // Each key in `order` was inserted into `by_key`, so this lookup never creates an empty
        // entry.
        const UpdateInfo& info = by_key[key];
        keyed.append({parse_version(info.version), info});
    }
    // Ascending, so the oldest version comes first; the stable sort keeps equal versions in the
    // order they first appeared.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    CatalogResult result{true, {}, {}};
    result.releases.reserve(keyed.size());
    for (auto& [version_key, info] : keyed) {
        result.releases.append(std::move(info));
    }
    return result;
}

} // namespace tarnis
