/*
 * Turns the output of compose listings and container inspection into status rows for the stack.
 * enrich_compose_status joins each compose record to its inspect record, by ID prefix and then by
 * name, and copies the image labels, environment, reference and image ID into added Tarnis*
 * fields. parse_status_rows then reads each record's name, service, state and status, and resolves
 * a version from those fields. When no JSON records are found, it reads the output as a whitespace
 * table instead. compose_container_ids and is_failed_compose_listing read the same compose output
 * on their own.
 */
#include "config/status_parsing.h"

#include "config/text_lines.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <bit>

namespace tarnis {

using json = nlohmann::json;

namespace {

// The fields parse_records is asked to keep for each kind of record; the inspect filter narrows
// Config with a filter of its own.
const JsonFieldFilter INSPECT_CONFIG_FIELDS{{{"Labels", nullptr}, {"Env", nullptr}, {"Image", nullptr}}};
const JsonFieldFilter INSPECT_RECORD_FIELDS{
    {{"Id", nullptr}, {"Name", nullptr}, {"Image", nullptr}, {"Config", &INSPECT_CONFIG_FIELDS}}};
const JsonFieldFilter CONTAINER_ID_FIELDS{{{"ID", nullptr}, {"Id", nullptr}}};
// The Tarnis* names are the fields that add_image_fields writes, so output from
// enrich_compose_status keeps them when it is parsed again here.
const JsonFieldFilter STATUS_ROW_FIELDS{{
    {"Name", nullptr},
    {"Names", nullptr},
    {"Service", nullptr},
    {"State", nullptr},
    {"Status", nullptr},
    {"Labels", nullptr},
    {"Image", nullptr},
    {"TarnisImageLabels", nullptr},
    {"TarnisImageEnv", nullptr},
    {"TarnisImageRef", nullptr},
    {"TarnisImageId", nullptr},
}};

// The same label key in two forms: a string_view for json_field lookups in a label map, and a
// QString for comparing pieces of a label text.
constexpr std::string_view VERSION_LABEL_KEY = "org.opencontainers.image.version";
const QString VERSION_LABEL = QStringLiteral("org.opencontainers.image.version");
const QString NO_VERSION = QStringLiteral("-");

// Encodes to UTF-8 once and hands the parser a view over those bytes.
JsonRecords parse_records(const QString& text, const JsonFieldFilter* filter) {
    const QByteArray utf8 = text.toUtf8();
    return parse_json_records_utf8(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                                   filter);
}

QString field_text(const JsonRecord& record, std::string_view key) {
    const JsonRecord* value = json_field(record, key);
    return value ? json_value_text(*value) : QString();
}

QString field_text_or(const JsonRecord& record, std::string_view first, std::string_view second) {
    const JsonRecord* value = json_field_or(record, first, second);
    return value ? json_value_text(*value) : QString();
}

// Compose may spell the field "ID" or "Id".
QString compose_record_id(const JsonRecord& record) {
    return field_text_or(record, "ID", "Id").trimmed();
}

// The inspect records by full ID and by name. Compose may print a shortened ID, so an ID is looked
// up as a prefix: the sorted IDs that begin with it form one block, and a sparse table over the
// block gives the one that came first in the inspect output without walking the block.
class InspectIndex {
public:
    // Builds one entry per distinct non-empty ID, then sorts by ID. Example: IDs "b", "a", "b" at
    // records 0, 1, 2 give b{place 0, record 2} and a{place 1, record 1}, sorted as a, b.
    // entry_of_id holds unsorted positions and is used only inside this loop.
    explicit InspectIndex(const JsonRecords& records) : _records(records) {
        QHash<QString, qsizetype> entry_of_id;
        for (qsizetype i = 0; i < qsizetype(records.size()); ++i) {
            const QString id = field_text(records[i], "Id").trimmed();
            if (!id.isEmpty()) {
                const auto known = entry_of_id.constFind(id);
                if (known == entry_of_id.constEnd()) {
                    entry_of_id.insert(id, qsizetype(_ids.size()));
                    _ids.push_back({id, i, i});
                } else {
                    // A repeated ID keeps its first place and takes the later record.
                    _ids[*known].record = i;
                }
            }
            QString name = field_text(records[i], "Name");
            // Inspect names carry a leading slash ("/tarnis-api-1"); it is dropped so that they
            // match compose names.
            if (name.startsWith(u'/')) {
                name.remove(0, 1);
            }
            name = name.trimmed();
            if (!name.isEmpty()) {
                // insert replaces, so a repeated name maps to its last record.
                _by_name.insert(name, i);
            }
        }
        std::sort(_ids.begin(), _ids.end(), [](const IdEntry& a, const IdEntry& b) { return a.id < b.id; });
        build_first_place_table();
    }

