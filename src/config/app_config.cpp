/*
 * Reads, migrates, prunes and writes the JSON settings file. Every setting appears once in the
 * TARNIS_SETTINGS X-macro, which expands into the setting table, into config_from_json (one read_*
 * method with a typed fallback per setting, all through one Reader) and into prune_default_values
 * (one prune_* method per setting). load_config creates the file from the example when missing,
 * checks that every value converts, adds the two remote access flags when absent, prunes, writes
 * back on change and converts again. save_config_values merges given values into the stored
 * object, prunes and writes it atomically, and resolve_release_zip_path chooses the release
 * package to use.
 */
#include "config/app_config.h"

#include "config/applied_release.h"
#include "config/atomic_file.h"
#include "config/constants.h"
#include "config/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>
#include <limits>
#include <string_view>

namespace tarnis {

namespace {

// A stored value as text for comparisons: absent and false-like values are empty.
QString loose_text(const OrderedJson& value) {
    // Null, false, zero, the empty string and empty arrays or objects all give empty text, so they
    // compare as unset; any other value is converted as json_to_qstring does.
    if (!json_truthy(value)) {
        return {};
    }
    return json_to_qstring(value);
}

QString from_std(const std::string& text) {
    return text_from_utf8(text);
}

std::string to_std(const QString& text) {
    return text.toStdString();
}

// Step 3 to 5 of pruning: the entries of a stored map that differ from the defaults.
bool prune_map(OrderedJson& object, const char* key, const QMap<QString, QString>& defaults,
               const QStringList* only_keys) {
    // Returns false when the key is missing or not an object. Example without only_keys: defaults
    // {web: "1"}, stored {web: "1", db: " 2 ", x: ""} gives {db: "2"}, since web equals its
    // default, x is empty and db is kept trimmed.
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) {
        return false;
    }
    OrderedJson overrides = OrderedJson::object();
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
        const QString name = from_std(entry.key());
        if (only_keys && !only_keys->contains(name)) {
            continue;
        }
        const QString text = loose_text(entry.value()).trimmed();
        if (text.isEmpty()) {
            continue;
        }
        // For pinned tags only component names in only_keys survive, and only with valid tags
        // other than "latest"; they are not compared with the defaults.
        if (only_keys && (!is_valid_stack_image_tag(text) || text == LATEST_IMAGE_TAG)) {
            continue;
        }
        if (!only_keys && defaults.contains(name) && defaults.value(name) == text) {
            continue;
        }
        overrides[entry.key()] = to_std(text);
    }
    // A map with no remaining overrides is removed altogether rather than stored as an empty
    // object.
    if (overrides.empty()) {
        object.erase(it);
        return true;
    }
    // An unchanged map reports false, so an untouched file is not rewritten.
    if (overrides == *it) {
        return false;
    }
    *it = overrides;
    return true;
}

// The pruning methods of the settings table; each reports whether the object changed.
template <typename T>
bool prune_kept(OrderedJson&, const char*, const T&) {
    // Settings marked "kept" are never removed, whatever their value.
    return false;
}

template <typename T>
bool prune_always(OrderedJson& object, const char* key, const T&) {
    // Removes the key whatever its value; reports true only when it was present.
    return object.erase(key) > 0;
}

bool prune_text_default(OrderedJson& object, const char* key, const QString& fallback) {
    auto it = object.find(key);
    // Trimmed loose text is compared, so with the default "x" a stored " x " is removed, and with
    // an empty default a stored false, 0 or null is removed too.
    if (it != object.end() && loose_text(*it).trimmed() == fallback) {
        object.erase(it);
        return true;
    }
    return false;
}

bool prune_map_default(OrderedJson& object, const char* key, const TextMap& fallback) {
    return prune_map(object, key, fallback, nullptr);
}

// Only valid tags of the stack components that are not "latest" stay.
bool prune_tag_default(OrderedJson& object, const char* key, const TextMap& fallback) {
    return prune_map(object, key, fallback, &STACK_IMAGE_COMPONENTS);
}

// Reads typed values from one settings object, each with a fallback. A value that cannot be
// converted returns the fallback so reading goes on, and marks the reader failed; only the first
// such failure is kept in _error.
class Reader {
public:
    Reader(const OrderedJson& object, const QString& path) : _object(object), _path(path) {}

