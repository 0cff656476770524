#pragma once

#include "backends/zip_library.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace tarnis {

// Closes an archive opened for reading without writing anything back.
struct ZipCloser {
    const ZipLibrary* zip = nullptr;
    void operator()(zip_t* archive) const { zip->discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// A package path as libzip takes it: UTF-8 on Windows, the file system's encoding elsewhere.
QByteArray zip_path_bytes(const QString& path);

// libzip's text for the error code of a failed open.
QString open_error_text(const ZipLibrary& zip, int code);

} // namespace tarnis
