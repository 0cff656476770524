/*
 * Turns Docker's JSON output into a list of record objects, whether it arrives as one array, one
 * object or one object per line. parse_json_records_utf8 first parses the whole text through
 * RecordBuilder. Only when that fails, or yields neither an array nor an object, does it parse
 * each line on its own. RecordBuilder keeps a stack of open containers with their filters, drops
 * unwanted keys as they stream past and caps nesting depth. The helpers at the end read fields and
 * values out of the finished records.
 */
#include "config/json_records.h"

#include "config/json_file.h"

namespace tarnis {

using json = nlohmann::json;

namespace {

// Builds records from nlohmann's SAX events, leaving out the fields a filter does not name and
// refusing text nested deeper than MAX_JSON_NESTING. The DOM builder that nlohmann offers with a
// callback rescans each parent after every nested object, which turns a long array quadratic.
class RecordBuilder {
public:
    // `root` receives the result. `record_filter` applies to a top-level object or to each element
    // of a top-level array.
    RecordBuilder(json& root, const JsonFieldFilter* record_filter)
        : _root(root), _record_filter(record_filter) {}

    bool null() { return add_scalar(nullptr); }
    bool boolean(bool value) { return add_scalar(value); }
    bool number_integer(json::number_integer_t value) { return add_scalar(value); }
    bool number_unsigned(json::number_unsigned_t value) { return add_scalar(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return add_scalar(value); }
    bool string(json::string_t& value) { return add_scalar(std::move(value)); }
    // Returning false makes sax_parse stop and report failure.
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& key) {
        // Keys inside a skipped subtree are ignored.
        if (_skip_nesting > 0) {
            return true;
        }
        const JsonFieldFilter* filter = _filters.back();
        // Reset so that a kept key without a nested filter keeps its value whole.
        _next_filter = nullptr;
        if (filter != nullptr && !filter->keeps(key, &_next_filter)) {
            // The dropped key's value, scalar or container, is then consumed without being stored.
            _skip_next = true;
            return true;
        }
        // operator[] creates the member, and place fills it. A duplicate key reuses the same slot,
        // so the later value wins.
        _slot = &_open.back()->get_ref<json::object_t&>()[std::move(key)];
        return true;
    }

    // Returning false makes sax_parse return false instead of throwing.
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    // Consumes a pending skip; true when the next value is not to be stored.
    bool skipping_value() {
        // Everything inside a skipped container is dropped.
        if (_skip_nesting > 0) {
            return true;
        }
        if (_skip_next) {
            _skip_next = false;
            return true;
        }
        return false;
    }

    template <typename T> bool add_scalar(T&& value) {
        if (!skipping_value()) {
            place(json(std::forward<T>(value)));
        }
        return true;
    }

    bool open(json::value_t type) {
        // Depth is counted even inside skipped subtrees, so deeply nested dropped fields still
        // fail the parse. For example, 129 nested arrays are refused.
        if (++_depth > MAX_JSON_NESTING) {
            return false;
        }
        if (_skip_nesting > 0) {
            ++_skip_nesting;
            return true;
        }
        // A container that is the value of a dropped key starts a skipped subtree, and
        // _skip_nesting counts its open levels.
        if (_skip_next) {
            _skip_next = false;
            _skip_nesting = 1;
            return true;
        }
        const JsonFieldFilter* filter = nullptr;
        if (type == json::value_t::object) {
            // Records are the root object or the objects directly inside a root array. An object
            // under an object key gets that key's filter. Arrays, and objects inside nested
            // arrays, get nullptr and are kept whole.
            const bool record = _open.empty() || (_open.size() == 1 && _open.front()->is_array());
            if (record) {
                filter = _record_filter;
            } else if (_open.back()->is_object()) {
                filter = _next_filter;
            }
        }
        _open.push_back(place(json(type)));
        _filters.push_back(filter);
        return true;
    }

    bool close() {
        // The depth is lowered before the skip check so that it mirrors open exactly.
        --_depth;
        if (_skip_nesting > 0) {
            // Closing a skipped container only unwinds the count, because nothing was pushed for
            // it.
            --_skip_nesting;
            return true;
        }
        _open.pop_back();
        _filters.pop_back();
        return true;
    }

