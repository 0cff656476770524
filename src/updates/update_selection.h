#pragma once

#include "updates/change_logs.h"
#include "updates/document_freshness.h"
#include "updates/release_records.h"
#include "updates/signature.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace tarnis {

// The verified releases of the signed catalog, or of the signed manifest when the catalog cannot be
// used; empty when neither can. Every release returned is marked as verified. A document that is
// expired or older than one accepted before (judged by `freshness`, or by expiry alone without it)
// cannot be used.
QList<UpdateInfo> fetch_release_catalog(const QString& catalog_url, const QString& manifest_url = {},
                                        const QString& fallback_change_log_url = {},
                                        const QMap<QString, QString>& fallback_change_log_urls = {},
                                        const TrustedKeys& keys = TRUSTED_RELEASE_MANIFEST_PUBLIC_KEYS(),
                                        double timeout_sec = DEFAULT_REQUEST_TIMEOUT_SEC,
                                        DocumentFreshness* freshness = nullptr);

// A release is worth offering when it is no downgrade and brings a newer product or component
// version than installed.
bool _is_update_candidate(const UpdateInfo& release, const QString& current_version,
                          const std::optional<ComponentVersions>& current_component_versions = std::nullopt);

// The newest candidate of the update channel, leaving out the skipped version or identity.
std::optional<UpdateInfo>
select_update_candidate(const QList<UpdateInfo>& releases, const QString& current_version,
                        const std::optional<ComponentVersions>& current_component_versions = std::nullopt,
                        const QString& update_channel = QStringLiteral("stable"),
                        const std::optional<QString>& skipped_version = std::nullopt);

struct UpdateCheckRequest {
    QString manifest_url;
    QString current_version;
    std::optional<ComponentVersions> current_component_versions;
    std::optional<QString> skipped_version;
    QString fallback_change_log_url;
    QMap<QString, QString> fallback_change_log_urls;
    QString catalog_url;
    QString update_channel = QStringLiteral("stable");
    TrustedKeys keys = TRUSTED_RELEASE_MANIFEST_PUBLIC_KEYS();
    // Each wait for data of the catalog and manifest requests.
    double timeout_sec = DEFAULT_REQUEST_TIMEOUT_SEC;
    // Judges the documents' expiry and sequence; without it only the expiry is judged.
    DocumentFreshness* freshness = nullptr;
};

// A self-contained update check: the catalog's best candidate, otherwise the manifest's release
// judged by the same rules. Never fails; a failure is a result with `ok` false.
UpdateCheckResult check_for_update(const UpdateCheckRequest& request);

} // namespace tarnis
