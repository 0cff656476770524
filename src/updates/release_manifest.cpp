/*
 * Turns a release manifest into an UpdateInfo. parse_update_manifest accepts either a JSON object
 * or a bare version text. An object goes through _update_info_from_payload, which reads each field
 * from a list of alternative member names, resolves references against the document URL and falls
 * back to configured or built-in defaults. It then builds per-component records through
 * _normalize_component_releases and _component_release_info_from_payload, which share a
 * ComponentReleaseContext carrying the product-level values. parse_release_date reads ISO dates
 * and treats a time without an offset as UTC.
 */
#include "updates/release_manifest.h"

#include "updates/version.h"

#include <QUrl>

namespace tarnis {

namespace {

// Removes any number of double quotes at either end; for example, ""1.4"" becomes 1.4, and quotes
// inside the text remain.
QString strip_quotes(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text.at(first) == u'"') {
        ++first;
    }
    while (last > first && text.at(last - 1) == u'"') {
        --last;
    }
    return text.mid(first, last - first);
}

// Removes any number of leading U+FEFF characters, so that neither the JSON parse nor the
// bare-version fallback sees them.
QString without_leading_boms(const QString& text) {
    qsizetype count = 0;
    while (count < text.size() && text.at(count) == QChar(0xFEFF)) {
        ++count;
    }
    return text.mid(count);
}

// Entries of the configured fallback map with a URL, resolved; their keys are used as given.
QMap<QString, QString> resolved_fallback_map(const QString& document_url, const QMap<QString, QString>& map) {
    // Returns an empty map when no entry has a URL, which makes bare_version_release use its
    // single manager entry.
    QMap<QString, QString> resolved;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (!it.value().trimmed().isEmpty()) {
            resolved.insert(it.key(), _absolute_url(document_url, it.value()));
        }
    }
    return resolved;
}

UpdateInfo bare_version_release(const QString& document_url, const QString& version,
                                const QString& fallback_change_log_url,
                                const QMap<QString, QString>& fallback_change_log_urls) {
    UpdateInfo info;
    info.version = version;
    info.release_zip_url = _default_release_zip_url(document_url, version);
    info.change_log_url =
        _absolute_url(document_url, fallback_change_log_url.trimmed().isEmpty() ? QStringLiteral("changeLog")
                                                                                : fallback_change_log_url);
    info.change_log_urls = resolved_fallback_map(document_url, fallback_change_log_urls);
    // Only when no configured entry has a URL does the manager key get the general change-log URL.
    if (info.change_log_urls.isEmpty()) {
        info.change_log_urls.insert(QStringLiteral("manager"), info.change_log_url);
    }
    info.component_versions.insert(QStringLiteral("manager"), version);
    ComponentReleaseInfo manager;
    manager.version = version;
    manager.release_line = version_release_line(version);
    manager.product_release_line = manager.release_line;
    manager.product_release_version = version;
    manager.artifact_type = QStringLiteral("manager");
    manager.change_log_url = info.change_log_urls.value(QStringLiteral("manager"), info.change_log_url);
    info.component_releases.insert(QStringLiteral("manager"), manager);
    return info;
}

QString support_text(const ReleaseJson& support, std::initializer_list<std::string_view> keys) {
    return json_first_text(support, keys);
}

} // namespace

QString _absolute_url(const QString& document_url, const QString& reference) {
    const QString trimmed = reference.trimmed();
    if (trimmed.isEmpty()) {
        return {};
    }
    const QUrl target(trimmed);
    if (!target.isRelative() || document_url.isEmpty()) {
        return trimmed;
    }
    return QUrl(document_url).resolved(target).toString(QUrl::FullyEncoded);
}

// Only the scheme, host and port of the document are kept, and its path is replaced by the fixed
// download path. An IPv6 host such as ::1 is bracketed as [::1], a port of -1 means none is added,
// and the version is inserted as given. A document URL without a scheme or host yields an empty
// text.
QString _default_release_zip_url(const QString& document_url, const QString& version) {
    const QUrl document(document_url);
    if (document.scheme().isEmpty() || document.host().isEmpty()) {
        return {};
    }
    QString host = document.host(QUrl::FullyEncoded);
    if (host.contains(u':')) {
        host = u'[' + host + u']';
    }
    if (document.port() >= 0) {
        host += u':' + QString::number(document.port());
    }
    return document.scheme() + QStringLiteral("://") + host + QStringLiteral("/veltrane/Tarnis-Release-") +
           version + QStringLiteral(".zip");
}

