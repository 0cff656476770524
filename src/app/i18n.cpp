/*
 * Holds the program's translations and picks its language. `I18N` builds one `TranslationTable` on
 * first use from per-language JSON resources read by `parse_language_file`. `tr_text` looks texts
 * up there with this system's Linux wording and fills "{name}" placeholders through
 * `fill_placeholders`. For the language itself, `system_language_candidates` gathers locale names
 * and environment variables, `language_from_candidates` maps them through
 * `SYSTEM_LANGUAGE_ALIASES`, and `initial_language` prefers a stored choice. Every static table is
 * built on its first call and shared after.
 */
#include "app/i18n.h"

#include "config/paths.h"
#include "config/runtime_state.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

// The window's resources live in a static library, so they are registered explicitly.
static void init_window_resources() {
    // Must run before any ":/i18n" file is opened; `I18N` calls it first.
    Q_INIT_RESOURCE(resources);
}

namespace tarnis {

namespace {

// One non-string value rejects the whole object; the caller then discards whatever was already
// inserted.
bool read_texts(const QJsonValue& value, QHash<QString, QString>* texts) {
    if (!value.isObject()) {
        return false;
    }
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString()) {
            return false;
        }
        texts->insert(it.key(), it.value().toString());
    }
    return true;
}

const QRegularExpression& placeholder_pattern() {
    // Only letters, digits and "_" form a name, so "{a-b}" or "{}" stays literal text.
    static const QRegularExpression pattern(QStringLiteral("\\{([A-Za-z0-9_]+)\\}"));
    return pattern;
}

} // namespace

const QList<LanguageOption>& LANGUAGE_OPTIONS() {
    static const QList<LanguageOption> options = {
        {QStringLiteral("DE"), QStringLiteral("de")}, {QStringLiteral("EN"), QStringLiteral("en")},
        {QStringLiteral("ES"), QStringLiteral("es")}, {QStringLiteral("FR"), QStringLiteral("fr")},
        {QStringLiteral("IT"), QStringLiteral("it")},
    };
    return options;
}

const QStringList& LANGUAGE_CODES() {
    static const QStringList codes = [] {
        QStringList result;
        for (const LanguageOption& option : LANGUAGE_OPTIONS()) {
            result << option.code;
        }
        return result;
    }();
    return codes;
}

const QHash<QString, QString>& SYSTEM_LANGUAGE_ALIASES() {
    static const QHash<QString, QString> aliases = [] {
        const std::pair<const char*, QStringList> groups[] = {
            {"de",
             {QStringLiteral("de"), QStringLiteral("deu"), QStringLiteral("ger"), QStringLiteral("german"),
              QStringLiteral("deutsch")}},
            {"en", {QStringLiteral("en"), QStringLiteral("eng"), QStringLiteral("english")}},
            {"es",
             {QStringLiteral("es"), QStringLiteral("esp"), QStringLiteral("spa"), QStringLiteral("spanish"),
              QStringLiteral("espanol"), QStringLiteral("español")}},
            {"fr",
             {QStringLiteral("fr"), QStringLiteral("fra"), QStringLiteral("fre"), QStringLiteral("french"),
              QStringLiteral("francais"), QStringLiteral("français")}},
            {"it",
             {QStringLiteral("it"), QStringLiteral("ita"), QStringLiteral("italian"),
              QStringLiteral("italiano")}},
        };
        QHash<QString, QString> result;
        for (const auto& [code, names] : groups) {
            for (const QString& name : names) {
                // No name appears in two groups, so each alias maps to exactly one code whatever
                // the insertion order.
                result.insert(name, QString::fromLatin1(code));
            }
        }
        return result;
    }();
    return aliases;
}

bool TranslationTable::parse_language_file(const QByteArray& data, LanguageTexts* texts, QString* error) {
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parse_error);
    // Broken JSON and a valid non-object (such as an array) both land here; the latter has no
    // parse error, hence the fallback message.
    if (!document.isObject()) {
        if (error) {
            *error = parse_error.error != QJsonParseError::NoError ? parse_error.errorString()
                                                                   : QStringLiteral("not a JSON object");
        }
        return false;
    }
    const QJsonObject root = document.object();
    LanguageTexts result;
    const QJsonValue linux_texts = root.value(QStringLiteral("linux"));
    // "texts" is required; "linux" is optional but, when present, must also map keys to strings.
    if (!read_texts(root.value(QStringLiteral("texts")), &result.texts) ||
        (!linux_texts.isUndefined() && !read_texts(linux_texts, &result.linux_texts))) {
        if (error) {
            *error = QStringLiteral("\"texts\" and \"linux\" must map keys to texts");
        }
        return false;
    }
    *texts = std::move(result);
    return true;
}

const LanguageTexts& TranslationTable::language(const QString& code) const {
    // An unknown code yields a shared empty set, so lookups can chain without checks.
    static const LanguageTexts none;
    const auto it = _languages.constFind(code);
    return it == _languages.cend() ? none : *it;
}

