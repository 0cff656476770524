#pragma once

#include "config/app_config.h"

#include <QSet>
#include <QString>
#include <QStringList>

namespace tarnis {

// The services that always make up the stack, in start order.
inline const QStringList CORE_STACK_SERVICES = {
    QStringLiteral("mongodb"),
    QStringLiteral("api"),
    QStringLiteral("ingestion"),
    QStringLiteral("web"),
};

// The remote-access services: part of the stack only while remote access is enabled, and removed
// from a running stack when it is not. They are the stack's only optional services.
inline const QStringList REMOTE_STACK_SERVICES = {
    QStringLiteral("tarnis-remote-gateway"),
    QStringLiteral("tarnis-remote-agent"),
};
inline const QStringList& OPTIONAL_STACK_SERVICES = REMOTE_STACK_SERVICES;

// Names that count as remote services: the compose service names and the component keys.
inline const QSet<QString> REMOTE_COMPOSE_SERVICES = {
    QStringLiteral("remote-agent"),
    QStringLiteral("remote-gateway"),
    QStringLiteral("tarnis-remote-agent"),
    QStringLiteral("tarnis-remote-gateway"),
};

// The compose profile under which the compose file defines the remote services.
inline const QString REMOTE_PROFILE = QStringLiteral("remote");

// The public URL of the remote gateway, trimmed of white space.
QString remote_gateway_public_url(const AppConfig& config);

// Remote access needs both the switch and a public URL; every remote decision goes through this.
bool remote_enabled(const AppConfig& config);

// The core services, followed by the remote services when remote access is enabled.
QStringList desired_stack_services(const AppConfig& config);

// "--profile remote" while remote access is enabled, otherwise nothing; compose commands that
// address the whole project put these before the subcommand.
QStringList remote_compose_args(const AppConfig& config);

// Whether the trimmed name is one of REMOTE_COMPOSE_SERVICES; an absent (null) name is not.
bool is_remote_service(const QString& name);

} // namespace tarnis
