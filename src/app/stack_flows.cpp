/*
 * Keeps the runtime-state JSON in step with stack actions and turns raw script and Docker output
 * into localised messages. An autostart target object is either {"mode": "stack"} or a service
 * target; record_stack_autostart, record_service_autostart and promote_service_autostart_target
 * edit it, and remember_pinned_stack_versions copies pinned, non-"latest" tags into the two
 * installed-version maps. friendly_error_text tries exact and prefix matches first, then registry
 * authentication detection, and otherwise returns the message unchanged.
 */
#include "app/stack_flows.h"

#include "app/i18n.h"
#include "config/runtime_state.h"

#include <QStringList>

#include <array>

namespace tarnis {

namespace {

constexpr char LATEST_TAG[] = "latest";

// Registry hosts whose refusals the login dialog can fix.
constexpr std::array<const char*, 1> REGISTRY_HOSTS = {"ghcr.io"};

// The lowered message must contain at least one of these for an authentication failure to be
// considered.
constexpr std::array<const char*, 11> AUTH_FAILURE_MARKERS = {
    "unauthorized",
    "401",
    "denied",
    "authentication required",
    "requires authorization",
    "pull access denied",
    "requested access to the resource is denied",
    "no basic auth credentials",
    "may require 'docker login'",
    "may require \"docker login\"",
    "error from registry",
};

// Lines containing any of these are the ones short_registry_details keeps.
constexpr std::array<const char*, 13> AUTH_DETAIL_MARKERS = {
    "unauthorized",
    "denied",
    "forbidden",
    "insufficient_scope",
    "error from registry",
    "pull access denied",
    "authentication required",
    "requires authorization",
    "requested access to the resource is denied",
    "no basic auth credentials",
    "may require 'docker login'",
    "may require \"docker login\"",
    "error response from daemon",
};

// Plain substring test; callers pass lowered text because the markers are lowercase and the
// comparison is case-sensitive.
template <std::size_t N> bool contains_any(const QString& lower, const std::array<const char*, N>& markers) {
    return std::any_of(markers.cbegin(), markers.cend(),
                       [&](const char* marker) { return lower.contains(QLatin1String(marker)); });
}

// A key holding a non-object value is treated as absent.
OrderedJson* object_at(OrderedJson& state, const char* key) {
    const auto found = state.find(key);
    return found != state.end() && found->is_object() ? &*found : nullptr;
}

bool has_service_target(const OrderedJson& state) {
    const auto target = state.find(runtime_key::AUTOSTART_TARGET);
    // A target without "mode" counts as not a service target.
    return target != state.end() && target->is_object() && target->value("mode", std::string()) == "service";
}

// The details after the prefix line, replaced by the text of the last line that carries one of
// `reasons` as its "ReasonCode".
QString localized_details(const QString& message, const QMap<QString, QString>& reasons,
                          const QString& language) {
    const qsizetype line_feed = message.indexOf(QLatin1Char('\n'));
    // A message with no newline, or only blank text after it, falls to "unknown_error".
    const QString details = line_feed < 0 ? QString() : message.mid(line_feed + 1).trimmed();
    if (details.isEmpty()) {
        return tr_text(language, QStringLiteral("unknown_error"));
    }
    const QStringList lines = details.split(QLatin1Char('\n'));
    // Searched from the end so the last matching line wins; lines whose code is unknown are passed
    // over and earlier lines are still tried.
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QString trimmed = line->trimmed();
        // Only lines framed by braces are parsed, which skips plain log text cheaply.
        if (!trimmed.startsWith(QLatin1Char('{')) || !trimmed.endsWith(QLatin1Char('}'))) {
            continue;
        }
        const std::optional<OrderedJson> parsed = parse_json_text(trimmed.toUtf8(), QString(), nullptr);
        if (!parsed || !parsed->is_object() || !parsed->contains("ReasonCode")) {
            continue;
        }
        const QString code = json_to_qstring((*parsed)["ReasonCode"]);
        if (reasons.contains(code)) {
            return tr_text(language, reasons.value(code));
        }
    }
    // With no known reason code the raw details are shown.
    return details;
}

} // namespace

const QMap<QString, QString>& STACK_SERVICE_COMPONENT_KEYS() {
    // Service names mapped to component keys; the two remote services drop the "tarnis-" prefix.
    static const QMap<QString, QString> keys = {
        {QStringLiteral("api"), QStringLiteral("api")},
        {QStringLiteral("ingestion"), QStringLiteral("ingestion")},
        {QStringLiteral("web"), QStringLiteral("web")},
        {QStringLiteral("tarnis-remote-agent"), QStringLiteral("remote-agent")},
        {QStringLiteral("tarnis-remote-gateway"), QStringLiteral("remote-gateway")},
    };
    return keys;
}

void remember_pinned_stack_versions(OrderedJson& state, const AppConfig& config,
                                    const std::optional<QSet<QString>>& components) {
    for (auto tag = config.stack_image_tags.cbegin(); tag != config.stack_image_tags.cend(); ++tag) {
        // Example: tags {"api": "1.4", "web": "latest"} with no component set record api = "1.4"
        // in both maps and nothing for web.
        if ((components && !components->contains(tag.key())) || tag.value() == QLatin1String(LATEST_TAG)) {
            continue;
        }
        for (const char* key :
             {runtime_key::INSTALLED_COMPONENT_VERSIONS, runtime_key::INSTALLED_COMPONENT_PRODUCT_RELEASES}) {
            // Creates the map when it is missing or holds a non-object value, replacing that
            // value.
            if (!object_at(state, key)) {
                state[key] = OrderedJson::object();
            }
            state[key][tag.key().toStdString()] = tag.value().toStdString();
        }
    }
    for (const char* key :
         {runtime_key::INSTALLED_COMPONENT_VERSIONS, runtime_key::INSTALLED_COMPONENT_PRODUCT_RELEASES}) {
        // A map left empty is removed rather than stored as {}.
        if (const OrderedJson* map = object_at(state, key); map && map->empty()) {
            state.erase(key);
        }
    }
}

