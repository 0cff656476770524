#pragma once

#include "config/json_file.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace tarnis {

using TrArgs = QMap<QString, QString>;

// One entry of the language box: the label shown and the language code.
struct LanguageOption {
    QString label;
    QString code;
};

// The languages of the window, in the order of the language box.
const QList<LanguageOption>& LANGUAGE_OPTIONS();

// The language codes of LANGUAGE_OPTIONS, in the same order.
const QStringList& LANGUAGE_CODES();

// Lower-case names and abbreviations of a language found in locale names, mapped to its code.
const QHash<QString, QString>& SYSTEM_LANGUAGE_ALIASES();

// The texts of one language: every key's text, and the keys worded differently on Linux.
struct LanguageTexts {
    QHash<QString, QString> texts;
    QHash<QString, QString> linux_texts;
};

// The translation table: language code to that language's texts. English holds every key.
class TranslationTable {
public:
    TranslationTable() = default;
    explicit TranslationTable(QHash<QString, LanguageTexts> languages) : _languages(std::move(languages)) {}

    // Reads one language file ({"texts": {...}, "linux": {...}}); false with `error` set when the
    // file is not a JSON object of texts.
    static bool parse_language_file(const QByteArray& data, LanguageTexts* texts, QString* error = nullptr);

    // The text of `key`: the language's own text, else the English one, else the key itself; with
    // `linux_wording`, a key that English words differently on Linux takes the language's Linux
    // text, else the English Linux text. Placeholders are filled from `args`.
    QString text(const QString& language, const QString& key, const TrArgs& args, bool linux_wording) const;

    bool contains_language(const QString& language) const { return _languages.contains(language); }
    const LanguageTexts& language(const QString& code) const;

private:
    QHash<QString, LanguageTexts> _languages;
};

// The table compiled into the program, one resource file per language, read once.
const TranslationTable& I18N();

// Replaces each "{name}" whose name is in `args` by its value, in one pass, so that a value that
// itself contains braces is never expanded again; other braces stay as they are.
QString fill_placeholders(const QString& text, const TrArgs& args);

// The placeholder names of a text, sorted, repeats kept.
QStringList placeholder_names(const QString& text);

// The text of `key` in `language` from the compiled table, with this system's wording.
QString tr_text(const QString& language, const QString& key, const TrArgs& args = {});

// Whether the table holds the key (in English, which holds every key).
bool has_tr_key(const QString& key);

// The tails of `operation_running` in every language: the texts that mark an operation's running placeholder.
const QStringList& OPERATION_RUNNING_TAILS();

// The places the system language is read from, in order: the system locale's name and BCP 47 name,
// then the variables LANG, LANGUAGE, LC_ALL and LC_MESSAGES.
QStringList system_language_candidates();

// The first supported language that a candidate names through SYSTEM_LANGUAGE_ALIASES: each
// candidate is lower-cased, cut at its encoding ("."), and looked up whole and then part by part
// (parts split at "_" and "-"). "en" when none does.
QString language_from_candidates(const QStringList& candidates, const QStringList& supported);

// The language of this system among `supported`.
QString system_language(const QStringList& supported = LANGUAGE_CODES());

// The language at start: the stored choice when it names a supported language, else the system's.
QString initial_language(const OrderedJson& runtime_state, const QStringList& supported = LANGUAGE_CODES());

} // namespace tarnis
