/*
 * Derives the stack's remote-access choices from the configuration: remote_enabled needs both the
 * switch and a non-blank trimmed public URL, and the service list and compose profile arguments
 * both follow from it.
 */
#include "config/stack_services.h"

namespace tarnis {

QString remote_gateway_public_url(const AppConfig& config) {
    return config.remote_gateway_public_url.trimmed();
}

bool remote_enabled(const AppConfig& config) {
    return config.remote_gateway_enabled && !remote_gateway_public_url(config).isEmpty();
}

QStringList desired_stack_services(const AppConfig& config) {
    QStringList services = CORE_STACK_SERVICES;
    if (remote_enabled(config)) {
        services += REMOTE_STACK_SERVICES;
    }
    return services;
}

QStringList remote_compose_args(const AppConfig& config) {
    if (!remote_enabled(config)) {
        return {};
    }
    return {QStringLiteral("--profile"), REMOTE_PROFILE};
}

// Trimmed first, so a name with stray white space still matches.
bool is_remote_service(const QString& name) {
    return REMOTE_COMPOSE_SERVICES.contains(name.trimmed());
}

} // namespace tarnis