QString TranslationTable::text(const QString& language, const QString& key, const TrArgs& args,
                               bool linux_wording) const {
    const LanguageTexts& english = this->language(QStringLiteral("en"));
    const LanguageTexts& current = contains_language(language) ? this->language(language) : english;
    // Fallback chain: the language's text, else English, else the key itself.
    QString text = current.texts.value(key, english.texts.value(key, key));
    // The Linux variant applies only when English has one. A language without its own Linux text
    // then gets the English Linux text, not its own general text.
    if (linux_wording && english.linux_texts.contains(key)) {
        text = current.linux_texts.value(key, english.linux_texts.value(key));
    }
    // Without args the regex pass is skipped, and braces stay untouched.
    return args.isEmpty() ? text : fill_placeholders(text, args);
}

const TranslationTable& I18N() {
    // A function-local static, so the build runs once even when several threads call `I18N` first.
    static const TranslationTable table = [] {
        init_window_resources();
        QHash<QString, LanguageTexts> languages;
        for (const QString& code : LANGUAGE_CODES()) {
            QFile file(QStringLiteral(":/i18n/%1.json").arg(code));
            LanguageTexts texts;
            // The files are part of the program and checked by the tests; a language that cannot
            // be read falls back to English like a missing one.
            if (file.open(QIODevice::ReadOnly) &&
                TranslationTable::parse_language_file(file.readAll(), &texts)) {
                languages.insert(code, std::move(texts));
            }
        }
        return TranslationTable(std::move(languages));
    }();
    return table;
}

QString fill_placeholders(const QString& text, const TrArgs& args) {
    QString result;
    result.reserve(text.size());
    qsizetype done = 0;
    // A name not in args is skipped without moving `done`, so it is copied along with the next
    // slice. With a = "x", "{a} {b}" gives "x {b}".
    QRegularExpressionMatchIterator it = placeholder_pattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const auto value = args.constFind(match.captured(1));
        if (value == args.cend()) {
            continue;
        }
        result += QStringView(text).mid(done, match.capturedStart() - done);
        result += *value;
        done = match.capturedEnd();
    }
    // Appends everything after the last replaced placeholder.
    result += QStringView(text).mid(done);
    return result;
}

QStringList placeholder_names(const QString& text) {
    QStringList names;
    QRegularExpressionMatchIterator it = placeholder_pattern().globalMatch(text);
    while (it.hasNext()) {
        names << it.next().captured(1);
    }
    // Sorting makes texts comparable regardless of placeholder order: "{b}{a}{a}" gives a, a, b.
    names.sort();
    return names;
}

QString tr_text(const QString& language, const QString& key, const TrArgs& args) {
    return I18N().text(language, key, args, is_linux());
}

bool has_tr_key(const QString& key) {
    return I18N().language(QStringLiteral("en")).texts.contains(key);
}

const QStringList& OPERATION_RUNNING_TAILS() {
    static const QStringList tails = {QStringLiteral("läuft ..."), QStringLiteral("running ..."),
                                      QStringLiteral("en curso ..."), QStringLiteral("en cours ..."),
                                      QStringLiteral("in corso ...")};
    return tails;
}

QStringList system_language_candidates() {
    const QLocale locale = QLocale::system();
    QStringList candidates = {locale.name(), locale.bcp47Name()};
    // Unset variables add empty strings; `language_from_candidates` skips those.
    for (const char* variable : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"}) {
        candidates << qEnvironmentVariable(variable);
    }
    return candidates;
}

QString language_from_candidates(const QStringList& candidates, const QStringList& supported) {
    const QHash<QString, QString>& aliases = SYSTEM_LANGUAGE_ALIASES();
    auto supported_alias = [&](const QString& name) {
        const QString language = aliases.value(name);
        return supported.contains(language) ? language : QString();
    };
    for (const QString& candidate : candidates) {
        // "fr_CA.UTF-8" becomes "fr_ca", has no whole alias, and its first part "fr" matches;
        // "de-DE" becomes "de_de" and then "de".
        QString normalised = candidate.trimmed().toLower();
        if (normalised.isEmpty()) {
            continue;
        }
        normalised = normalised.section(QLatin1Char('.'), 0, 0).replace(QLatin1Char('-'), QLatin1Char('_'));
        // The whole name is tried first, so a full name such as "español" matches before any
        // splitting.
        QString language = supported_alias(normalised);
        for (const QString& part : normalised.split(QLatin1Char('_'), Qt::SkipEmptyParts)) {
            if (!language.isEmpty()) {
                break;
            }
            // Parts are tried left to right, and the first supported alias wins.
            language = supported_alias(part);
        }
        if (!language.isEmpty()) {
            return language;
        }
    }
    // No candidate named a supported language.
    return QStringLiteral("en");
}

QString system_language(const QStringList& supported) {
    return language_from_candidates(system_language_candidates(), supported);
}

QString initial_language(const OrderedJson& runtime_state, const QStringList& supported) {
    // The stored code is lower-cased, so "FR" counts as "fr". A missing or unsupported value falls
    // back to the system language.
    const QString stored = runtime_text(runtime_state, runtime_key::LANGUAGE).toLower();
    return supported.contains(stored) ? stored : system_language(supported);
}

} // namespace tarnis