    // The ID is tried first; the name is a fallback, compared trimmed and without stripping a
    // slash.
    const JsonRecord* find(const JsonRecord& compose_record) const {
        const QString id = compose_record_id(compose_record);
        if (!id.isEmpty()) {
            if (const JsonRecord* match = find_by_id_prefix(id)) {
                return match;
            }
        }
        const QString name = field_text(compose_record, "Name").trimmed();
        if (!name.isEmpty()) {
            const auto match = _by_name.constFind(name);
            if (match != _by_name.constEnd()) {
                return &_records[*match];
            }
        }
        return nullptr;
    }

private:
    struct IdEntry {
        QString id;
        qsizetype place;  // position of the ID's first record in the inspect output
        qsizetype record; // the ID's last record
    };

    // A sparse table over the sorted entries. Level 0 maps each entry to itself, and level k at i
    // is the earlier of two level k-1 windows, at i and at i + 2^(k-1). For 5 entries there are
    // levels of width 1, 2 and 4, holding 5, 4 and 2 entries.
    void build_first_place_table() {
        const std::size_t count = _ids.size();
        if (count == 0) {
            return;
        }
        _first_place.emplace_back(count);
        for (std::size_t i = 0; i < count; ++i) {
            _first_place[0][i] = i;
        }
        for (std::size_t width = 2; width <= count; width *= 2) {
            const std::vector<std::size_t>& half = _first_place.back();
            std::vector<std::size_t> level(count - width + 1);
            for (std::size_t i = 0; i < level.size(); ++i) {
                level[i] = earlier(half[i], half[i + width / 2]);
            }
            _first_place.push_back(std::move(level));
        }
    }

    // Since each ID has one entry, places differ unless a equals b.
    std::size_t earlier(std::size_t a, std::size_t b) const { return _ids[a].place <= _ids[b].place ? a : b; }

    // In sorted order, all IDs that start with the prefix follow lower_bound in one run, which
    // partition_point ends. Two windows of the largest power of two that fits then cover the run,
    // possibly overlapping. Example: a run of length 5 gives bit_width 3, level 2 and width 4, so
    // the windows are [first, first+4) and [first+1, first+5).
    const JsonRecord* find_by_id_prefix(const QString& prefix) const {
        const auto begin =
            std::lower_bound(_ids.begin(), _ids.end(), prefix,
                             [](const IdEntry& entry, const QString& p) { return entry.id < p; });
        const auto end = std::partition_point(
            begin, _ids.end(), [&prefix](const IdEntry& entry) { return entry.id.startsWith(prefix); });
        if (begin == end) {
            return nullptr;
        }
        const std::size_t first = std::size_t(begin - _ids.begin());
        const std::size_t length = std::size_t(end - begin);
        const int level = std::bit_width(length) - 1;
        const std::size_t width = std::size_t(1) << level;
        const std::size_t best =
            earlier(_first_place[level][first], _first_place[level][first + length - width]);
        // The ID that appeared first in the inspect output wins, but its last record is returned.
        return &_records[_ids[best].record];
    }

