#pragma once

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <functional>

class QFile;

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
    // A symbolic link at the target is replaced by the new file instead of passing the content on
    // to the link's target (files laid out with root rights must never write through a link).
    bool replace_link = false;
};

// The path as the file system functions take it (wide on Windows, the local 8-bit encoding elsewhere).
std::filesystem::path native_path(const QString& path);

// Pushes the file's written data to the disk; false when the system refused.
bool sync_file(QFile& file);

// Replaces `path` with `data` through a temporary file in the same folder: write, flush, sync to
// disk, then one atomic rename, so that a crash or a full disk leaves either the old or the new
// content, never a mix. Returns the failure's text naming the file concerned, or an empty text on
// success; on failure the old file is untouched and the temporary file is removed.
QString write_file_atomically(const QString& path, const QByteArray& data,
                              const AtomicWriteOptions& options = {});

// ".<name>.<pid>.tmp" beside `path`: the temporary name of files that two manager processes may
// rewrite at the same time, each through its own temporary file.
QString process_temporary_path(const QString& path);

// Writes the content of a file into the open temporary file; returns the failure's text or an
// empty text.
using AtomicFileFiller = std::function<QString(QFile& file)>;

// A new content written and synced beside its target but not yet in place.
struct PreparedFile {
    QString target;
    QString temporary;
};

// The first half of write_file_atomically, for callers that write many files and put them in
// place only once every one was written: the temporary file is filled by `fill`, synced and left
// beside the target. On failure the text is returned and no temporary file is left; `system_error`
// (when given) receives the error number of a failed open or folder creation, or 0.
QString prepare_file_replacement(const QString& path, const AtomicFileFiller& fill,
                                 const AtomicWriteOptions& options, PreparedFile* prepared,
                                 int* system_error = nullptr);
// Renames the prepared file over its target in one step; on failure the temporary file is removed.
QString commit_prepared_file(const PreparedFile& prepared, int* system_error = nullptr);
void discard_prepared_file(const PreparedFile& prepared);

// Reads a whole file; `error` receives the failure's text (empty on success).
QByteArray read_file_bytes(const QString& path, QString* error);

} // namespace tarnis