void record_stack_autostart(OrderedJson& state, const AppConfig& config, bool enabled) {
    if (enabled) {
        // Replaces any service target and pins every component, since no set is passed.
        state[runtime_key::AUTOSTART_TARGET] = {{"mode", "stack"}};
        remember_pinned_stack_versions(state, config);
    } else {
        state.erase(runtime_key::AUTOSTART_TARGET);
    }
}

bool promote_service_autostart_target(OrderedJson& state) {
    if (!has_service_target(state)) {
        return false;
    }
    // A service target becomes the stack target; returns whether anything changed.
    state[runtime_key::AUTOSTART_TARGET] = {{"mode", "stack"}};
    return true;
}

void record_service_autostart(OrderedJson& state, const AppConfig& config, const QString& action,
                              const QString& service) {
    // Starting or restarting a service also widens a service target to the stack, then pins only
    // that service's component; a service not in the key map pins nothing.
    if (action == QLatin1String("start") || action == QLatin1String("restart")) {
        promote_service_autostart_target(state);
        if (const QString component = STACK_SERVICE_COMPONENT_KEYS().value(service); !component.isEmpty()) {
            remember_pinned_stack_versions(state, config, QSet<QString>{component});
        }
    } else if (action == QLatin1String("stop") && has_service_target(state) &&
               state[runtime_key::AUTOSTART_TARGET].value("service", std::string()) ==
                   service.toStdString()) {
        state.erase(runtime_key::AUTOSTART_TARGET);
    }
}

bool is_registry_auth_failure(const QString& message) {
    const QString lower = message.toLower();
    if (!contains_any(lower, AUTH_FAILURE_MARKERS)) {
        return false;
    }
    // A marker alone is not enough: the text must also name a registry error or a known registry
    // host, so a bare "401" from elsewhere returns false.
    return lower.contains(QLatin1String("error from registry")) || contains_any(lower, REGISTRY_HOSTS);
}

QString short_registry_details(const QString& message) {
    QStringList lines;
    for (const QString& line : message.split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty()) {
            lines << line.trimmed();
        }
    }
    // Blank input still yields a non-empty detail.
    if (lines.isEmpty()) {
        return QStringLiteral("unauthorized");
    }
    QStringList kept;
    for (const QString& line : std::as_const(lines)) {
        // Duplicates are dropped, keeping the first occurrence.
        if (contains_any(line.toLower(), AUTH_DETAIL_MARKERS) && !kept.contains(line)) {
            kept << line;
        }
    }
    if (kept.isEmpty()) {
        // Without marker lines, the last four lines are shown instead.
        kept = lines.mid(std::max<qsizetype>(0, lines.size() - 4));
    }
    // At most eight lines reach the dialog.
    return kept.mid(0, 8).join(QLatin1Char('\n'));
}

QString friendly_error_text(const QString& message, const QString& language) {
    // An exact match, not a prefix.
    if (message == LINUX_MANAGER_PACKAGE_REQUIRED) {
        return tr_text(language, QStringLiteral("linux_manager_update_package_required"));
    }
    if (message.startsWith(NETWORK_ACCESS_ERROR_PREFIX)) {
        static const QMap<QString, QString> reasons = {
            {QStringLiteral("WSL_WEB_UNREACHABLE"), QStringLiteral("network_access_web_unreachable")},
            {QStringLiteral("HYPERV_FIREWALL_RULE_NOT_OWNED"),
             QStringLiteral("network_access_hyperv_conflict")},
        };
        return tr_text(language, QStringLiteral("network_access_failed"),
                       {{QStringLiteral("details"), localized_details(message, reasons, language)}});
    }
    if (message.startsWith(MONGODB_LOCAL_ACCESS_ERROR_PREFIX)) {
        static const QMap<QString, QString> reasons = {
            {QStringLiteral("MONGODB_PORT_NOT_PUBLISHED"), QStringLiteral("mongodb_access_not_published")},
            {QStringLiteral("MONGODB_WINDOWS_LOOPBACK_UNREACHABLE"),
             QStringLiteral("mongodb_access_loopback_unreachable")},
            {QStringLiteral("MONGODB_RECREATE_FAILED"), QStringLiteral("mongodb_access_recreate_failed")},
        };
        return tr_text(language, QStringLiteral("mongodb_access_failed"),
                       {{QStringLiteral("details"), localized_details(message, reasons, language)}});
    }
    if (is_registry_auth_failure(message)) {
        return tr_text(language, QStringLiteral("ghcr_unauthorized"),
                       {{QStringLiteral("message"), short_registry_details(message)}});
    }
    return message;
}

QUrl localized_web_url(const QString& web_url, const QString& language) {
    QUrl url(web_url);
    if (url.path().isEmpty() || url.path() == QLatin1String("/")) {
        url.setPath(QLatin1Char('/') + language);
    }
    return url;
}

} // namespace tarnis