    const JsonRecords& _records;
    std::vector<IdEntry> _ids;
    std::vector<std::vector<std::size_t>> _first_place; // level k: earliest entry in [i, i + 2^k)
    QHash<QString, qsizetype> _by_name;
};

// A static object, so that settings can refer to it when Config is absent or not an object.
const json& empty_object() {
    static const json value = json::object();
    return value;
}

// Each Tarnis* field gets an empty default of its own type when the inspect value is missing or
// not truthy. The reference falls back to the compose record's own Image, and the inspect record's
// top-level Image is stored as the image ID.
void add_image_fields(JsonRecord& record, const JsonRecord& inspect) {
    const JsonRecord* config = json_field(inspect, "Config");
    const JsonRecord& settings = config != nullptr && config->is_object() ? *config : empty_object();

    const JsonRecord* labels = json_field(settings, "Labels");
    const JsonRecord* env = json_field(settings, "Env");
    const JsonRecord* reference = json_field(settings, "Image");
    if (reference == nullptr || !json_value_truthy(*reference)) {
        reference = json_field(record, "Image");
    }
    const JsonRecord* image_id = json_field(inspect, "Image");

    record["TarnisImageLabels"] = labels != nullptr && json_value_truthy(*labels) ? *labels : json::object();
    record["TarnisImageEnv"] = env != nullptr && json_value_truthy(*env) ? *env : json::array();
    record["TarnisImageRef"] = reference != nullptr && json_value_truthy(*reference) ? *reference : json("");
    record["TarnisImageId"] = image_id != nullptr && json_value_truthy(*image_id) ? *image_id : json("");
}

// The value of the version label: a map is read as it is, a text as comma-separated key=value
// pairs (the last pair with the key wins).
QString version_label(const JsonRecord& labels) {
    // Example text: "a=1,org.opencontainers.image.version=2.0 ,x=y" yields "2.0".
    if (labels.is_object()) {
        const JsonRecord* value = json_field(labels, VERSION_LABEL_KEY);
        return value ? json_value_text(*value) : QString();
    }
    if (!labels.is_string()) {
        return {};
    }
    QString version;
    const QString text = json_value_text(labels);
    for (const QStringView piece : QStringView(text).split(u',')) {
        const qsizetype equals = piece.indexOf(u'=');
        if (equals >= 0 && piece.first(equals).trimmed() == VERSION_LABEL) {
            version = piece.sliced(equals + 1).trimmed().toString();
        }
    }
    return version;
}

// The last MONGO_VERSION= entry wins; the value is not trimmed here, and resolve_container_version
// trims it.
QString mongo_version(const JsonRecord& env) {
    QString version;
    for (const JsonRecord& entry : env) {
        const QString text = json_value_text(entry);
        const qsizetype equals = text.indexOf(u'=');
        if (equals >= 0 && QStringView(text).first(equals) == u"MONGO_VERSION") {
            version = text.sliced(equals + 1);
        }
    }
    return version;
}

// Splits a line at runs of white space into at most four fields; the fourth is the rest.
QList<QStringView> table_fields(QStringView line) {
    QList<QStringView> fields;
    qsizetype i = 0;
    const qsizetype size = line.size();
    while (fields.size() < 4) {
        while (i < size && line[i].isSpace()) {
            ++i;
        }
        if (i == size) {
            break;
        }
        if (fields.size() == 3) {
            fields.append(line.sliced(i).trimmed());
            break;
        }
        const qsizetype start = i;
        while (i < size && !line[i].isSpace()) {
            ++i;
        }
        fields.append(line.sliced(start, i - start));
    }
    return fields;
}

// A line with fewer than three fields, such as a blank one, is skipped. Table rows never carry a
// version.
StatusRows plain_table_rows(const QString& output) {
    StatusRows rows;
    for (const QStringView line : split_lines(output)) {
        const QList<QStringView> fields = table_fields(line);
        if (fields.size() < 3) {
            continue;
        }
        rows.append(StatusRow{fields[0].toString(), fields[1].toString(), NO_VERSION, fields[2].toString(),
                              fields.size() > 3 ? fields[3].toString() : QString()});
    }
    return rows;
}

} // namespace

// Anchored to the whole tag: an optional "v", three numeric parts and at most one "-" or "+"
// suffix. "v1.2.3-rc.1" matches; "1.2" and "latest" do not.
const QRegularExpression& SEMANTIC_TAG_PATTERN() {
    static const QRegularExpression pattern(
        QStringLiteral("\\Av?[0-9]+\\.[0-9]+\\.[0-9]+(?:[-+][0-9A-Za-z.\\-]+)?\\z"));
    return pattern;
}

// Unique non-empty IDs, in the order they first appear.
QStringList compose_container_ids(const QString& compose_output) {
    QStringList ids;
    QSet<QString> seen;
    for (const JsonRecord& record : parse_records(compose_output, &CONTAINER_ID_FIELDS)) {
        const QString id = compose_record_id(record);
        if (!id.isEmpty() && !seen.contains(id)) {
            seen.insert(id);
            ids.append(id);
        }
    }
    return ids;
}

// Compose records without an inspect match are written out unchanged. The result is a compact JSON
// array in compose order, and invalid UTF-8 is replaced rather than throwing. The reserve assumes
// about 1 KiB added per record.
QString enrich_compose_status(const QString& compose_output, const QString& inspect_output) {
    JsonRecords records = parse_records(compose_output, nullptr);
    const JsonRecords inspected = parse_records(inspect_output, &INSPECT_RECORD_FIELDS);
    const InspectIndex index(inspected);
    std::string out;
    out.reserve(std::size_t(compose_output.size()) + 1024 * records.size() + 2);
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (const JsonRecord* match = index.find(records[i])) {
            add_image_fields(records[i], *match);
        }
        if (i > 0) {
            out += ',';
        }
        out += records[i].dump(-1, ' ', false, json::error_handler_t::replace);
    }
    out += ']';
    return QString::fromStdString(out);
}

