#pragma once

#include <QString>

#include <string_view>

#include <nlohmann/json.hpp>

#include <optional>

namespace tarnis {

using OrderedJson = nlohmann::ordered_json;

// Why reading or writing a JSON file failed: the file, what went wrong and, for a syntax error,
// the 1-based line and column where the parser stopped (0 when not applicable).
struct JsonFileError {
    QString path;
    QString message;
    int line = 0;
    int column = 0;

    // One sentence for the user that names the file and the position.
    QString describe() const;
};

// Parses JSON text that may start with a UTF-8 byte-order mark.
std::optional<OrderedJson> parse_json_text(const QByteArray& bytes, const QString& path, JsonFileError* error);

// Reads and parses a JSON file that may start with a UTF-8 byte-order mark.
std::optional<OrderedJson> read_json_file(const QString& path, JsonFileError* error);

// The manager's pretty form: two-space indentation, ": " between key and value, non-ASCII
// characters unescaped (or escaped as \uXXXX when `ensure_ascii`), keys in their stored order.
QByteArray dump_json_pretty(const OrderedJson& value, bool ensure_ascii = false);

// UTF-8 text taken as stored: a leading U+FEFF stays part of the text (Qt's own conversion drops it
// as a byte-order mark, which belongs to files, not to the values inside them).
QString text_from_utf8(std::string_view utf8);

// Text of a JSON string value, or the compact JSON text of any other value.
QString json_to_qstring(const OrderedJson& value);

} // namespace tarnis
