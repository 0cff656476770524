#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace tarnis::test {

using ZipEntries = QList<QPair<QString, QByteArray>>;

// Writes a ZIP file with the given entries (a name ending in "/" is a folder entry), creating its
// folder; false when libzip refuses.
bool write_zip(const QString& path, const ZipEntries& entries);

} // namespace tarnis::test
