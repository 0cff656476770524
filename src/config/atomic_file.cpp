/*
 * Replaces files through a temporary file beside the target: fill it, flush, sync to disk, then
 * rename it over the target in one step. prepare_file_replacement does the first half and hands
 * back a PreparedFile, which commit_prepared_file puts in place or discard_prepared_file removes.
 * write_file_atomically chains the two. Temporary names come either from a process-wide counter,
 * unique per call, or from process_temporary_path, fixed per process.
 */
#include "config/atomic_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tarnis {

#ifdef Q_OS_WIN
std::filesystem::path native_path(const QString& path) {
    // A wide string keeps any Unicode path intact on Windows.
    return std::filesystem::path(path.toStdWString());
}

bool sync_file(QFile& file) {
    return _commit(file.handle()) == 0;
}
#else
std::filesystem::path native_path(const QString& path) {
    // This uses the same local 8-bit encoding QFile itself uses for names.
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

bool sync_file(QFile& file) {
    return ::fsync(file.handle()) == 0;
}
#endif

namespace {

QString unique_temporary_path(const QString& path) {
    // The counter is shared by all threads; relaxed order suffices because only uniqueness
    // matters. Process 4242's first call for config.json gives ".config.json.4242.0.tmp".
    static std::atomic<quint64> counter{0};
    const QFileInfo info(path);
    return info.dir().filePath(QStringLiteral(".%1.%2.%3.tmp")
                                   .arg(info.fileName())
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(counter.fetch_add(1, std::memory_order_relaxed)));
}

QString describe(const QString& path, const QString& error) {
    return QStringLiteral("%1: %2").arg(path, error);
}

// Writes, syncs and closes the temporary file; returns the failure's text.
QString write_temporary(QFile& file, const QString& path, const AtomicFileFiller& fill, bool keep_permissions,
                        int* system_error) {
    // Truncate clears a leftover file of the same name, which matters when the caller fixed the
    // temporary name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        // errno is read right after the failed open, before other calls can change it.
        if (system_error) {
            *system_error = errno;
        }
        return describe(file.fileName(), file.errorString());
    }
    QString error = fill(file);
    if (!error.isEmpty()) {
        error = describe(file.fileName(), error);
    } else if (!file.flush()) {
        error = describe(file.fileName(), file.errorString());
    } else if (!sync_file(file)) {
        error = describe(file.fileName(), QString::fromLocal8Bit(std::strerror(errno)));
    } else if (keep_permissions && QFileInfo::exists(path) &&
               !file.setPermissions(QFile::permissions(path))) {
        error = describe(file.fileName(), file.errorString());
    }
    file.close();
    // Closing may flush and fail; that failure is reported only if nothing failed earlier, so the
    // first error wins.
    if (error.isEmpty() && file.error() != QFileDevice::NoError) {
        error = describe(file.fileName(), file.errorString());
    }
    return error;
}

} // namespace

QString prepare_file_replacement(const QString& path, const AtomicFileFiller& fill,
                                 const AtomicWriteOptions& options, PreparedFile* prepared,
                                 int* system_error) {
    if (system_error) {
        *system_error = 0;
    }
    if (options.create_folder) {
        const QString folder = QFileInfo(path).absolutePath();
        std::error_code code;
        // create_directories reports no error when the folder already exists.
        std::filesystem::create_directories(native_path(folder), code);
        if (code) {
            if (system_error) {
                *system_error = code.value();
            }
            return QStringLiteral("%1: the folder cannot be created (%2)")
                .arg(folder, QString::fromLocal8Bit(code.message().c_str()));
        }
    }
    // Unless told otherwise, a symbolic link stays in place and its target receives the new content.
    const QFileInfo info(path);
    // symLinkTarget gives the link's resolved target, so the temporary file is created beside the
    // real file and the rename stays in that folder.
    const QString target = info.isSymLink() && !options.replace_link ? info.symLinkTarget() : path;
    const QString temporary =
        options.temporary_path.isEmpty() ? unique_temporary_path(target) : options.temporary_path;
    QFile file(temporary);
    // A link being replaced lends no permissions, because QFile::permissions would read them
    // through the link.
    const bool keep_permissions = options.keep_permissions && !(info.isSymLink() && options.replace_link);
    const QString error = write_temporary(file, target, fill, keep_permissions, system_error);
    if (!error.isEmpty()) {
        // The partly written temporary file is removed so no debris remains.
        QFile::remove(temporary);
        return error;
    }
    *prepared = PreparedFile{target, temporary};
    return QString();
}

QString commit_prepared_file(const PreparedFile& prepared, int* system_error) {
    // std::filesystem::rename replaces an existing target in one step on every platform;
    // QFile::rename would refuse it.
    std::error_code code;
    std::filesystem::rename(native_path(prepared.temporary), native_path(prepared.target), code);
    if (system_error) {
        *system_error = code ? code.value() : 0;
    }
    if (code) {
        QFile::remove(prepared.temporary);
        return describe(prepared.target, QString::fromLocal8Bit(code.message().c_str()));
    }
    return QString();
}

void discard_prepared_file(const PreparedFile& prepared) {
    QFile::remove(prepared.temporary);
}

QString write_file_atomically(const QString& path, const QByteArray& data,
                              const AtomicWriteOptions& options) {
    PreparedFile prepared;
    const QString error = prepare_file_replacement(
        path,
        [&data](QFile& file) { return file.write(data) == data.size() ? QString() : file.errorString(); },
        options, &prepared);
    if (!error.isEmpty()) {
        return error;
    }
    return commit_prepared_file(prepared);
}

QString process_temporary_path(const QString& path) {
    const QFileInfo info(path);
    // Every call in one process gets the same name, and the process id keeps different processes
    // apart.
    return info.dir().filePath(
        QStringLiteral(".%1.%2.tmp").arg(info.fileName()).arg(QCoreApplication::applicationPid()));
}

QByteArray read_file_bytes(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) {
            *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        }
        // An empty result is also what an empty file gives, so callers must tell failure apart by
        // the error text.
        return {};
    }
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error) {
            *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        }
        return {};
    }
    if (error) {
        // Cleared on success so the caller can simply test whether it is empty.
        error->clear();
    }
    return data;
}

} // namespace tarnis
