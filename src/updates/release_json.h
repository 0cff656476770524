#pragma once

#include <QMap>
#include <QString>

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string_view>

namespace tarnis {

// Release documents are read with a parser that keeps member order: where two members name the
// same component, the later one wins, and the catalog's entries keep the order the server wrote.
using ReleaseJson = nlohmann::ordered_json;

// Parses document text; false (and `value` untouched) when the text is not JSON.
bool parse_release_json(const QString& text, ReleaseJson& value);

// A member counts when it is present and not null, false, 0, an empty text, array or object.
bool json_counts(const ReleaseJson* value);

// The member `key` of an object, or nullptr (also when `object` is not an object).
const ReleaseJson* json_member(const ReleaseJson& object, std::string_view key);

// The first of the members that counts, or nullptr.
const ReleaseJson* json_first_of(const ReleaseJson& object, std::initializer_list<std::string_view> keys);

// A value as text: a string as it is, a number as its decimal text, nothing for null or absent.
QString json_text(const ReleaseJson* value);

// The trimmed text of the first of the members that counts, or an empty text.
QString json_first_text(const ReleaseJson& object, std::initializer_list<std::string_view> keys);

// The first of the members that counts, when it is an object; otherwise nullptr.
const ReleaseJson* json_first_object(const ReleaseJson& object, std::initializer_list<std::string_view> keys);

// Component key as the release server spells it ("Tarnis Manager", "Remote-Agent") to the
// manager's key ("manager", "remote-agent"); unknown keys are reduced to lower-case letters and
// digits, and an empty result means the entry is dropped.
QString _normalize_component_key(const QString& key);

// An object of component texts to a map from normalised key to trimmed text; entries with an empty
// key or text are dropped, and of two members with the same key the later one wins.
QMap<QString, QString> _normalize_component_map(const ReleaseJson* value);

} // namespace tarnis