    const OrderedJson* find(const char* key) const {
        auto it = _object.find(key);
        // A stored null counts as missing, so text, integer and list return their fallback without
        // failing.
        if (it == _object.end() || it->is_null()) {
            return nullptr;
        }
        return &*it;
    }

    QString text(const char* key, const QString& fallback) {
        const OrderedJson* value = find(key);
        if (!value) {
            return fallback;
        }
        // Numbers and booleans become their text; only arrays and objects fail.
        if (value->is_structured()) {
            fail(key, QStringLiteral("text"), *value);
            return fallback;
        }
        return json_to_qstring(*value);
    }

    bool boolean(const char* key, bool fallback) const {
        // Unlike the other readers this does not go through find(): a stored null gives false, not
        // the fallback, and no value fails.
        auto it = _object.find(key);
        if (it == _object.end()) {
            return fallback;
        }
        return json_truthy(*it);
    }

    // Booleans give 1 or 0. Numbers are truncated toward zero (3.9 gives 3, -2.5 gives -2) and
    // fail when not finite or outside int. Strings must be an optional sign and digits with
    // optional surrounding whitespace: " 42 " gives 42, "4.2" fails, and digits too large for int
    // fail through toInt's ok flag.
    int integer(const char* key, int fallback) {
        const OrderedJson* value = find(key);
        if (!value) {
            return fallback;
        }
        if (value->is_boolean()) {
            return value->get<bool>() ? 1 : 0;
        }
        if (value->is_number_integer() || value->is_number_unsigned() || value->is_number_float()) {
            const double number = std::trunc(value->get<double>());
            if (std::isfinite(number) && number >= std::numeric_limits<int>::min() &&
                number <= std::numeric_limits<int>::max()) {
                return static_cast<int>(number);
            }
        } else if (value->is_string()) {
            static const QRegularExpression digits(QStringLiteral("\\A\\s*[+-]?[0-9]+\\s*\\z"));
            const QString stored = json_to_qstring(*value);
            if (digits.match(stored).hasMatch()) {
                bool ok = false;
                const int number = stored.trimmed().toInt(&ok);
                if (ok) {
                    return number;
                }
            }
        }
        fail(key, QStringLiteral("integer"), *value);
        return fallback;
    }

    QStringList list(const char* key, const QStringList& fallback) {
        const OrderedJson* value = find(key);
        if (!value) {
            return fallback;
        }
        if (!value->is_array()) {
            fail(key, QStringLiteral("list"), *value);
            return fallback;
        }
        QStringList items;
        // Each item is converted to text whatever its type; only a non-array value fails.
        for (const auto& item : *value) {
            items << json_to_qstring(item);
        }
        return items;
    }

    // Defaults overlaid with the stored entries whose trimmed text is not empty (and, for the
    // pinned tags, that belong to a stack component and are valid tags).
    QMap<QString, QString> overlay(const char* key, QMap<QString, QString> map, bool image_tags) const {
        auto it = _object.find(key);
        if (it == _object.end() || !it->is_object()) {
            return map;
        }
        for (auto entry = it->begin(); entry != it->end(); ++entry) {
            // For plain maps the key is trimmed before insertion; pinned tag keys stay as stored
            // and must match a stack component exactly.
            const QString name = from_std(entry.key()).trimmed();
            const QString text = loose_text(entry.value()).trimmed();
            if (text.isEmpty()) {
                continue;
            }
            if (image_tags && (!STACK_IMAGE_COMPONENTS.contains(from_std(entry.key())) || !is_valid_stack_image_tag(text))) {
                continue;
            }
            map.insert(image_tags ? from_std(entry.key()) : name, text);
        }
        return map;
    }

    bool failed() const { return _failed; }
    const JsonFileError& error() const { return _error; }

private:
    void fail(const char* key, const QString& type, const OrderedJson& value) {
        // Only the first failure is recorded; its message quotes at most 80 characters of the
        // value.
        if (_failed) {
            return;
        }
        _failed = true;
        _error.path = _path;
        _error.message = QStringLiteral("the value of \"%1\" cannot be used as %2: %3")
                             .arg(QString::fromLatin1(key), type, json_to_qstring(value).left(80));
    }

    const OrderedJson& _object;
    QString _path;
    bool _failed = false;
    JsonFileError _error;
};

// The reading methods of the settings table.
QString read_text(Reader& r, const char* key, const QString& fallback) {
    return r.text(key, fallback);
}

