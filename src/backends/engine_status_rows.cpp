/*
 * Turns the Engine API's list and inspect answers into the JSON text the command-line status read
 * produces. A caller builds the list path for a project and parses the answer into containers
 * sorted by name. It inspects those marked as needing it through the inspect path and reduces each
 * inspect answer to a record, then hands both to engine_status_output, which matches inspect
 * records by full container ID. The field filters keep only what the records and the enrichment
 * read, and the shape checks turn away bodies that are not a JSON array or object before any
 * parsing.
 */
#include "backends/engine_status_rows.h"

#include "config/status_parsing.h"

#include <QUrl>

#include <algorithm>

namespace tarnis {

using json = nlohmann::json;

namespace {

// Only these list fields are kept in parsing; canonical_name and engine_containers read nothing
// else.
const JsonFieldFilter LIST_FIELDS{{
    {"Id", nullptr},
    {"Names", nullptr},
    {"Image", nullptr},
    {"ImageID", nullptr},
    {"Labels", nullptr},
    {"State", nullptr},
    {"Status", nullptr},
}};
const JsonFieldFilter INSPECT_CONFIG_FIELDS{{{"Labels", nullptr}, {"Env", nullptr}, {"Image", nullptr}}};
// Config goes through its own nested filter, so only its labels, environment and image reference
// reach the enrichment.
const JsonFieldFilter INSPECT_FIELDS{
    {{"Id", nullptr}, {"Name", nullptr}, {"Image", nullptr}, {"Config", &INSPECT_CONFIG_FIELDS}}};

// The project and service labels fill the record's Project and Service; the configuration hash
// label is used only as a filter in the list path.
constexpr std::string_view PROJECT_LABEL = "com.docker.compose.project";
constexpr std::string_view SERVICE_LABEL = "com.docker.compose.service";
constexpr std::string_view CONFIG_HASH_LABEL = "com.docker.compose.config-hash";
constexpr std::string_view VERSION_LABEL = "org.opencontainers.image.version";

// Strips spaces, tabs and line breaks at both ends, so "  [1]\n" becomes "[1]"; a text made only
// of those gives an empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A cheap shape check on the first and last non-blank characters only: "[x]" passes, and the
// parser has the final say.
bool is_json_container(std::string_view body, char open, char close) {
    const std::string_view text = trimmed(body);
    return text.size() >= 2 && text.front() == open && text.back() == close;
}

// An absent or non-string field reads as an empty string, so a missing label never stops a record.
std::string string_of(const JsonRecord& record, std::string_view key) {
    const JsonRecord* value = json_field(record, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The name compose shows: the one of the names that is not a link alias ("/other/alias").
std::string canonical_name(const JsonRecord& container, const std::string& id) {
    // With no names at all, the first twelve characters of the ID are the name.
    const JsonRecord* names = json_field(container, "Names");
    if (names == nullptr || !names->is_array() || names->empty()) {
        return id.substr(0, 12);
    }
    for (const JsonRecord& name : *names) {
        if (name.is_string()) {
            const std::string& text = name.get_ref<const std::string&>();
            // The last slash at position zero means a single leading slash: "/web" gives "web",
            // while "/other/alias" has its last slash at six and is skipped.
            if (text.rfind('/') == 0) {
                return text.substr(1);
            }
        }
    }
    // When no name qualifies, the first one loses its leading slash; a non-string or empty first
    // name gives an empty name.
    const JsonRecord& first = names->front();
    return first.is_string() && !first.get_ref<const std::string&>().empty()
               ? first.get_ref<const std::string&>().substr(1)
               : std::string();
}

} // namespace

QByteArray engine_container_list_path(const QString& project) {
    // For project "shop" the filter is
    // {"label":["com.docker.compose.project=shop","com.docker.compose.config-hash"]}; a label
    // without a value matches every container that carries that label.
    const json filters = {
        {"label",
         {std::string(PROJECT_LABEL) + '=' + project.toStdString(), std::string(CONFIG_HASH_LABEL)}}};
    const std::string text = filters.dump();
    // all=1 includes stopped containers, and percent-encoding keeps the filter's quotes and braces
    // intact as one query value.
    return QByteArrayLiteral("/containers/json?all=1&filters=") +
           QUrl::toPercentEncoding(QString::fromStdString(text));
}

QByteArray engine_container_inspect_path(const QString& id) {
    // Percent-encoding keeps the ID a single path segment.
    return QByteArrayLiteral("/containers/") + QUrl::toPercentEncoding(id) + QByteArrayLiteral("/json");
}

std::optional<std::vector<EngineContainer>> engine_containers(std::string_view list_body) {
    if (!is_json_container(list_body, '[', ']')) {
        return std::nullopt;
    }
    std::vector<EngineContainer> containers;
    for (JsonRecord& entry : parse_json_records_utf8(list_body, &LIST_FIELDS)) {
        const std::string id = string_of(entry, "Id");
        const JsonRecord* labels_field = json_field(entry, "Labels");
        // Labels default to an empty object when absent or not an object, so every label lookup
        // below gives an empty string.
        const JsonRecord labels =
            labels_field != nullptr && labels_field->is_object() ? *labels_field : json::object();
        JsonRecord record = json::object();
        record["ID"] = id;
        record["Name"] = canonical_name(entry, id);
        record["Project"] = string_of(labels, PROJECT_LABEL);
        record["Service"] = string_of(labels, SERVICE_LABEL);
        record["State"] = string_of(entry, "State");
        record["Status"] = string_of(entry, "Status");
        record["Image"] = string_of(entry, "Image");
        record["Labels"] = labels;
        // A container whose image version label is missing or blank is marked for inspect.
        const bool labelled = !trimmed(string_of(labels, VERSION_LABEL)).empty();
        containers.push_back({QString::fromStdString(id), std::move(record), !labelled});
    }
    // Compose orders by name, byte by byte.
    std::stable_sort(containers.begin(), containers.end(),
                     [](const EngineContainer& a, const EngineContainer& b) {
                         // Name is always set above as a string, so get_ref cannot throw;
                         // stable_sort keeps the Engine's order among equal names, and byte order
                         // puts "Web" before "api".
                         return a.record["Name"].get_ref<const std::string&>() <
                                b.record["Name"].get_ref<const std::string&>();
                     });
    return containers;
}

std::optional<JsonRecord> engine_inspect_record(std::string_view inspect_body) {
    if (!is_json_container(inspect_body, '{', '}')) {
        return std::nullopt;
    }
    JsonRecords records = parse_json_records_utf8(inspect_body, &INSPECT_FIELDS);
    // Anything but exactly one parsed record gives nullopt.
    if (records.size() != 1) {
        return std::nullopt;
    }
    return std::move(records.front());
}

QString engine_status_output(const std::vector<EngineContainer>& containers,
                             const QHash<QString, JsonRecord>& inspected) {
    json listing = json::array();
    json inspect = json::array();
    for (const EngineContainer& container : containers) {
        listing.push_back(container.record);
        // Every container is listed, but only those with an inspect record under their full ID add
        // to the inspect array, which keeps the containers' order.
        const auto found = inspected.constFind(container.id);
        if (found != inspected.constEnd()) {
            inspect.push_back(*found);
        }
    }
    // Compact output; invalid UTF-8 is replaced instead of throwing.
    const QString listing_text =
        QString::fromStdString(listing.dump(-1, ' ', false, json::error_handler_t::replace));
    // With no inspect records, the listing goes out without enrichment.
    if (inspect.empty()) {
        return listing_text;
    }
    // The same enrichment as after "docker inspect", so both reads decide versions alike.
    return enrich_compose_status(
        listing_text, QString::fromStdString(inspect.dump(-1, ' ', false, json::error_handler_t::replace)));
}

} // namespace tarnis
