#pragma once

#include <QByteArray>
#include <QString>

namespace tarnis {

// Windows programs may write UTF-16 (wsl.exe) or a legacy code page; Linux programs write UTF-8 or
// the locale's encoding.
enum class OutputDecoding { Windows, Linux };

// Decodes a program's output bytes by the rules of the flavour, never failing, and cleans the text.
QString decode_process_output(const QByteArray& data, OutputDecoding flavour);

// Removes U+FEFF, NUL and every control character below 32 except tab, carriage return, line feed.
QString clean_process_text(const QString& text);

// Whether a byte sample looks like UTF-16 (more zero bytes than max(4, length / 8)).
bool looks_like_utf16(const QByteArray& data);

} // namespace tarnis
