/*
 * Checks the translation layer: each bundled language file must be valid UTF-8 and match English
 * in its keys, Linux keys and placeholders. A small in-memory table, built in sample_table and
 * separate from the resources, shows how lookups fall back from language to English to the key
 * itself and how the Linux section takes precedence when asked for. Further tests cover
 * single-pass placeholder filling, refusal of broken files without touching earlier texts, and the
 * choice of a language from locale strings, environment variables and stored state.
 */
#include "app/i18n.h"
#include "app/status_model.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QtTest>

using namespace tarnis;

namespace {

// Empty bytes when the resource cannot be opened, so a missing language file fails the emptiness
// check and does not read as an error here.
QByteArray resource_bytes(const QString& code) {
    QFile file(QStringLiteral(":/i18n/%1.json").arg(code));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// On a parse failure the error is logged and empty texts are returned, so the key comparisons that
// follow fail and name the gap.
LanguageTexts texts_of(const QString& code) {
    (void)I18N(); // registers the resources
    LanguageTexts texts;
    QString error;
    if (!TranslationTable::parse_language_file(resource_bytes(code), &texts, &error)) {
        qWarning() << code << error;
    }
    return texts;
}

// QHash has no fixed order, so keys are sorted before lists are compared.
QStringList sorted_keys(const QHash<QString, QString>& map) {
    QStringList keys = map.keys();
    keys.sort();
    return keys;
}

// A small table with every kind of gap: a language without a key, one without Linux texts, and a
// key only English has.
TranslationTable sample_table() {
    // English has all three keys plus a Linux "profile"; German lacks only_english; Italian has
    // only "profile" and no Linux section.
    QHash<QString, LanguageTexts> languages;
    languages.insert(QStringLiteral("en"),
                     {{{QStringLiteral("greeting"), QStringLiteral("Hello {name}")},
                       {QStringLiteral("only_english"), QStringLiteral("Only English")},
                       {QStringLiteral("profile"), QStringLiteral("WSL distribution:")}},
                      {{QStringLiteral("profile"), QStringLiteral("Linux profile:")}}});
    languages.insert(QStringLiteral("de"),
                     {{{QStringLiteral("greeting"), QStringLiteral("Hallo {name}")},
                       {QStringLiteral("profile"), QStringLiteral("WSL-Distribution:")}},
                      {{QStringLiteral("profile"), QStringLiteral("Linux-Profil:")}}});
    languages.insert(QStringLiteral("it"),
                     {{{QStringLiteral("profile"), QStringLiteral("Distribuzione WSL:")}}, {}});
    return TranslationTable(std::move(languages));
}

} // namespace

class I18nTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One row per supported language code, English included.
    void language_files_are_complete_data() {
        QTest::addColumn<QString>("code");
        for (const QString& code : LANGUAGE_CODES()) {
            QTest::newRow(qPrintable(code)) << code;
        }
    }
    void language_files_are_complete() {
        QFETCH(QString, code);
        QVERIFY(I18N().contains_language(code));
        const QByteArray raw = resource_bytes(code);
        QVERIFY(!raw.isEmpty());
        // A stateless decoder flags any invalid byte sequence; the later replacement-character
        // check also catches U+FFFD written into the file itself.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = decoder.decode(raw);
        QVERIFY2(!decoder.hasError(), "valid UTF-8");
        QVERIFY(!decoded.contains(QChar::ReplacementCharacter));

        const LanguageTexts english = texts_of(QStringLiteral("en"));
        const LanguageTexts texts = texts_of(code);
        // Same key set as English: no missing and no extra keys in any language.
        QCOMPARE(sorted_keys(texts.texts), sorted_keys(english.texts));
        // Every language words the Linux-specific keys itself; they are keys of the main table too.
        QCOMPARE(sorted_keys(texts.linux_texts), sorted_keys(english.linux_texts));
        // The English Linux section has exactly 8 keys, each also present in the main table.
        QCOMPARE(english.linux_texts.size(), 8);
        for (const QString& key : english.linux_texts.keys()) {
            QVERIFY2(english.texts.contains(key), qPrintable(key));
        }
        using Section = QHash<QString, QString> LanguageTexts::*;
        for (const Section section : {&LanguageTexts::texts, &LanguageTexts::linux_texts}) {
            const QHash<QString, QString>& own = texts.*section;
            for (auto it = own.cbegin(); it != own.cend(); ++it) {
                const QString where = code + QLatin1Char(' ') + it.key();
                QVERIFY2(!it.value().trimmed().isEmpty(), qPrintable(where));
                // A value is accepted if it has no blanks around it or starts with a blank; a
                // leading blank is allowed whatever the end looks like.
                QVERIFY2(it.value() == it.value().trimmed() || it.value().startsWith(QLatin1Char(' ')),
                         qPrintable(where + QStringLiteral(": no trailing blanks")));
                // The same placeholder names as the English text for that key in that section; key
                // equality above ensures English has the key.
                QCOMPARE(placeholder_names(it.value()),
                         placeholder_names((english.*section).value(it.key())));
            }
        }
    }

