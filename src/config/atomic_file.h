#pragma once

#include <QByteArray>
#include <QString>

namespace tarnis {

// Replaces `path` with `data` through a temporary file in the same folder and a rename, so that a
// crash or a full disk leaves either the old or the new content, never a mix. Returns the failure's
// text, or an empty text on success; on failure the old file is untouched and no temporary remains.
QString write_file_atomically(const QString& path, const QByteArray& data);

// Reads a whole file; `error` receives the failure's text (empty on success).
QByteArray read_file_bytes(const QString& path, QString* error);

} // namespace tarnis
