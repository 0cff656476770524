#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace tarnis {

// One JSON object printed by Docker. Nothing here rewrites a file, so key order does not need to
// survive and the faster sorted-map variant is used.
using JsonRecord = nlohmann::json;
using JsonRecords = std::vector<JsonRecord>;

// Docker never nests its output more than a few levels; deeper text is not accepted as JSON, so
// that copying and writing a record can never exhaust the stack.
inline constexpr int MAX_JSON_NESTING = 128;

// The fields of a record worth keeping while reading. Docker's inspect output is mostly settings
// nobody reads; leaving them out while parsing saves most of the work.
struct JsonFieldFilter {
    struct Field {
        std::string_view key;
        const JsonFieldFilter* nested; // filter for the field's object value; nullptr keeps it whole
    };
    std::vector<Field> fields;

    // Whether `key` is kept; `nested` receives the filter for its value.
    bool keeps(std::string_view key, const JsonFieldFilter** nested) const;
};

// The JSON objects in Docker's output: the elements of one array, one object, or one object per
// line (lines that are not objects are skipped). Text that cannot be read gives no records.
JsonRecords parse_json_records(const QString& text);

// The same over UTF-8 bytes, keeping only the fields `record_filter` names in each record
// (nullptr keeps everything).
JsonRecords parse_json_records_utf8(std::string_view text, const JsonFieldFilter* record_filter = nullptr);

// Text of a JSON value: a string as it is, null as empty text, anything else as compact JSON.
QString json_value_text(const JsonRecord& value);

// Falsy are null, false, zero, and empty strings, arrays and objects.
bool json_value_truthy(const JsonRecord& value);

// The value of `key` in an object record, or nullptr.
const JsonRecord* json_field(const JsonRecord& record, std::string_view key);

// The value of `first` when it is truthy, else the value of `second` (possibly nullptr).
const JsonRecord* json_field_or(const JsonRecord& record, std::string_view first, std::string_view second);

} // namespace tarnis