    // The texts that other parts of the window recognise in any language.
    void recognised_texts_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("running_tail");
        QTest::addColumn<QString>("waiting");
        QTest::newRow("de") << "de"
                            << "läuft ..."
                            << "wartet";
        QTest::newRow("en") << "en"
                            << "running ..."
                            << "waiting";
        QTest::newRow("es") << "es"
                            << "en curso ..."
                            << "en espera";
        QTest::newRow("fr") << "fr"
                            << "en cours ..."
                            << "en attente";
        QTest::newRow("it") << "it"
                            << "in corso ..."
                            << "in attesa";
    }
    void recognised_texts() {
        QFETCH(QString, code);
        QFETCH(QString, running_tail);
        QFETCH(QString, waiting);
        // With label X the text must be "X " followed by the tail, so the tail is always at the
        // end.
        const QString running = tr_text(code, QStringLiteral("operation_running"),
                                        {{QStringLiteral("label"), QStringLiteral("X")}});
        QCOMPARE(running, QStringLiteral("X ") + running_tail);
        QVERIFY(OPERATION_RUNNING_TAILS().contains(running_tail));
        QCOMPARE(tr_text(code, QStringLiteral("state_waiting")), waiting);
        // The rows that wait for their container are drawn in the information colour in every
        // language, through the state and through the status alike.
        const StatusRow row =
            expected_status_row(QStringLiteral("api"), tr_text(code, QStringLiteral("state_waiting")),
                                tr_text(code, QStringLiteral("status_waiting")));
        QCOMPARE(status_color(row), QStringLiteral("info"));
        // The same row with its fourth field replaced by "created": the waiting status alone still
        // gives the info colour.
        QCOMPARE(status_color({row.name, row.service, row.version, QStringLiteral("created"), row.status}),
                 QStringLiteral("info"));
        // The registry help names the menu entries by their labels in the same language, and the
        // clean-up confirmations ask for the word the check compares with.
        QVERIFY(tr_text(code, QStringLiteral("ghcr_unauthorized"))
                    .contains(tr_text(code, QStringLiteral("maintenance")) + QStringLiteral(" > ") +
                              tr_text(code, QStringLiteral("ghcr_login"))));
        // The confirmation word stays the literal DELETE in every language.
        QVERIFY(tr_text(code, QStringLiteral("prune_confirm_message")).contains(QStringLiteral("DELETE")));
        QVERIFY(
            tr_text(code, QStringLiteral("prune_tarnis_confirm_message")).contains(QStringLiteral("DELETE")));
        // The footer must end with a blank and the version filled in.
        QVERIFY(
            tr_text(code, QStringLiteral("footer"), {{QStringLiteral("version"), QStringLiteral("1.2.3")}})
                .endsWith(QStringLiteral(" 1.2.3")));
    }

    // Lookup order as traced in the rows: the language's own text, then English, then the key
    // itself. With the Linux wording requested, the language's Linux section comes first, then
    // English's Linux section, then the ordinary texts.
    void lookup_falls_back_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("linux_wording");
        QTest::addColumn<QString>("expected");
        QTest::newRow("own text") << "de"
                                  << "greeting" << false << "Hallo {name}";
        QTest::newRow("unknown language") << "pt"
                                          << "greeting" << false << "Hello {name}";
        QTest::newRow("key missing in language") << "it"
                                                 << "greeting" << false << "Hello {name}";
        QTest::newRow("key missing everywhere") << "de"
                                                << "no_such_key" << false << "no_such_key";
        QTest::newRow("english only") << "de"
                                      << "only_english" << false << "Only English";
        QTest::newRow("linux own") << "de"
                                   << "profile" << true << "Linux-Profil:";
        // Italian has no Linux section, so English's Linux text wins over Italian's own ordinary
        // text.
        QTest::newRow("linux english") << "it"
                                       << "profile" << true << "Linux profile:";
        QTest::newRow("linux in english") << "en"
                                          << "profile" << true << "Linux profile:";
        QTest::newRow("windows") << "it"
                                 << "profile" << false << "Distribuzione WSL:";
        // No language has a Linux greeting, so the ordinary German text is used.
        QTest::newRow("linux key without linux text") << "de"
                                                      << "greeting" << true << "Hallo {name}";
    }
    void lookup_falls_back() {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(bool, linux_wording);
        QFETCH(QString, expected);
        // A fresh table for each row, with no placeholder values.
        QCOMPARE(sample_table().text(language, key, {}, linux_wording), expected);
    }

    // Placeholders are replaced in one pass: a value that contains braces is not expanded again,
    // an unsupplied or unclosed placeholder stays as it is, and an empty value removes the
    // placeholder.
    void placeholders_are_filled_once_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<TrArgs>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("named") << "{label} running ..." << TrArgs{{"label", "Start stack"}}
                               << "Start stack running ...";
        QTest::newRow("twice") << "{a}-{a}" << TrArgs{{"a", "x"}} << "x-x";
        // "{a}" becomes "{b}" and is left as it is; only the original "{b}" becomes "B".
        QTest::newRow("value with braces") << "{a} {b}" << TrArgs{{"a", "{b}"}, {"b", "B"}} << "{b} B";
        QTest::newRow("not supplied")
            << "Download: {percent}% ({done_mb})" << TrArgs{{"percent", "5"}} << "Download: 5% ({done_mb})";
        QTest::newRow("not a placeholder")
            << "`read:packages` {not closed" << TrArgs{{"x", "y"}} << "`read:packages` {not closed";
        QTest::newRow("empty value") << "[{x}]" << TrArgs{{"x", ""}} << "[]";
    }
    void placeholders_are_filled_once() {
        QFETCH(QString, text);
        QFETCH(TrArgs, args);
        QFETCH(QString, expected);
        QCOMPARE(fill_placeholders(text, args), expected);
    }

    void compiled_table_lookup() {
        // Without arguments the braces stay; with them, each placeholder is filled.
        QCOMPARE(tr_text(QStringLiteral("fr"), QStringLiteral("finished")),
                 QStringLiteral("Terminé\u00a0: {label}"));
        QCOMPARE(tr_text(QStringLiteral("de"), QStringLiteral("finished"),
                         {{QStringLiteral("label"), QStringLiteral("Stack starten")}}),
                 QStringLiteral("Abgeschlossen: Stack starten"));
        // An unknown language code falls back to English.
        QCOMPARE(tr_text(QStringLiteral("xx"), QStringLiteral("stack_start")), QStringLiteral("Start stack"));
        QCOMPARE(tr_text(QStringLiteral("it"), QStringLiteral("no_such_key")), QStringLiteral("no_such_key"));
        QVERIFY(has_tr_key(QStringLiteral("stack_start")));
        QVERIFY(!has_tr_key(QStringLiteral("no_such_key")));
        // On this system the seven Linux wordings apply, in the chosen language.
        QCOMPARE(I18N().text(QStringLiteral("en"), QStringLiteral("settings_wsl_distribution"), {}, true),
                 QStringLiteral("Linux profile:"));
        QCOMPARE(I18N().text(QStringLiteral("en"), QStringLiteral("settings_wsl_distribution"), {}, false),
                 QStringLiteral("WSL distribution:"));
        QCOMPARE(I18N().text(QStringLiteral("it"), QStringLiteral("settings_wsl_distribution"), {}, true),
                 QStringLiteral("Profilo Linux:"));
        QCOMPARE(I18N().text(QStringLiteral("de"), QStringLiteral("host_ip_value"),
                             {{QStringLiteral("ip"), QStringLiteral("10.0.0.2")}}, true),
                 QStringLiteral("Host-IP (Linux): 10.0.0.2"));
        QCOMPARE(I18N().text(QStringLiteral("de"), QStringLiteral("host_ip_value"),
                             {{QStringLiteral("ip"), QStringLiteral("10.0.0.2")}}, false),
                 QStringLiteral("Host-IP (WSL): 10.0.0.2"));
    }

    // Truncated JSON, an array at the top level, no "texts" object, a text that is not a string,
    // and a "linux" entry that is not an object.
    void broken_language_file_is_refused_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("not json") << QByteArray("{\"texts\": ");
        QTest::newRow("array") << QByteArray("[]");
        QTest::newRow("no texts") << QByteArray("{\"linux\": {}}");
        QTest::newRow("number text") << QByteArray("{\"texts\": {\"a\": 1}}");
        QTest::newRow("linux not an object") << QByteArray("{\"texts\": {}, \"linux\": []}");
    }
    void broken_language_file_is_refused() {
        QFETCH(QByteArray, data);
        LanguageTexts texts;
        // Pre-filled, to show that a refused file leaves the existing texts untouched.
        texts.texts.insert(QStringLiteral("kept"), QStringLiteral("as it was"));
        QString error;
        QVERIFY(!TranslationTable::parse_language_file(data, &texts, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(texts.texts.value(QStringLiteral("kept")), QStringLiteral("as it was"));
    }

    // Candidates are tried in order; each is trimmed and lower-cased, cut at ":" in a list, and
    // its language part before the territory or encoding, or an alias word, is matched against the
    // supported codes. With no match the result is "en".
    void language_from_candidates_data() {
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<QStringList>("supported");
        QTest::addColumn<QString>("expected");
        const QStringList all = LANGUAGE_CODES();
        QTest::newRow("locale name") << QStringList{"de_AT", "de-AT"} << all << "de";
        QTest::newRow("bcp47 only") << QStringList{"", "es-419"} << all << "es";
        QTest::newRow("unknown locale, LANG with encoding")
            << QStringList{"nl_NL", "nl-NL", "fr_FR.UTF-8"} << all << "fr";
        // The modifier stays on the territory; the language part still names Italian.
        QTest::newRow("brazilian portuguese then italian")
            << QStringList{"pt_BR", "pt-BR", "", "it_IT@euro"} << all << "it";
        // Portuguese, Japanese and "C" are all unsupported, so English is the fallback.
        QTest::newRow("nothing supported")
            << QStringList{"pt_BR", "pt-BR", "ja_JP.UTF-8", "C"} << all << "en";
        QTest::newRow("no candidates") << QStringList{"", "  ", ""} << all << "en";
        QTest::newRow("first candidate wins") << QStringList{"en_US", "de_DE"} << all << "en";
        // Only the alias word before the territory names the language here.
        QTest::newRow("alias words") << QStringList{"German_Germany.1252"} << all << "de";
        QTest::newRow("whole text alias") << QStringList{"Français"} << all << "fr";
        QTest::newRow("spanish without accent") << QStringList{"espanol"} << all << "es";
        QTest::newRow("three letters") << QStringList{"ita"} << all << "it";
        QTest::newRow("blanks and case") << QStringList{"  IT_ch.utf8 "} << all << "it";
        QTest::newRow("language list") << QStringList{"fr_CA:en"} << all << "fr";
        // French is unsupported in this row, so the second candidate decides.
        QTest::newRow("unsupported alias skipped")
            << QStringList{"fr_FR", "de_DE"} << QStringList{"de", "en"} << "de";
    }
    void language_from_candidates() {
        QFETCH(QStringList, candidates);
        QFETCH(QStringList, supported);
        QFETCH(QString, expected);
        QCOMPARE(tarnis::language_from_candidates(candidates, supported), expected);
    }

    // Saves the four variables, sets known values and expects the candidates in this order: the
    // system locale's name, its BCP 47 name, then LANG, LANGUAGE, LC_ALL and LC_MESSAGES, with
    // empty values kept. The saved values are put back at the end.
    void system_language_reads_the_locale_variables() {
        const char* const variables[] = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"};
        QMap<QByteArray, QByteArray> saved;
        for (const char* variable : variables) {
            saved.insert(variable, qgetenv(variable));
        }
        qputenv("LANG", "pt_BR.UTF-8");
        qputenv("LANGUAGE", "it_IT:fr_FR");
        qputenv("LC_ALL", "");
        qputenv("LC_MESSAGES", "de_DE.ISO-8859-1");
        const QStringList candidates = system_language_candidates();
        QCOMPARE(candidates.size(), 6);
        QCOMPARE(candidates.at(0), QLocale::system().name());
        QCOMPARE(candidates.at(1), QLocale::system().bcp47Name());
        QCOMPARE(candidates.mid(2), (QStringList{"pt_BR.UTF-8", "it_IT:fr_FR", "", "de_DE.ISO-8859-1"}));
        // Past the system locale, the variables decide in their order.
        QCOMPARE(tarnis::language_from_candidates(QStringList{"C", ""} + candidates.mid(2), LANGUAGE_CODES()),
                 QStringLiteral("it"));
        // system_language resolves exactly these candidates against the supported codes.
        QCOMPARE(system_language(), tarnis::language_from_candidates(candidates, LANGUAGE_CODES()));
        for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
            qputenv(it.key().constData(), it.value());
        }
    }

    // A stored language is used when, trimmed and lower-cased, it is supported; otherwise,
    // including a number, a missing key or an empty text, the system language applies.
    void initial_language_data() {
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<QString>("expected");
        const QString system = system_language();
        QTest::newRow("stored") << QByteArray(R"({"language":"es"})") << "es";
        QTest::newRow("upper case with blank") << QByteArray(R"({"language":"IT "})") << "it";
        QTest::newRow("unsupported") << QByteArray(R"({"language":"pt"})") << system;
        QTest::newRow("not a text") << QByteArray(R"({"language":3})") << system;
        QTest::newRow("missing") << QByteArray("{}") << system;
        QTest::newRow("empty") << QByteArray(R"({"language":""})") << system;
    }
    void initial_language() {
        QFETCH(QByteArray, state);
        QFETCH(QString, expected);
        QCOMPARE(tarnis::initial_language(OrderedJson::parse(state.toStdString())), expected);
    }

    void language_options() {
        QStringList labels;
        for (const LanguageOption& option : LANGUAGE_OPTIONS()) {
            labels << option.label + QLatin1Char('=') + option.code;
        }
        // Labels are the upper-case codes, in this order.
        QCOMPARE(labels, (QStringList{"DE=de", "EN=en", "ES=es", "FR=fr", "IT=it"}));
        // The alias table has 24 entries and is looked up with lower-case keys.
        QCOMPARE(SYSTEM_LANGUAGE_ALIASES().size(), 24);
        QCOMPARE(SYSTEM_LANGUAGE_ALIASES().value(QStringLiteral("français")), QStringLiteral("fr"));
        QCOMPARE(SYSTEM_LANGUAGE_ALIASES().value(QStringLiteral("ger")), QStringLiteral("de"));
    }
};

// No widgets are needed here, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(I18nTest)
#include "tst_i18n.moc"
