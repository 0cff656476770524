#pragma once

#include "updates/fetch_problem.h"

#include <QMap>
#include <QString>

#include <optional>

namespace tarnis {

// One component within a product release, as the release server describes it.
struct ComponentReleaseInfo {
    QString version;
    QString released_at;
    QString channel = QStringLiteral("stable");
    QString release_line;
    QString product_release_version;
    QString product_release_line;
    bool security_only = false;
    bool changed = false;
    QString artifact_type;
    QString change_log_url;
    QString support_until;
    QString feature_updates_until;
    QString security_updates_until;
};

// One product release. Maps are keyed by component key; `manifest_verified` is set only by the
// functions that fetched the document and checked its signature.
struct UpdateInfo {
    QString version;
    QString release_zip_url;
    QString change_log_url;
    QString manager_setup_url;
    QString released_at;
    QString release_zip_sha256;
    QString manager_setup_sha256;
    bool manifest_verified = false;
    QString change_log_text;
    QMap<QString, QString> component_versions;
    QMap<QString, ComponentReleaseInfo> component_releases;
    QMap<QString, QString> change_log_urls;
    QMap<QString, QString> change_log_texts;
    // Why the change log of a component could not be had, for the components whose fetch failed.
    QMap<QString, FetchProblem> change_log_problems{};
    QString channel = QStringLiteral("stable");
    QString release_line;
    bool security_only = false;
    QString support_until;
    QString feature_updates_until;
    QString security_updates_until;
};

// The outcome of an update check; `error` holds the failure's text when `ok` is false.
struct UpdateCheckResult {
    bool ok = false;
    bool update_available = false;
    std::optional<UpdateInfo> info;
    QString error;
    bool skipped = false;
    // The sequence numbers of the signed documents the check accepted, by URL, for the runtime state.
    QMap<QString, qint64> accepted_sequences;
};

} // namespace tarnis