    // Stores a value at the current place. Pointers into an array stay valid because an array
    // only grows while none of its elements is open.
    json* place(json&& value) {
        if (_open.empty()) {
            // With nothing open, the value is the whole document.
            _root = std::move(value);
            return &_root;
        }
        json& parent = *_open.back();
        if (parent.is_array()) {
            json::array_t& array = parent.get_ref<json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *_slot = std::move(value);
        return _slot;
    }

    json& _root;
    const JsonFieldFilter* _record_filter;
    std::vector<json*> _open;
    std::vector<const JsonFieldFilter*> _filters;
    json* _slot = nullptr;
    const JsonFieldFilter* _next_filter = nullptr;
    bool _skip_next = false;
    int _skip_nesting = 0;
    int _depth = 0;
};

bool parse_value(std::string_view text, const JsonFieldFilter* record_filter, json& root) {
    RecordBuilder builder(root, record_filter);
    try {
        return json::sax_parse(text.data(), text.data() + text.size(), &builder);
    } catch (const json::exception&) {
        return false;
    }
}

// Only ASCII breaks that JSON forbids inside a value: a raw U+2028 may stand inside a string.
bool is_json_line_break(char c) {
    switch (c) {
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case '\x1c':
    case '\x1d':
    case '\x1e':
        return true;
    default:
        return false;
    }
}

// Only spaces and tabs count as blank; any other content goes to the parser.
bool is_blank(std::string_view text) {
    for (const char c : text) {
        if (c != ' ' && c != '\t') {
            return false;
        }
    }
    return true;
}

} // namespace

bool JsonFieldFilter::keeps(std::string_view key, const JsonFieldFilter** nested) const {
    // The first field with a matching key decides; `nested` is written only on a match.
    for (const Field& field : fields) {
        if (field.key == key) {
            *nested = field.nested;
            return true;
        }
    }
    return false;
}

JsonRecords parse_json_records_utf8(std::string_view text, const JsonFieldFilter* record_filter) {
    JsonRecords records;
    json root;
    if (parse_value(text, record_filter, root)) {
        if (root.is_array()) {
            json::array_t& elements = root.get_ref<json::array_t&>();
            records.reserve(elements.size());
            // Elements of the array that are not objects are dropped.
            for (json& element : elements) {
                if (element.is_object()) {
                    records.push_back(std::move(element));
                }
            }
            return records;
        }
        if (root.is_object()) {
            records.push_back(std::move(root));
            return records;
        }
    }
    // Fallback for text such as {"a":1} and {"a":2} on separate lines. The loop runs while start
    // <= size, so the segment after the last break is also read.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_json_line_break(text[end])) {
            ++end;
        }
        const std::string_view line = text.substr(start, end - start);
        if (!is_blank(line)) {
            json value;
            if (parse_value(line, record_filter, value) && value.is_object()) {
                records.push_back(std::move(value));
            }
        }
        // Consecutive breaks such as "\r\n" produce an empty line, which is_blank skips.
        start = end + 1;
    }
    return records;
}

JsonRecords parse_json_records(const QString& text) {
    // The text is converted to UTF-8 and parsed without a filter.
    const QByteArray utf8 = text.toUtf8();
    return parse_json_records_utf8(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

QString json_value_text(const JsonRecord& value) {
    if (value.is_string()) {
        // A leading U+FEFF in the string is kept.
        return text_from_utf8(value.get_ref<const json::string_t&>());
    }
    if (value.is_null()) {
        return {};
    }
    return QString::fromStdString(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool json_value_truthy(const JsonRecord& value) {
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>();
    case json::value_t::number_integer:
        return value.get<json::number_integer_t>() != 0;
    case json::value_t::number_unsigned:
        return value.get<json::number_unsigned_t>() != 0;
    case json::value_t::number_float:
        return value.get<json::number_float_t>() != 0.0;
    case json::value_t::string:
        return !value.get_ref<const json::string_t&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
        // Containers are truthy when they have elements.
        return !value.empty();
    default:
        // Null and discarded values are falsy.
        return false;
    }
}

const JsonRecord* json_field(const JsonRecord& record, std::string_view key) {
    if (!record.is_object()) {
        return nullptr;
    }
    const json::object_t& object = record.get_ref<const json::object_t&>();
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

const JsonRecord* json_field_or(const JsonRecord& record, std::string_view first, std::string_view second) {
    const JsonRecord* value = json_field(record, first);
    // The second key is used when the first is missing or falsy. For example, an empty-string
    // first value falls through.
    if (value != nullptr && json_value_truthy(*value)) {
        return value;
    }
    return json_field(record, second);
}

} // namespace tarnis
