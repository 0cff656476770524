#pragma once

#include "config/terminal_controls.h"

#include <QString>

namespace tarnis {

// What two fetched log lines are compared by when the overlap between fetches is sought: the line
// without terminal controls and without the padding before the "|" after the container name,
// which Compose widens when a container with a longer name joins ("api-1    | x" and
// "api-1      | x" are the same line).
QString log_line_identity(const QString& line);

} // namespace tarnis