// The stored value is never read: the setting always takes its default.
QString read_fixed(Reader&, const char*, const QString& value) {
    return value;
}

int read_integer(Reader& r, const char* key, int fallback) {
    return r.integer(key, fallback);
}

int read_count(Reader& r, const char* key, int fallback) {
    // Negative values are clamped to zero, e.g. -5 gives 0.
    return std::max(0, r.integer(key, fallback));
}

bool read_boolean(Reader& r, const char* key, bool fallback) {
    return r.boolean(key, fallback);
}

QStringList read_text_list(Reader& r, const char* key, const QStringList& fallback) {
    return r.list(key, fallback);
}

TextMap read_text_map(Reader& r, const char* key, const TextMap& fallback) {
    return r.overlay(key, fallback, false);
}

TextMap read_image_tag_map(Reader& r, const char* key, const TextMap& fallback) {
    return r.overlay(key, fallback, true);
}

// Creates the file from the example when missing. A parse failure gives nullopt with error set; a
// top level that is not an object is treated as an empty object, so every setting falls back to
// its default and a later save rewrites the file as an object.
std::optional<OrderedJson> read_config_object(JsonFileError* error) {
    if (!ensure_config_exists(error)) {
        return std::nullopt;
    }
    std::optional<OrderedJson> parsed = read_json_file(config_path(), error);
    if (!parsed) {
        return std::nullopt;
    }
    if (!parsed->is_object()) {
        return OrderedJson::object();
    }
    return parsed;
}

} // namespace

// Mirrors loose truthiness: the string "false" is true because it is not empty, while 0, 0.0, null
// and empty containers are false.
bool json_truthy(const OrderedJson& value) {
    switch (value.type()) {
    case OrderedJson::value_t::null:
    case OrderedJson::value_t::discarded:
        return false;
    case OrderedJson::value_t::boolean:
        return value.get<bool>();
    case OrderedJson::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case OrderedJson::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case OrderedJson::value_t::number_float:
        return value.get<double>() != 0.0;
    case OrderedJson::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case OrderedJson::value_t::array:
    case OrderedJson::value_t::object:
    case OrderedJson::value_t::binary:
        return !value.empty();
    }
    return false;
}

