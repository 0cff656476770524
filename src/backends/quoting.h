#pragma once

#include <QString>
#include <QStringList>

namespace tarnis {

// POSIX shell quoting: always single quotes; a quote inside becomes '\''.
QString _shell_quote(const QString& value);

// Every value quoted and joined by single blanks.
QString _shell_join(const QStringList& values);

// PowerShell single-quoted string. PowerShell ends such a string at the typographic single quotes
// too (U+2018 to U+201B), so each of them is doubled like the ASCII quote.
QString _ps_single_quote(const QString& value);

} // namespace tarnis
