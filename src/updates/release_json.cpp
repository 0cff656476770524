/*
 * Reads release documents with an order-keeping JSON parser and picks values out of them under
 * lenient rules. parse_release_json parses without exceptions, and json_counts decides which
 * members matter. json_first_of, json_first_text and json_first_object walk a list of alternative
 * spellings and take the first member that counts. The two normalising functions turn component
 * keys written in different spellings into one key and collect component maps under those keys.
 */
#include "updates/release_json.h"

#include <QHash>

#include <string>

namespace tarnis {

bool parse_release_json(const QString& text, ReleaseJson& value) {
    const QByteArray utf8 = text.toUtf8();
    // With a null callback and exceptions disabled, a syntax error comes back as a discarded value
    // instead of throwing, and `value` is only assigned on success.
    ReleaseJson parsed = ReleaseJson::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
    if (parsed.is_discarded()) {
        return false;
    }
    value = std::move(parsed);
    return true;
}

// Examples: the string "0" counts because it is not empty, while 0, 0.0, false, [] and {} do not.
bool json_counts(const ReleaseJson* value) {
    if (value == nullptr || value->is_null()) {
        return false;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    if (value->is_number_integer() || value->is_number_unsigned()) {
        return value->get<std::int64_t>() != 0;
    }
    if (value->is_number_float()) {
        return value->get<double>() != 0.0;
    }
    if (value->is_string()) {
        return !value->get_ref<const std::string&>().empty();
    }
    // The remaining kinds are arrays, objects and binary values; empty() decides for them.
    return !value->empty();
}

const ReleaseJson* json_member(const ReleaseJson& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Because a member that does not count is skipped, {"version": "", "latest": "1.2"} with the keys
// version and latest yields "1.2".
const ReleaseJson* json_first_of(const ReleaseJson& object, std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) {
        const ReleaseJson* value = json_member(object, key);
        if (json_counts(value)) {
            return value;
        }
    }
    return nullptr;
}

// A non-string value comes back as its JSON text: true as "true", 3 as "3", an object as its
// serialised form.
QString json_text(const ReleaseJson* value) {
    if (value == nullptr || value->is_null()) {
        return {};
    }
    if (value->is_string()) {
        return QString::fromStdString(value->get_ref<const std::string&>());
    }
    return QString::fromStdString(value->dump());
}

QString json_first_text(const ReleaseJson& object, std::initializer_list<std::string_view> keys) {
    return json_text(json_first_of(object, keys)).trimmed();
}

const ReleaseJson* json_first_object(const ReleaseJson& object,
                                     std::initializer_list<std::string_view> keys) {
    const ReleaseJson* value = json_first_of(object, keys);
    return value != nullptr && value->is_object() ? value : nullptr;
}

QString _normalize_component_key(const QString& key) {
    static const QHash<QString, QString> ALIASES = {
        {QStringLiteral("tarnismanager"), QStringLiteral("manager")},
        {QStringLiteral("manager"), QStringLiteral("manager")},
        {QStringLiteral("api"), QStringLiteral("api")},
        {QStringLiteral("ingestion"), QStringLiteral("ingestion")},
        {QStringLiteral("web"), QStringLiteral("web")},
        {QStringLiteral("remoteagent"), QStringLiteral("remote-agent")},
        {QStringLiteral("tarnisremoteagent"), QStringLiteral("remote-agent")},
        {QStringLiteral("remotegateway"), QStringLiteral("remote-gateway")},
        {QStringLiteral("tarnisremotegateway"), QStringLiteral("remote-gateway")},
    };
    // Only ASCII letters and digits survive the lower-casing. Example: "Remote Agent" reduces to
    // "remoteagent", which the table maps to "remote-agent", while "Web 2" reduces to "web2" and
    // stays so.
    QString reduced;
    for (const QChar c : key.toLower()) {
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) {
            reduced.append(c);
        }
    }
    return ALIASES.value(reduced, reduced);
}

QMap<QString, QString> _normalize_component_map(const ReleaseJson* value) {
    QMap<QString, QString> map;
    if (value == nullptr || !value->is_object()) {
        return map;
    }
    // Members are visited in document order, so when "Remote Agent" and "remote-agent" both
    // appear, the later value is kept under "remote-agent".
    for (auto it = value->begin(); it != value->end(); ++it) {
        const QString key = _normalize_component_key(QString::fromStdString(it.key()));
        const QString text = json_text(&it.value()).trimmed();
        if (!key.isEmpty() && !text.isEmpty()) {
            map.insert(key, text);
        }
    }
    return map;
}

} // namespace tarnis
