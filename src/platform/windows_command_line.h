#pragma once

#include <QString>
#include <QStringList>

namespace tarnis {

// Joins arguments into one Windows command line that CommandLineToArgvW (and the C runtime of
// the started program) splits back into the same arguments: an argument that is empty or holds a
// blank or tab is put in double quotes, a double quote is escaped with a backslash, and the
// backslashes in front of a double quote (including the closing one) are doubled.
QString windows_command_line(const QStringList& args);

// Splits a command line by the CommandLineToArgvW rules for the arguments after the program name.
QStringList split_windows_command_line(const QString& command_line);

} // namespace tarnis