QMap<QString, QString> _default_change_log_urls(const QString& document_url) {
    static const QList<std::pair<QString, QString>> REFERENCES = {
        {QStringLiteral("manager"), QStringLiteral("changeLogs/Tarnis%20Manager/changeLog")},
        {QStringLiteral("api"), QStringLiteral("changeLogs/API/changeLog")},
        {QStringLiteral("ingestion"), QStringLiteral("changeLogs/Ingestion/changeLog")},
        {QStringLiteral("web"), QStringLiteral("changeLogs/Web/changeLog")},
        {QStringLiteral("remote-agent"), QStringLiteral("changeLogs/Remote%20Agent/changeLog")},
        {QStringLiteral("remote-gateway"), QStringLiteral("changeLogs/Remote%20Gateway/changeLog")},
    };
    QMap<QString, QString> urls;
    for (const auto& [key, reference] : REFERENCES) {
        urls.insert(key, _absolute_url(document_url, reference));
    }
    return urls;
}

ManifestResult parse_update_manifest(const QString& document_url, const QString& text,
                                     const QString& fallback_change_log_url,
                                     const QMap<QString, QString>& fallback_change_log_urls) {
    const QString trimmed = without_leading_boms(text).trimmed();
    ReleaseJson value;
    if (!parse_release_json(trimmed, value)) {
        // Any text that is not JSON is read as a bare version. A text that parses as JSON but is
        // not an object, such as 1.4 or "1.4.2" with its quotes, is refused below instead.
        const QString version = strip_quotes(trimmed);
        // An empty document is no release at all, not a release without a version number.
        if (version.trimmed().isEmpty()) {
            return {false, {}, MANIFEST_WITHOUT_VERSION};
        }
        return {
            true,
            bare_version_release(document_url, version, fallback_change_log_url, fallback_change_log_urls),
            {}};
    }
    if (!value.is_object()) {
        return {false, {}, MANIFEST_NOT_OBJECT};
    }
    std::optional<UpdateInfo> info =
        _update_info_from_payload(document_url, value, fallback_change_log_url, fallback_change_log_urls);
    // nullopt only comes back when neither "version" nor "latest" counts.
    if (!info) {
        return {false, {}, MANIFEST_WITHOUT_VERSION};
    }
    return {true, std::move(*info), {}};
}