// Built once; the third field is true for every setting whose prune method is not "kept".
const QList<SettingInfo>& setting_table() {
    static const QList<SettingInfo> table = {
#define TARNIS_SETTING_INFO(name, type, read, fallback, prune)                                                 \
    SettingInfo{QStringLiteral(#name), SettingKind::read, std::string_view(#prune) != "kept"},
        TARNIS_SETTINGS(TARNIS_SETTING_INFO)
#undef TARNIS_SETTING_INFO
    };
    return table;
}

AppConfig AppConfig::defaults() {
    JsonFileError unused;
    // With an empty object every reader returns its fallback and none fails, so the optional is
    // always set.
    return *config_from_json(OrderedJson::object(), QString(), &unused);
}

// An existing file is left untouched even if it cannot be parsed. Otherwise the folder is created
// and the example bytes are copied; error may be null, and each step fills it only when given.
bool ensure_config_exists(JsonFileError* error) {
    const QString path = config_path();
    if (QFileInfo::exists(path)) {
        return true;
    }
    if (!QDir().mkpath(config_dir())) {
        if (error) {
            *error = JsonFileError{path, QStringLiteral("the folder %1 cannot be created").arg(config_dir())};
        }
        return false;
    }
    QString read_error;
    const QByteArray example = read_file_bytes(example_config_path(), &read_error);
    if (!read_error.isEmpty()) {
        if (error) {
            *error = JsonFileError{path, QStringLiteral("the example configuration cannot be read: %1").arg(read_error)};
        }
        return false;
    }
    const QString write_error = write_file_atomically(path, example);
    if (!write_error.isEmpty()) {
        if (error) {
            *error = JsonFileError{path, write_error};
        }
        return false;
    }
    return true;
}

bool prune_default_values(OrderedJson& object) {
    const AppConfig defaults = AppConfig::defaults();
    bool changed = false;
// Uses |= rather than ||, so every setting is pruned even after an earlier one changed the object.
#define TARNIS_PRUNE_SETTING(name, type, read, fallback, prune) changed |= prune_##prune(object, #name, defaults.name);
    TARNIS_SETTINGS(TARNIS_PRUNE_SETTING)
#undef TARNIS_PRUNE_SETTING
    return changed;
}

QByteArray config_file_bytes(const OrderedJson& object) {
    // The file ends with a newline after the pretty-printed JSON.
    return dump_json_pretty(object) + '\n';
}

std::optional<AppConfig> config_from_json(const OrderedJson& object, const QString& path, JsonFileError* error) {
    static const OrderedJson empty = OrderedJson::object();
    // A non-object input is read as an empty object, giving all defaults.
    Reader r(object.is_object() ? object : empty, path);
    AppConfig c;
// Each fallback is wrapped in the setting's type before reading, e.g. a literal becomes a QString
// or a TextMap.
#define TARNIS_READ_SETTING(name, type, read, fallback, prune) c.name = read_##read(r, #name, type(fallback));
    TARNIS_SETTINGS(TARNIS_READ_SETTING)
#undef TARNIS_READ_SETTING
    if (r.failed()) {
        if (error) {
            *error = r.error();
        }
        return std::nullopt;
    }
    return c;
}

std::optional<AppConfig> load_config(JsonFileError* error) {
    std::optional<OrderedJson> object = read_config_object(error);
    if (!object) {
        return std::nullopt;
    }
    // Refuse values that cannot be converted before anything is written back.
    std::optional<AppConfig> checked = config_from_json(*object, config_path(), error);
    if (!checked) {
        return std::nullopt;
    }

    // Both newer flags take the truthiness of remote_gateway_enabled, false when it is absent.
    // Each is added only when missing, so explicit stored values are kept.
    const bool remote = object->contains("remote_gateway_enabled") && json_truthy((*object)["remote_gateway_enabled"]);
    bool migrated = false;
    if (!object->contains("remote_mobile_access_enabled")) {
        (*object)["remote_mobile_access_enabled"] = remote;
        migrated = true;
    }
    if (!object->contains("remote_browser_access_enabled")) {
        (*object)["remote_browser_access_enabled"] = remote;
        migrated = true;
    }
    // Pruning runs on every load, so defaults left in the file are removed even without a
    // migration.
    const bool pruned = prune_default_values(*object);
    if (pruned || migrated) {
        // A failed write-back is harmless: the values in memory are the same.
        write_file_atomically(config_path(), config_file_bytes(*object));
    }
    // Converted again after migration and pruning; pruned values read back as the defaults they
    // equalled.
    return config_from_json(*object, config_path(), error);
}

bool save_config_values(const OrderedJson& values, JsonFileError* error) {
    std::optional<OrderedJson> object = read_config_object(error);
    if (!object) {
        return false;
    }
    if (values.is_object()) {
        for (auto it = values.begin(); it != values.end(); ++it) {
            // A null value removes the stored setting, so it falls back to its default; any other
            // value replaces the stored one whole. Non-object values change nothing, but the file
            // is still pruned and rewritten.
            if (it.value().is_null()) {
                object->erase(it.key());
            } else {
                (*object)[it.key()] = it.value();
            }
        }
    }
    prune_default_values(*object);
    const QString write_error = write_file_atomically(config_path(), config_file_bytes(*object));
    if (!write_error.isEmpty()) {
        if (error) {
            *error = JsonFileError{config_path(), write_error};
        }
        return false;
    }
    return true;
}

QString resolve_release_zip_path(const AppConfig& config) {
    // The package of the last applied update goes before every older one. A configured package
    // counts as newer only when it was put in place after that update.
    const QFileInfo applied(applied_release_zip_path());
    // Order: a configured package that exists and is newer than the applied one (or any existing
    // one when none was applied), then the applied package, then the packaged, then the source
    // tree path. Example: configured modified after the applied one wins; modified earlier, the
    // applied one is used.
    const bool have_applied = applied.isFile();
    if (!config.release_zip_path.isEmpty() && QFileInfo::exists(config.release_zip_path) &&
        (!have_applied || QFileInfo(config.release_zip_path).lastModified() > applied.lastModified())) {
        return config.release_zip_path;
    }
    if (have_applied) {
        return applied.filePath();
    }
    const QString packaged = packaged_release_zip_path();
    if (QFileInfo::exists(packaged)) {
        return packaged;
    }
    const QString source_tree = source_tree_release_zip_path();
    if (QFileInfo::exists(source_tree)) {
        return source_tree;
    }
    // When none exists, the packaged path is returned anyway, so callers get a path to report.
    return packaged;
}

} // namespace tarnis
