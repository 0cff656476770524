#pragma once

#include <QByteArray>
#include <QString>

namespace tarnis {

// How write_file_atomically names and prepares its temporary file.
struct AtomicWriteOptions {
    // The temporary file's full path, beside the target, where a file format fixes its name.
    // Empty: a name unique to this process and call, so concurrent writers never share one.
    QString temporary_path;
    // An existing target's permissions carry over to the new file, so an operator who narrowed who
    // may read it is not overruled by the rewrite.
    bool keep_permissions = true;
    // The target's folder is created with all missing parents first.
    bool create_folder = false;
};

// Replaces `path` with `data` through a temporary file in the same folder: write, flush, sync to
// disk, then one atomic rename, so that a crash or a full disk leaves either the old or the new
// content, never a mix. Returns the failure's text naming the file concerned, or an empty text on
// success; on failure the old file is untouched and the temporary file is removed.
QString write_file_atomically(const QString& path, const QByteArray& data,
                              const AtomicWriteOptions& options = {});

// ".<name>.<pid>.tmp" beside `path`: the temporary name of files that two manager processes may
// rewrite at the same time, each through its own temporary file.
QString process_temporary_path(const QString& path);

// Reads a whole file; `error` receives the failure's text (empty on success).
QByteArray read_file_bytes(const QString& path, QString* error);

} // namespace tarnis
