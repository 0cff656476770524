#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace tarnis {

using TrArgs = QMap<QString, QString>;

// The language codes of the window, in the order of the language box.
const QStringList& LANGUAGE_CODES();

// The text of `key` in `language`: that language's text, else the English one, else the key
// itself; on Linux a few keys have their own wording. Each "{name}" whose name is in `args` is
// replaced; without arguments the braces stay as they are.
QString tr_text(const QString& language, const QString& key, const TrArgs& args = {});

// Whether the table holds the key (in English, which holds every key).
bool has_tr_key(const QString& key);

} // namespace tarnis
