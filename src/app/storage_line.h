#pragma once

// The storage line of the window and the texts around the Docker clean-ups, kept apart from the
// widgets so that the rules can be checked without a window.

#include "config/json_file.h"

#include <QString>

#include <optional>

namespace tarnis {

// A usable figure of the storage report: a whole number or a numeric text, not a boolean, not
// null and not negative.
std::optional<qint64> numeric_storage_value(const OrderedJson& value);

// The "Docker" figure of the line: the stack's volumes and images together, nothing when the
// report has neither or both are 0.
std::optional<qint64> storage_docker_bytes(const OrderedJson& info);

// The rendered line: its text in `language`, and whether any figure made it in (the information
// colour) or not ("Storage: unavailable", the muted colour).
struct StorageLine {
    QString text;
    bool available = false;
};
StorageLine storage_line(const OrderedJson& info, const QString& language);

// The storage report's stdout as the window keeps it: the JSON object, or an empty object.
OrderedJson parse_storage_info(const QString& stdout_text);

// Whether a DELETE confirmation counts: the dialog was confirmed and the text, trimmed and
// upper-cased, is "DELETE".
bool delete_confirmed(bool accepted, const QString& text);

// The warning of a clean-up with a paragraph on what it can free before its closing question (the
// last paragraph), or at the end when the warning has only one paragraph.
QString with_reclaimable_note(const QString& warning, const QString& note);

} // namespace tarnis
