/*
 * Reads JSON into order-preserving nlohmann values and reports syntax errors with the file and a
 * 1-based line and column. parse_json_text strips a byte-order mark before parsing and maps the
 * parser's byte offset back into the original bytes. read_json_file puts the file read in front of
 * that parse. The remaining helpers turn JSON values back into Qt text.
 */
#include "config/json_file.h"

#include <QStringDecoder>

#include "config/atomic_file.h"

namespace tarnis {

QString JsonFileError::describe() const {
    if (line > 0) {
        return QStringLiteral("%1: %2 (line %3, column %4)").arg(path, message).arg(line).arg(column);
    }
    return QStringLiteral("%1: %2").arg(path, message);
}

namespace {

// nlohmann reports the byte after the offending token; turn it into a line and column.
void locate(const QByteArray& bytes, std::size_t byte, int* line, int* column) {
    const qsizetype end = std::min<qsizetype>(static_cast<qsizetype>(byte), bytes.size());
    int l = 1;
    qsizetype line_start = 0;
    for (qsizetype i = 0; i + 1 < end; ++i) {
        if (bytes[i] == '\n') {
            ++l;
            line_start = i + 1;
        }
    }
    *line = l;
    *column = static_cast<int>(std::max<qsizetype>(1, end - line_start));
}

} // namespace

std::optional<OrderedJson> parse_json_text(const QByteArray& bytes, const QString& path, JsonFileError* error) {
    QByteArray text = bytes;
    int offset = 0;
    // The parser counts bytes in the stripped text, so the 3 removed bytes are remembered to map
    // its offset back onto the original bytes.
    if (text.startsWith("\xEF\xBB\xBF")) {
        text.remove(0, 3);
        offset = 3;
    }
    try {
        return OrderedJson::parse(text.constBegin(), text.constEnd());
    } catch (const nlohmann::json::parse_error& e) {
        if (error) {
            error->path = path;
            QString what = QString::fromUtf8(e.what());
            // Keep only the parser's own sentence after "...: ".
            const qsizetype colon = what.indexOf(QStringLiteral(": "), what.indexOf(QStringLiteral("parse error")));
            if (colon >= 0) {
                what = what.mid(colon + 2);
            }
            error->message = QStringLiteral("invalid JSON: %1").arg(what);
            locate(bytes, e.byte + static_cast<std::size_t>(offset), &error->line, &error->column);
            // Only the first line contains the mark's 3 bytes, so only there are they subtracted
            // from the column.
            if (offset > 0 && error->line == 1) {
                error->column = std::max(1, error->column - offset);
            }
        }
        return std::nullopt;
    }
}

std::optional<OrderedJson> read_json_file(const QString& path, JsonFileError* error) {
    QString read_error;
    const QByteArray bytes = read_file_bytes(path, &read_error);
    if (!read_error.isEmpty()) {
        if (error) {
            *error = JsonFileError{path, read_error, 0, 0};
        }
        return std::nullopt;
    }
    return parse_json_text(bytes, path, error);
}

QByteArray dump_json_pretty(const OrderedJson& value, bool ensure_ascii) {
    // replace substitutes invalid UTF-8 in strings instead of throwing.
    const std::string text = value.dump(2, ' ', ensure_ascii, nlohmann::json::error_handler_t::replace);
    return QByteArray::fromStdString(text);
}

QString text_from_utf8(std::string_view utf8) {
    if (!utf8.starts_with("\xEF\xBB\xBF")) {
        return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    }
    // ConvertInitialBom keeps a leading U+FEFF as a character instead of dropping it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

QString json_to_qstring(const OrderedJson& value) {
    if (value.is_string()) {
        return text_from_utf8(value.get_ref<const std::string&>());
    }
    // An indent of -1 gives the compact form.
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace tarnis