std::optional<UpdateInfo> _update_info_from_payload(const QString& document_url, const ReleaseJson& payload,
                                                    const QString& fallback_change_log_url,
                                                    const QMap<QString, QString>& fallback_change_log_urls) {
    UpdateInfo info;
    info.version = json_first_text(payload, {"version", "latest"});
    if (info.version.isEmpty()) {
        return std::nullopt;
    }

    QString zip_reference = json_first_text(
        payload, {"releaseZipUrl", "release_zip_url", "stableReleaseZipUrl", "releaseZip", "downloadUrl"});
    // Without a package member, the URL is derived from the document's host and the version;
    // _absolute_url keeps that absolute URL, or an empty one when the document had no host.
    if (zip_reference.isEmpty()) {
        zip_reference = _default_release_zip_url(document_url, info.version);
    }
    info.release_zip_url = _absolute_url(document_url, zip_reference);

    // Change-log URLs come in layers, each overriding the one before per key: the built-in
    // defaults, then the configured fallbacks, then the manifest's own map under normalised keys.
    info.change_log_urls = _default_change_log_urls(document_url);
    info.change_log_urls.insert(resolved_fallback_map(document_url, fallback_change_log_urls));
    const QMap<QString, QString> own_urls =
        _normalize_component_map(json_first_of(payload, {"changeLogUrls", "changelogUrls"}));
    for (auto it = own_urls.constBegin(); it != own_urls.constEnd(); ++it) {
        info.change_log_urls.insert(it.key(), _absolute_url(document_url, it.value()));
    }

    // The single change-log URL comes from the manifest's member, then from the configured
    // fallback, then from the built-in manager default.
    QString change_log_reference = json_first_text(payload, {"changeLogUrl", "changelogUrl"});
    if (change_log_reference.isEmpty()) {
        change_log_reference = fallback_change_log_url.trimmed();
    }
    info.change_log_url = change_log_reference.isEmpty()
                              ? _default_change_log_urls(document_url).value(QStringLiteral("manager"))
                              : _absolute_url(document_url, change_log_reference);

    // The manifest's map comes first, and managerVersion overrides its manager entry. Only when
    // the manager entry is still absent is the release version itself used.
    QMap<QString, QString> component_versions =
        _normalize_component_map(json_first_of(payload, {"componentVersions", "component_versions"}));
    const QString manager_version = json_first_text(payload, {"managerVersion", "manager_version"});
    if (!manager_version.isEmpty()) {
        component_versions.insert(QStringLiteral("manager"), manager_version);
    }
    if (!component_versions.contains(QStringLiteral("manager"))) {
        component_versions.insert(QStringLiteral("manager"), info.version);
    }

    info.manager_setup_url =
        _absolute_url(document_url, json_first_text(payload, {"managerSetupUrl", "stableManagerSetupUrl"}));
    info.released_at =
        json_text(json_first_of(payload, {"releasedAt", "released_at", "publishedAt", "published_at"}));

    const ReleaseJson* hashes = json_first_of(payload, {"artifactHashes", "artifact_hashes"});
    const ReleaseJson no_hashes = ReleaseJson::object();
    // Without a hashes object an empty object is used, so the lookups below yield empty texts; the
    // hashes are lower-cased to compare with hex digests.
    const ReleaseJson& hash_object = hashes != nullptr && hashes->is_object() ? *hashes : no_hashes;
    info.release_zip_sha256 =
        json_first_text(hash_object, {"releaseZipSha256", "release_zip_sha256", "stableReleaseZipSha256"})
            .toLower();
    info.manager_setup_sha256 = json_first_text(hash_object, {"managerSetupSha256", "manager_setup_sha256",
                                                              "stableManagerSetupSha256"})
                                    .toLower();

    const bool security_flag = json_counts(json_first_of(payload, {"securityOnly", "security_only"}));
    info.channel = _normalize_channel(
        json_text(json_first_of(payload, {"channel", "releaseChannel", "release_channel"})), security_flag);
    info.release_line = json_first_text(payload, {"releaseLine", "release_line"});
    // A release line is derived from the version only when the manifest gives none.
    if (info.release_line.isEmpty()) {
        info.release_line = version_release_line(info.version);
    }
    const ReleaseJson* support_member = json_first_object(payload, {"supportPolicy", "support"});
    // The policy is copied into a value because context.support stores it for every component
    // record.
    const ReleaseJson support = support_member != nullptr ? *support_member : ReleaseJson::object();
    info.security_only = security_flag || info.channel == u"security";

    ComponentReleaseContext context;
    context.release_version = info.version;
    context.released_at = info.released_at;
    context.channel = info.channel;
    context.release_line = info.release_line;
    context.security_only = info.security_only;
    context.change_log_urls = info.change_log_urls;
    context.support = support;
    info.component_releases = _normalize_component_releases(
        json_first_of(payload, {"components", "componentReleases", "component_releases"}), component_versions,
        context);
    // Components listed only under the components member add their versions to component_versions,
    // without overriding versions already known.
    for (auto it = info.component_releases.constBegin(); it != info.component_releases.constEnd(); ++it) {
        if (!it->version.isEmpty() && !component_versions.contains(it.key())) {
            component_versions.insert(it.key(), it->version);
        }
    }
    info.component_versions = component_versions;

    // Each support date is read from the top-level member first and then from the support policy.
    // For security updates the order is: top-level securityUpdatesUntil, policy
    // securityUpdatesUntil, policy supportUntil, then top-level supportUntil.
    info.support_until = json_first_text(payload, {"supportUntil", "support_until"});
    if (info.support_until.isEmpty()) {
        info.support_until = support_text(support, {"supportUntil"});
    }
    info.feature_updates_until = json_first_text(payload, {"featureUpdatesUntil", "feature_updates_until"});
    if (info.feature_updates_until.isEmpty()) {
        info.feature_updates_until = support_text(support, {"featureUpdatesUntil"});
    }
    info.security_updates_until =
        json_first_text(payload, {"securityUpdatesUntil", "security_updates_until"});
    if (info.security_updates_until.isEmpty()) {
        info.security_updates_until = support_text(support, {"securityUpdatesUntil", "supportUntil"});
    }
    if (info.security_updates_until.isEmpty()) {
        info.security_updates_until = json_first_text(payload, {"supportUntil"});
    }
    return info;
}

