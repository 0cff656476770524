#pragma once

#include "updates/release_json.h"
#include "updates/release_records.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace tarnis {

inline const QString CATALOG_NOT_OBJECT_OR_ARRAY =
    QStringLiteral("Release catalog must be a JSON object or array.");

struct CatalogResult {
    bool ok = false;
    QList<UpdateInfo> releases;
    QString error;
};

// Every release of a verified catalog, in ascending version order. An entry without a version is
// dropped; of two entries with the same channel and version the later one wins unless only the
// earlier one carries a package hash. The releases are not marked as verified.
CatalogResult parse_release_catalog(const QString& catalog_url, const QString& text,
                                    const QString& fallback_change_log_url = {},
                                    const QMap<QString, QString>& fallback_change_log_urls = {});

// A catalog reference (a version text or a release object) as a release entry of `channel`;
// nullopt for any other value.
std::optional<ReleaseJson> _release_ref_to_raw(const ReleaseJson& reference, const QString& channel,
                                               const QString& catalog_url, const QString& release_line = {},
                                               const ReleaseJson* support = nullptr);

// The component payloads the components catalog records for one product release, keyed by
// component key in catalog order.
ReleaseJson _component_versions_for_product_release(const ReleaseJson& components_catalog,
                                                    const QString& release_version,
                                                    const QString& release_line);

} // namespace tarnis
