#pragma once

// The decisions behind the stack's start, stop, restart and service buttons that need no window:
// which component a service belongs to, what the runtime state records after a successful
// operation, the texts users see for backend failures, and the web address to open.

#include "backends/network_access.h"
#include "config/app_config.h"
#include "config/json_file.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

namespace tarnis {

// Compose service to the component key of the configuration and the runtime state; the database
// and its one-shot helpers have none.
const QMap<QString, QString>& STACK_SERVICE_COMPONENT_KEYS();

// The whole error text of a release whose manager update needs the Linux package. The network
// access prefixes that come before a failure's details are the backend's (network_access.h).
inline const QString LINUX_MANAGER_PACKAGE_REQUIRED = QStringLiteral("TARNIS_LINUX_MANAGER_PACKAGE_REQUIRED");

// Records the configured image tags as the installed versions of the components (all, or those in
// `components`). A "latest" tag says nothing about which version runs, so entries recorded for such
// a component (by an update installation) stay as they are. A map left empty is removed.
void remember_pinned_stack_versions(OrderedJson& state, const AppConfig& config,
                                    const std::optional<QSet<QString>>& components = std::nullopt);

// The autostart bookkeeping after a successful operation (the caller checks the result).
void record_stack_autostart(OrderedJson& state, const AppConfig& config, bool enabled);
void record_service_autostart(OrderedJson& state, const AppConfig& config, const QString& action,
                              const QString& service);
// An older "service" target becomes a "stack" target; true when it changed.
bool promote_service_autostart_target(OrderedJson& state);

// Whether a failure's text is a container registry refusing access for want of a login.
bool is_registry_auth_failure(const QString& message);
// The lines of a registry failure that say why, at most eight.
QString short_registry_details(const QString& message);

// The text the user sees for a failure's message (its error text, else its output).
QString friendly_error_text(const QString& message, const QString& language);

// The web address with the language as its path when it has none ("/de"); any other path stays.
QUrl localized_web_url(const QString& web_url, const QString& language);

} // namespace tarnis
