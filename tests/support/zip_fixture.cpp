/*
 * Writes a test ZIP with libzip: any existing file is removed, its folder is made, entries are
 * added from in-memory buffers and the archive is written on zip_close.
 */
#include "support/zip_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <list>

namespace tarnis::test {

bool write_zip(const QString& path, const ZipEntries& entries) {
    QFile::remove(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        return false;
    }
    // libzip reads the buffers only when the archive is closed.
    std::list<QByteArray> buffers;
    for (const auto& [name, data] : entries) {
        const QByteArray raw_name = name.toUtf8();
        if (name.endsWith(QLatin1Char('/'))) {
            zip_dir_add(archive, raw_name.constData(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        buffers.push_back(data);
        zip_source_t* source = zip_source_buffer(archive, buffers.back().constData(),
                                                 static_cast<zip_uint64_t>(buffers.back().size()), 0);
        if (!source || zip_file_add(archive, raw_name.constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            // zip_discard closes the archive without writing it.
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

} // namespace tarnis::test
