#pragma once

#include "updates/release_json.h"
#include "updates/release_records.h"

#include <QDateTime>
#include <QMap>
#include <QString>

#include <optional>

namespace tarnis {

inline const QString MANIFEST_NOT_OBJECT =
    QStringLiteral("Update manifest must be a JSON object or a plain version string.");
inline const QString MANIFEST_WITHOUT_VERSION = QStringLiteral("Update manifest does not contain a version.");

struct ManifestResult {
    bool ok = false;
    UpdateInfo info;
    QString error;
};

// `reference` resolved against the URL of the document it was read from (RFC 3986); an absolute
// URL stays as written, an empty reference gives an empty URL.
QString _absolute_url(const QString& document_url, const QString& reference);

// "/veltrane/Tarnis-Release-<version>.zip" on the document's scheme and host, or empty when the
// document URL has no scheme or host.
QString _default_release_zip_url(const QString& document_url, const QString& version);

// The change log of every component under "changeLogs/" beside the document.
QMap<QString, QString> _default_change_log_urls(const QString& document_url);

// One product release from a verified manifest: a JSON object or a bare version text. The
// fallbacks are the configured change-log URL and URL map; either may be empty. The result is never
// marked as verified; the fetch that checked the signature does that.
ManifestResult parse_update_manifest(const QString& document_url, const QString& text,
                                     const QString& fallback_change_log_url = {},
                                     const QMap<QString, QString>& fallback_change_log_urls = {});

// The same for a manifest object already parsed (a catalog entry); nullopt when it has no version.
std::optional<UpdateInfo> _update_info_from_payload(const QString& document_url, const ReleaseJson& payload,
                                                    const QString& fallback_change_log_url,
                                                    const QMap<QString, QString>& fallback_change_log_urls);

// The component releases of a manifest's "components" value (an object of objects or of version
// texts), completed by the component versions that it does not describe.
struct ComponentReleaseContext {
    QString release_version;
    QString released_at;
    QString channel;
    QString release_line;
    bool security_only = false;
    QMap<QString, QString> change_log_urls;
    ReleaseJson support = ReleaseJson::object();
};
QMap<QString, ComponentReleaseInfo>
_normalize_component_releases(const ReleaseJson* components, const QMap<QString, QString>& component_versions,
                              const ComponentReleaseContext& context);
ComponentReleaseInfo _component_release_info_from_payload(const QString& key, const ReleaseJson& payload,
                                                          const QString& version,
                                                          const ComponentReleaseContext& context);

// A support or release date of the documents (ISO 8601 date, or date and time; a time without
// offset is UTC); nullopt when it is empty or not such a date.
std::optional<QDateTime> parse_release_date(const QString& text);

} // namespace tarnis
