#pragma once

#include <QMap>
#include <QString>

namespace tarnis {

// Reads an environment file of the deployment as key/value lines: UTF-8 with or without byte-order
// mark, undecodable bytes replaced; blank lines, "#" comments and lines without "=" skipped; split
// at the first "="; key and value trimmed, then every leading and trailing quote character removed
// from the value; a later line wins. A missing or unreadable file gives an empty map.
QMap<QString, QString> read_env_file(const QString& path);

} // namespace tarnis
