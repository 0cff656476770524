// Reading package archives with libzip: entry names, types, sizes and contents.
#include "backends/package_reader.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QStorageInfo>

#include <memory>

namespace tarnis {

namespace {

// File type bits of a Unix mode, as ZIP archives made on Unix store them in the upper half of the
// external attributes.
constexpr quint32 UNIX_TYPE_MASK = 0170000;
constexpr quint32 UNIX_REGULAR_FILE = 0100000;
constexpr quint32 UNIX_DIRECTORY = 0040000;
constexpr quint32 UNIX_SYMBOLIC_LINK = 0120000;

// Formats with the C locale, one decimal and the traditional 1024-based units, so messages do not
// vary with the user's locale; for example, 1536 gives "1.5 KB".
QString readable_bytes(quint64 bytes) {
    return QLocale::c().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeTraditionalFormat);
}

} // namespace

// The type bits sit at 0170000 once the attributes are shifted down by 16 bits, as
// entry_type_problem does.
QString PackageReader::open(const QString& zip_path) {
    QString load_error;
    // The library table is kept in _zip, and every later call goes through it. The archive's
    // closer is given the same table, so it closes the archive through the library that opened it.
    _zip = zip_library(&load_error);
    if (!_zip) {
        return load_error;
    }
    int open_error = 0;
    // libzip receives the path as converted by zip_path_bytes. A failed open leaves _archive
    // empty, and open_error carries libzip's code into the message.
    _archive = ZipArchive(_zip->open(zip_path_bytes(zip_path).constData(), ZIP_RDONLY, &open_error),
                          ZipCloser{_zip});
    if (!_archive) {
        return QStringLiteral("%1 kann nicht gelesen werden (%2): %3")
            .arg(_label, zip_path, open_error_text(*_zip, open_error));
    }
    // Names are read by index so that position i in _names is archive entry i. A negative count
    // from libzip leaves the list empty.
    const zip_int64_t count = _zip->get_num_entries(_archive.get(), 0);
    _names.clear();
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = _zip->get_name(_archive.get(), static_cast<zip_uint64_t>(i), 0);
        // A name libzip cannot give becomes an empty string rather than being dropped, so later
        // entries keep their indices.
        _names << (raw ? QString::fromUtf8(raw) : QString());
    }
    return QString();
}

QString PackageReader::entry_type_problem(qsizetype index) const {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // Unreadable attributes and archives made on non-Unix systems both give an empty result, which
    // means the entry is accepted as a plain file.
    if (_zip->file_get_external_attributes(_archive.get(), static_cast<zip_uint64_t>(index), 0, &system,
                                           &attributes) < 0 ||
        system != ZIP_OPSYS_UNIX) {
        return QString();
    }
    // As an example, attributes 0xA1FF0000 shift to 0xA1FF, which is octal 0120777; masking leaves
    // 0120000, a symbolic link.
    const quint32 type = (attributes >> 16) & UNIX_TYPE_MASK;
    if (type == UNIX_SYMBOLIC_LINK) {
        return QStringLiteral("symbolischer Link");
    }
    // A type of 0 means no type bits were stored, and it is accepted like a regular file or
    // folder.
    if (type != 0 && type != UNIX_REGULAR_FILE && type != UNIX_DIRECTORY) {
        return QStringLiteral("keine gewöhnliche Datei");
    }
    return QString();
}

std::optional<quint64> PackageReader::entry_size(qsizetype index, QString* error) const {
    zip_stat_t stat;
    // A stat that succeeds but has no valid size flag counts as damage too, because callers need
    // the declared size for their limits.
    if (_zip->stat_index(_archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) < 0 ||
        !(stat.valid & ZIP_STAT_SIZE)) {
        *error = damaged(QStringLiteral("%1: %2").arg(_names.at(index),
                                                      QString::fromUtf8(_zip->strerror(_archive.get()))));
        return std::nullopt;
    }
    return static_cast<quint64>(stat.size);
}

QString PackageReader::copy_entry(qsizetype index, quint64 declared_size, QIODevice& out,
                                  const QString& out_path) const {
    const QString& name = _names.at(index);
    zip_file_t* file = _zip->fopen_index(_archive.get(), static_cast<zip_uint64_t>(index), 0);
    if (!file) {
        return damaged(QStringLiteral("%1: %2").arg(name, QString::fromUtf8(_zip->strerror(_archive.get()))));
    }
    // The zip file is closed through the library's fclose on every return path, including errors
    // inside the loop.
    const auto close = std::unique_ptr<zip_file_t, decltype(_zip->fclose)>(file, _zip->fclose);
    quint64 written = 0;
    static constexpr qint64 CHUNK = 1 << 16;
    QByteArray buffer(CHUNK, Qt::Uninitialized);
    while (true) {
        const zip_int64_t got = _zip->fread(file, buffer.data(), CHUNK);
        if (got < 0) {
            return damaged(QStringLiteral("%1: %2").arg(name, QString::fromUtf8(_zip->file_strerror(file))));
        }
        if (got == 0) {
            break;
        }
        written += static_cast<quint64>(got);
        // The archive's declared sizes are what the limits and the free space were checked against.
        if (written > declared_size) {
            return damaged(QStringLiteral("%1 ist größer als im Archiv angegeben.").arg(name));
        }
        // A short write counts as a failure of the output, so it names out_path rather than the
        // archive.
        if (out.write(buffer.constData(), got) != got) {
            return QStringLiteral("%1: %2").arg(out_path, out.errorString());
        }
    }
    // This check can only run after end of data, because a short entry is known only once fread
    // returns 0.
    if (written != declared_size) {
        return damaged(QStringLiteral("%1 ist kleiner als im Archiv angegeben.").arg(name));
    }
    return QString();
}

QString PackageReader::unsafe_entry(qsizetype index, const QString& reason) const {
    return QStringLiteral("%1 enthält einen unzulässigen Eintrag: %2 (%3)")
        .arg(_label, _names.at(index), reason);
}

QString PackageReader::damaged(const QString& detail) const {
    return QStringLiteral("%1 ist beschädigt: %2").arg(_label, detail);
}

QString free_space_problem(const QString& folder, quint64 needed) {
    // The folder may not exist yet; the nearest existing one above it lies on the same disk.
    QString existing = QFileInfo(folder).absoluteFilePath();
    // The walk climbs until it reaches an existing folder. absolutePath of a root is the root
    // itself, which stops the loop; for example, /a/b/c with only /a existing ends at /a.
    while (!QFileInfo(existing).isDir()) {
        const QString parent = QFileInfo(existing).absolutePath();
        if (parent == existing) {
            break;
        }
        existing = parent;
    }
    const QStorageInfo storage(existing);
    // Storage that cannot be queried, or an unknown free size, reports no problem, so the check
    // never blocks on missing information.
    if (!storage.isValid() || storage.bytesAvailable() < 0 || quint64(storage.bytesAvailable()) >= needed) {
        return QString();
    }
    const auto available = static_cast<quint64>(storage.bytesAvailable());
    return QStringLiteral(
               "Nicht genug freier Speicherplatz in %1: benötigt %2 Bytes (%3), frei %4 Bytes (%5).")
        .arg(QDir::toNativeSeparators(folder))
        .arg(needed)
        .arg(readable_bytes(needed))
        .arg(available)
        .arg(readable_bytes(available));
}

} // namespace tarnis
