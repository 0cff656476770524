#pragma once

#include <QString>

namespace tarnis {

// Compose and the programs in the containers write for a terminal: erase-line and colour sequences
// (CSI), window titles and links (OSC), and stray control characters. A log line without them, as
// the view shows and saves it; a line with none comes back unchanged and is not copied. An
// unterminated OSC string hides the rest of the line, as it would on a terminal.
QString strip_terminal_controls(const QString& line);

// Only the escape sequences of the text (those that ESC or a C1 control starts, with their
// parameters); the other control characters, line breaks among them, stay for the caller.
QString strip_escape_sequences(const QString& text);

} // namespace tarnis
