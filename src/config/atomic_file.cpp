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

namespace {

#ifdef Q_OS_WIN
std::filesystem::path native_path(const QString& path) {
    return std::filesystem::path(path.toStdWString());
}

bool sync_file(QFile& file) {
    return _commit(file.handle()) == 0;
}
#else
std::filesystem::path native_path(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

bool sync_file(QFile& file) {
    return ::fsync(file.handle()) == 0;
}
#endif

QString unique_temporary_path(const QString& path) {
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
QString write_temporary(QFile& file, const QString& path, const QByteArray& data, bool keep_permissions) {
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return describe(file.fileName(), file.errorString());
    }
    QString error;
    if (file.write(data) != data.size() || !file.flush()) {
        error = describe(file.fileName(), file.errorString());
    } else if (!sync_file(file)) {
        error = describe(file.fileName(), QString::fromLocal8Bit(std::strerror(errno)));
    } else if (keep_permissions && QFileInfo::exists(path) &&
               !file.setPermissions(QFile::permissions(path))) {
        error = describe(file.fileName(), file.errorString());
    }
    file.close();
    if (error.isEmpty() && file.error() != QFileDevice::NoError) {
        error = describe(file.fileName(), file.errorString());
    }
    return error;
}

} // namespace

QString write_file_atomically(const QString& path, const QByteArray& data,
                              const AtomicWriteOptions& options) {
    if (options.create_folder) {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder)) {
            return QStringLiteral("%1: the folder cannot be created").arg(folder);
        }
    }
    // A symbolic link stays in place and its target receives the new content.
    const QFileInfo info(path);
    const QString target = info.isSymLink() ? info.symLinkTarget() : path;
    const QString temporary =
        options.temporary_path.isEmpty() ? unique_temporary_path(target) : options.temporary_path;
    QFile file(temporary);
    QString error = write_temporary(file, target, data, options.keep_permissions);
    if (error.isEmpty()) {
        // std::filesystem::rename replaces an existing target in one step on every platform;
        // QFile::rename would refuse it.
        std::error_code code;
        std::filesystem::rename(native_path(temporary), native_path(target), code);
        if (code) {
            error = describe(target, QString::fromLocal8Bit(code.message().c_str()));
        }
    }
    if (!error.isEmpty()) {
        QFile::remove(temporary);
    }
    return error;
}

QString process_temporary_path(const QString& path) {
    const QFileInfo info(path);
    return info.dir().filePath(
        QStringLiteral(".%1.%2.tmp").arg(info.fileName()).arg(QCoreApplication::applicationPid()));
}

QByteArray read_file_bytes(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) {
            *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        }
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
        error->clear();
    }
    return data;
}

} // namespace tarnis
