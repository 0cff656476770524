#include "app/i18n.h"

#include "config/paths.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

// The window's resources live in a static library, so they are registered explicitly.
static void init_window_resources() {
    Q_INIT_RESOURCE(resources);
}

namespace tarnis {

namespace {

struct LanguageTable {
    QMap<QString, QString> texts;
    QMap<QString, QString> linux_texts;
};

QMap<QString, QString> to_map(const QJsonObject& object) {
    QMap<QString, QString> map;
    for (auto it = object.begin(); it != object.end(); ++it) {
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

// The tables are compiled in as resources, one JSON file per language; read once.
const QMap<QString, LanguageTable>& tables() {
    static const QMap<QString, LanguageTable> loaded = [] {
        init_window_resources();
        QMap<QString, LanguageTable> result;
        for (const QString& code : LANGUAGE_CODES()) {
            QFile file(QStringLiteral(":/i18n/%1.json").arg(code));
            if (!file.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
            result.insert(code, {to_map(root.value(QStringLiteral("texts")).toObject()),
                                 to_map(root.value(QStringLiteral("linux")).toObject())});
        }
        return result;
    }();
    return loaded;
}

} // namespace

const QStringList& LANGUAGE_CODES() {
    static const QStringList codes = {QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("es"),
                                      QStringLiteral("fr"), QStringLiteral("it")};
    return codes;
}

bool has_tr_key(const QString& key) {
    return tables().value(QStringLiteral("en")).texts.contains(key);
}

QString tr_text(const QString& language, const QString& key, const TrArgs& args) {
    const auto& all = tables();
    const LanguageTable english = all.value(QStringLiteral("en"));
    const LanguageTable current = all.contains(language) ? all.value(language) : english;
    QString text = current.texts.value(key, english.texts.value(key, key));
    if (is_linux() && english.linux_texts.contains(key)) {
        text = current.linux_texts.value(key, english.linux_texts.value(key));
    }
    for (auto it = args.cbegin(); it != args.cend(); ++it) {
        text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
    }
    return text;
}

} // namespace tarnis