// The version is tried in order: the version label, then MONGO_VERSION, then a semantic tag in the
// image reference, then a 12-character digest, and finally "-".
QString resolve_container_version(const JsonRecord& record) {
    if (const JsonRecord* labels = json_field_or(record, "TarnisImageLabels", "Labels")) {
        const QString version = version_label(*labels).trimmed();
        if (!version.isEmpty()) {
            return version;
        }
    }

    const JsonRecord* env = json_field(record, "TarnisImageEnv");
    if (env != nullptr && env->is_array()) {
        const QString version = mongo_version(*env).trimmed();
        if (!version.isEmpty()) {
            return version;
        }
    }

    // Anything from "@" on is a digest, so the tag is looked for before it. A colon counts only
    // after the last slash, so a registry port is not read as a tag. Example:
    // "registry:5000/tarnis/api:1.4.0@sha256:…" gives "1.4.0".
    const QString reference = field_text_or(record, "TarnisImageRef", "Image").trimmed();
    const qsizetype at = reference.indexOf(u'@');
    const QStringView name = at >= 0 ? QStringView(reference).first(at) : QStringView(reference);
    const qsizetype colon = name.lastIndexOf(u':');
    if (colon >= 0 && colon > name.lastIndexOf(u'/')) {
        const QString tag = name.sliced(colon + 1).toString();
        if (SEMANTIC_TAG_PATTERN().match(tag).hasMatch()) {
            return tag;
        }
    }

    // Falls back to the digest in the reference; at is not negative here, because the reference
    // contains "@".
    QString digest = field_text(record, "TarnisImageId").trimmed();
    if (digest.isEmpty() && reference.contains(QStringLiteral("@sha256:"))) {
        digest = reference.sliced(at + 1);
    }
    if (digest.startsWith(QStringLiteral("sha256:"))) {
        digest.remove(0, 7);
    }
    if (!digest.isEmpty()) {
        return digest.left(12);
    }
    return NO_VERSION;
}

// The listing failed only when it yields no records and the error output holds a non-blank line
// that is not a warning. Empty error output with no records counts as an empty stack, not a
// failure.
bool is_failed_compose_listing(const QString& compose_output, const QString& error_output) {
    if (!parse_json_records(compose_output).empty()) {
        return false;
    }
    // Compose v2 logs warnings as "WARN[0000] ..." or "time=... level=warning msg=...", v1 as
    // "WARNING: ...".
    static const QRegularExpression warning(QStringLiteral("^WARN|\\blevel=warn"));
    for (const QString& line : error_output.split(QLatin1Char('\n'))) {
        const QString text = line.trimmed();
        if (!text.isEmpty() && !warning.match(text).hasMatch()) {
            return true;
        }
    }
    return false;
}

// JSON records are preferred; when none parse, the output is read as a plain table.
StatusRows parse_status_rows(const QString& output) {
    const JsonRecords records = parse_records(output, &STATUS_ROW_FIELDS);
    if (records.empty()) {
        return plain_table_rows(output);
    }
    StatusRows rows;
    rows.reserve(qsizetype(records.size()));
    for (const JsonRecord& record : records) {
        rows.append(StatusRow{field_text_or(record, "Name", "Names"), field_text(record, "Service"),
                              resolve_container_version(record), field_text(record, "State"),
                              field_text(record, "Status")});
    }
    return rows;
}

} // namespace tarnis
