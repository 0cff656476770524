#pragma once

#include <QString>

namespace tarnis {

// Compose and the programs in the containers write for a terminal: erase-line and colour sequences
// (CSI), window titles and links (OSC), and stray control characters. A log line without them, as
// the view shows and saves it; a line with none comes back unchanged and is not copied. An
// unterminated OSC string hides the rest of the line, as it would on a terminal.
QString strip_terminal_controls(const QString& line);

// What two fetched log lines are compared by when the overlap between fetches is sought: the line
// without terminal controls and without the padding before the "|" after the container name,
// which Compose widens when a container with a longer name joins ("api-1    | x" and
// "api-1      | x" are the same line).
QString log_line_identity(const QString& line);

} // namespace tarnis
