#pragma once

#include "updates/http_fetch.h"
#include "updates/release_records.h"

#include <QMap>
#include <QString>

#include <optional>

namespace tarnis {

using ComponentVersions = QMap<QString, QString>;

// The section of one version in a Markdown change log: from its level-2 heading ("## 1.4.0",
// "## v1.4.0 - date", "## 1.4.0: title") up to the next level-2 heading. Without such a heading the
// whole trimmed text; with an empty version too.
QString extract_version_change_log(const QString& text, const QString& version);

// One change log, excerpted at `version`; an empty URL gives an empty text.
TextResult fetch_change_log(const QString& url, const QString& version = {});

// The excerpt of each component's change log, at that component's version (the manager's at
// `default_version` when it has none). A change log that cannot be fetched is left out; why, goes
// into `problems` when given.
QMap<QString, QString>
fetch_change_logs(const QMap<QString, QString>& urls,
                  const std::optional<ComponentVersions>& component_versions = std::nullopt,
                  const QString& default_version = {}, QMap<QString, FetchProblem>* problems = nullptr);

// One Markdown text with a section per component, the six known components first in their order.
QString combine_change_log_texts(const QMap<QString, QString>& texts);

// The change-log URLs of the components this release brings newer than installed.
QMap<QString, QString> _updated_change_log_urls(const UpdateInfo& release,
                                                const ComponentVersions& current_versions,
                                                const QString& current_version);

// A copy of the release with its change-log excerpts attached (only those of the updated components
// when the installed versions are given) and, for each one that could not be fetched, why; the
// release unchanged when there was nothing to fetch.
UpdateInfo
with_change_log_text(const UpdateInfo& release,
                     const std::optional<ComponentVersions>& current_component_versions = std::nullopt,
                     const QString& current_version = {});

} // namespace tarnis
