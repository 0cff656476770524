/*
 * Reads and writes the update bookkeeping kept in the runtime state JSON and builds the request of
 * an online update check. The installed versions combine the configuration's component versions,
 * versions read from running containers and the recorded installation maps. Skips and accepted
 * document sequences also come from the state. online_check_request gathers all of these, together
 * with the change log addresses that differ from the defaults.
 */
#include "app/update_state.h"

#include "config/constants.h"
#include "config/runtime_state.h"
#include "updates/release_manifest.h"

#include <QRegularExpression>

namespace tarnis {

namespace {

// The text entries of an object in the runtime state; anything else reads as empty.
QMap<QString, QString> runtime_text_map(const OrderedJson& state, const char* key) {
    QMap<QString, QString> map;
    const auto found = state.find(key);
    // A missing key or a non-object entry gives an empty map; inside the object, entries that are
    // not strings are skipped.
    if (found == state.end() || !found->is_object()) {
        return map;
    }
    for (auto it = found->begin(); it != found->end(); ++it) {
        if (it.value().is_string()) {
            map.insert(text_from_utf8(it.key()), text_from_utf8(it.value().get_ref<const std::string&>()));
        }
    }
    return map;
}

} // namespace

InstalledVersions current_installed_versions(const AppConfig& config, const OrderedJson& runtime_state,
                                             const StatusRows& running) {
    // "v2.3.1" and "2.3" match; "latest", "-" or "2" do not.
    static const QRegularExpression version_text(QStringLiteral("^v?\\d+\\.\\d+"));
    // A version read from a running container replaces the configured one for the same component.
    QMap<QString, QString> components = config.component_versions;
    for (const StatusRow& row : running) {
        // Only a component's own version counts (the database's is no component), and only a
        // version: a row whose label and tag say nothing shows some other text.
        if (row.service != QStringLiteral("manager") && COMPONENT_KEYS.contains(row.service) &&
            version_text.match(row.version.trimmed()).hasMatch()) {
            components.insert(row.service, row.version.trimmed());
        }
    }
    return installed_versions(
        config.app_version, components,
        runtime_text_map(runtime_state, runtime_key::INSTALLED_COMPONENT_VERSIONS),
        runtime_text_map(runtime_state, runtime_key::INSTALLED_COMPONENT_PRODUCT_RELEASES),
        config.stack_image_tags);
}

void forget_recorded_installation(OrderedJson& runtime_state) {
    if (!runtime_state.is_object()) {
        return;
    }
    // Erasing a key that is absent does nothing in nlohmann::json, so each key can be erased
    // unconditionally.
    for (const char* key : {runtime_key::INSTALLED_COMPONENT_VERSIONS, runtime_key::INSTALLED_COMPONENT_PRODUCT_RELEASES,
                            runtime_key::LEGACY_INSTALLED_VERSION}) {
        runtime_state.erase(key);
    }
}

UpdateSkips recorded_update_skips(const OrderedJson& runtime_state) {
    return {runtime_text(runtime_state, runtime_key::SKIPPED_MANAGER_UPDATE_VERSION),
            skipped_component_update(runtime_state)};
}

QMap<QString, qint64> accepted_document_sequences(const OrderedJson& runtime_state) {
    QMap<QString, qint64> sequences;
    const auto found = runtime_state.find(runtime_key::ACCEPTED_RELEASE_DOCUMENT_SEQUENCES);
    if (found == runtime_state.end() || !found->is_object()) {
        return sequences;
    }
    for (auto it = found->begin(); it != found->end(); ++it) {
        // Strings, floats and other non-integer entries are ignored.
        if (it.value().is_number_integer() || it.value().is_number_unsigned()) {
            sequences.insert(text_from_utf8(it.key()), it.value().get<qint64>());
        }
    }
    return sequences;
}

void record_accepted_document_sequences(OrderedJson& runtime_state, const QMap<QString, qint64>& accepted) {
    if (accepted.isEmpty()) {
        return;
    }
    if (!runtime_state.is_object()) {
        runtime_state = OrderedJson::object();
    }
    // The recorded values are read before the object is touched, so each comparison sees the state
    // as it was.
    const QMap<QString, qint64> recorded = accepted_document_sequences(runtime_state);
    // operator[] creates the entry when it is missing, and a non-object value is replaced by an
    // empty object.
    OrderedJson& sequences = runtime_state[runtime_key::ACCEPTED_RELEASE_DOCUMENT_SEQUENCES];
    if (!sequences.is_object()) {
        sequences = OrderedJson::object();
    }
    for (auto it = accepted.cbegin(); it != accepted.cend(); ++it) {
        const auto before = recorded.constFind(it.key());
        // Sequences only move upward: a recorded 5 stays when 3 is accepted and becomes 7 when 7
        // is accepted.
        if (before == recorded.cend() || *before < it.value()) {
            sequences[it.key().toStdString()] = it.value();
        }
    }
}

QString configured_change_log_url(const AppConfig& config) {
    const QString url = config.update_change_log_url.trimmed();
    // The default address counts as not configured and gives an empty text, so the request carries
    // only a real override.
    return url == DEFAULT_CHANGE_LOG_URL ? QString() : url;
}

QMap<QString, QString> configured_change_log_urls(const AppConfig& config) {
    QMap<QString, QString> urls;
    for (auto it = config.update_change_log_urls.cbegin(); it != config.update_change_log_urls.cend(); ++it) {
        const QString url = it.value().trimmed();
        // Empty entries and entries equal to that component's default are dropped, so only
        // overrides remain.
        if (!url.isEmpty() && url != DEFAULT_CHANGE_LOG_URLS().value(it.key())) {
            urls.insert(it.key(), url);
        }
    }
    return urls;
}

QMap<QString, QString> release_change_log_urls(const AppConfig& config) {
    const QString catalog = config.update_catalog_url.trimmed();
    // The catalog address wins, and the check address is used only when no catalog is set.
    const QString document = catalog.isEmpty() ? config.update_check_url.trimmed() : catalog;
    QMap<QString, QString> urls;
    if (!document.isEmpty()) {
        urls = _default_change_log_urls(document);
    }
    const QMap<QString, QString> own = configured_change_log_urls(config);
    for (auto it = own.cbegin(); it != own.cend(); ++it) {
        // An override replaces the default of the same key, and overrides are added even when
        // there is no document address to derive defaults from.
        urls.insert(it.key(), _absolute_url(document, it.value()));
    }
    return urls;
}

OnlineCheckRequest online_check_request(const AppConfig& config, const OrderedJson& runtime_state,
                                        bool manual, const StatusRows& running) {
    OnlineCheckRequest request;
    request.catalog_url = config.update_catalog_url;
    request.manifest_url = config.update_check_url;
    request.change_log_url = configured_change_log_url(config);
    request.change_log_urls = configured_change_log_urls(config);
    request.update_channel = config.update_channel;
    request.installed = current_installed_versions(config, runtime_state, running);
    request.accepted_sequences = accepted_document_sequences(runtime_state);
    // A manual check leaves the skips empty, so releases the user skipped are offered again.
    if (!manual) {
        request.skips = recorded_update_skips(runtime_state);
    }
    return request;
}

} // namespace tarnis
