/*
 * Converts package paths into the bytes libzip opens with, and turns a libzip open error code into
 * libzip's message text.
 */
#include "backends/zip_archive.h"

#include <QFile>

namespace tarnis {

QByteArray zip_path_bytes(const QString& path) {
#ifdef Q_OS_WIN
    return path.toUtf8();
#else
    return QFile::encodeName(path);
#endif
}

QString open_error_text(const ZipLibrary& zip, int code) {
    zip_error_t error;
    zip.error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip.error_strerror(&error));
    zip.error_fini(&error);
    return text;
}

} // namespace tarnis
