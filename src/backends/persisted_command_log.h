#pragma once

#include "backends/command_result.h"

#include <QDateTime>

namespace tarnis {

// Makes sure a script run that was given `log_path` leaves a log file, and shows that file in the
// result: when the script wrote none, the manager writes its own (time, exit code, both outputs);
// then "Logdatei: {log_path}" and the file's text are appended to stdout unless stdout already holds
// the text. Any failure to write or read the file gives the result unchanged.
CommandResult with_persisted_command_log(const CommandResult& result, const QString& log_path,
                                         const QDateTime& now = QDateTime::currentDateTime());

// The manager's own log of a script run that wrote none.
QString command_log_text(const CommandResult& result, const QDateTime& now);

// A log file's text as it is shown: byte-order marks, NULs and control characters other than
// carriage return, line feed and tab removed, blanks trimmed.
QString clean_log_text(const QByteArray& bytes);

} // namespace tarnis
