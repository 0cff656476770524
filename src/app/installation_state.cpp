#include "app/installation_state.h"

#include "backends/wsl_docker_compose.h"
#include "config/paths.h"

namespace tarnis {

OrderedJson read_wsl_prerequisite_state(const QString& hollowmark_root) {
    if (is_linux()) {
        return OrderedJson::object();
    }
    return read_wsl_prerequisite_state_file(wsl_prerequisite_state_path(hollowmark_root));
}

namespace {

// The record's "state", trimmed.
QString wsl_prerequisite_state_value(const OrderedJson& state) {
    return wsl_prerequisite_state_text(state).trimmed();
}

} // namespace

bool wsl_prerequisite_state_blocks_autostart(const OrderedJson& state) {
    return WSL_PREREQUISITE_BLOCKING_STATES.contains(wsl_prerequisite_state_value(state));
}

bool installation_state_allows_manual_continue(const QString& state) {
    static const QStringList allowed = {QStringLiteral("failed"), QStringLiteral("blocked"), QStringLiteral("pending"),
                                        QStringLiteral("restart_required")};
    return allowed.contains(state);
}

QString installation_state_after_failed_check(const OrderedJson& state) {
    const QString value = wsl_prerequisite_state_value(state);
    if (WSL_PREREQUISITE_RESTART_STATES.contains(value)) {
        return QStringLiteral("restart_required");
    }
    if (value == QLatin1String("blocked") || value == QLatin1String("failed")) {
        return value;
    }
    return QStringLiteral("pending");
}

bool offline_packages_staged(const CommandResult& result) {
    return result.stdout_text.contains(QLatin1String("Offline-Pakete vorbereitet"));
}

} // namespace tarnis