// Two passes: the components member's entries first, each either an object or a plain version
// value, with a missing version taken from component_versions. Then each key of component_versions
// not yet present gets a record built from an empty payload. Example: components {"API":
// {"version": "2.0"}} with component_versions {manager: "1.5"} gives an api record at 2.0 and a
// manager record at 1.5.
QMap<QString, ComponentReleaseInfo>
_normalize_component_releases(const ReleaseJson* components, const QMap<QString, QString>& component_versions,
                              const ComponentReleaseContext& context) {
    QMap<QString, ComponentReleaseInfo> releases;
    if (components != nullptr && components->is_object()) {
        for (auto it = components->begin(); it != components->end(); ++it) {
            const QString key = _normalize_component_key(QString::fromStdString(it.key()));
            const ReleaseJson& member = it.value();
            QString version =
                member.is_object() ? json_first_text(member, {"version"}) : json_text(&member).trimmed();
            if (version.isEmpty()) {
                version = component_versions.value(key);
            }
            if (!key.isEmpty() && !version.isEmpty()) {
                releases.insert(key, _component_release_info_from_payload(key, member, version, context));
            }
        }
    }
    for (auto it = component_versions.constBegin(); it != component_versions.constEnd(); ++it) {
        if (!releases.contains(it.key()) && !it.value().isEmpty()) {
            releases.insert(it.key(), _component_release_info_from_payload(it.key(), ReleaseJson::object(),
                                                                           it.value(), context));
        }
    }
    return releases;
}

// Each field is taken from the component's own member, otherwise from a default derived here or
// from the product context. Support dates come from the component's own policy, or else the
// product's. The channel falls back to the product channel, and the security flag is combined with
// the product's security_only.
ComponentReleaseInfo _component_release_info_from_payload(const QString& key, const ReleaseJson& member,
                                                          const QString& version,
                                                          const ComponentReleaseContext& context) {
    const ReleaseJson empty = ReleaseJson::object();
    const ReleaseJson& payload = member.is_object() ? member : empty;
    const ReleaseJson* own_support = json_first_object(payload, {"supportPolicy", "support"});
    const ReleaseJson& support = own_support != nullptr ? *own_support : context.support;
    // A fallback is trimmed, while a member's text is already trimmed by json_first_text.
    const auto first_or = [&](std::initializer_list<std::string_view> keys, const QString& otherwise) {
        const QString text = json_first_text(payload, keys);
        return text.isEmpty() ? otherwise.trimmed() : text;
    };

    ComponentReleaseInfo info;
    info.version = first_or({"version"}, version);
    const QString channel_value = json_text(json_first_of(payload, {"channel", "releaseChannel"}));
    const bool security_flag = json_counts(json_first_of(payload, {"securityOnly", "security_only"}));
    info.channel = _normalize_channel(channel_value.isEmpty() ? context.channel : channel_value,
                                      security_flag || context.security_only);
    // The default release line is derived from the component's own version, not from the product's
    // line.
    info.release_line = first_or({"releaseLine", "release_line"}, version_release_line(info.version));
    info.released_at = first_or({"releasedAt", "released_at"}, context.released_at);
    info.product_release_version =
        first_or({"productReleaseVersion", "product_release_version"}, context.release_version);
    info.product_release_line =
        first_or({"productReleaseLine", "product_release_line"}, context.release_line);
    info.security_only = security_flag || info.channel == u"security";
    // Only the exact member "changed" is read, with the usual counting rules.
    info.changed = json_counts(json_member(payload, "changed"));
    info.artifact_type = json_first_text(payload, {"artifactType", "artifact_type"});
    info.change_log_url = first_or({"changeLogUrl", "change_log_url"}, context.change_log_urls.value(key));
    info.support_until = first_or({"supportUntil", "support_until"},
                                  json_first_text(support, {"supportUntil", "support_until"}));
    info.feature_updates_until =
        first_or({"featureUpdatesUntil", "feature_updates_until"},
                 json_first_text(support, {"featureUpdatesUntil", "feature_updates_until"}));
    info.security_updates_until =
        first_or({"securityUpdatesUntil", "security_updates_until"},
                 json_first_text(support, {"securityUpdatesUntil", "security_updates_until", "supportUntil",
                                           "support_until"}));
    return info;
}

std::optional<QDateTime> parse_release_date(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    // A text with "Z" or an offset parses with that time spec, and the adjustment below leaves it
    // alone.
    QDateTime time = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!time.isValid()) {
        const QDate date = QDate::fromString(trimmed, Qt::ISODate);
        if (!date.isValid()) {
            return std::nullopt;
        }
        // A plain ISO date is taken as midnight UTC of that day.
        time = QDateTime(date, QTime(0, 0), Qt::UTC);
    }
    // A time written without an offset is meant as UTC, not as the local time of this host.
    if (time.timeSpec() == Qt::LocalTime) {
        // setTimeSpec keeps the clock reading and reinterprets it, so 12:00 stays 12:00 in UTC
        // rather than being shifted from local time.
        time.setTimeSpec(Qt::UTC);
    }
    return time;
}

} // namespace tarnis
