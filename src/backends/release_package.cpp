// Reading the release package: choosing its entries, refusing unsafe ones and extracting the rest.
#include "backends/release_package.h"

#include "backends/zip_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStorageInfo>

#include <filesystem>
#include <memory>
#include <system_error>

namespace tarnis {

namespace {

// File type bits of a Unix mode, as ZIP archives made on Unix store them in the upper half of the
// external attributes.
constexpr quint32 UNIX_TYPE_MASK = 0170000;
constexpr quint32 UNIX_REGULAR_FILE = 0100000;
constexpr quint32 UNIX_DIRECTORY = 0040000;
constexpr quint32 UNIX_SYMBOLIC_LINK = 0120000;

std::filesystem::path native_path(const QString& path) {
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

struct ChosenEntry {
    zip_uint64_t index = 0;
    QString name; // as stored, for messages
    QString relative;
    quint64 size = 0;
};

ExtractedPackage failed(const QString& error, bool layout_error = false) {
    ExtractedPackage result;
    result.error = error;
    result.layout_error = layout_error;
    return result;
}

QString unsafe_entry(const QString& name, const QString& reason) {
    return QStringLiteral("Release.zip enthält einen unzulässigen Eintrag: %1 (%2)").arg(name, reason);
}

// The kind of entry the archive says this is: empty for a plain file or folder, else why it is
// refused. Archives made on other systems carry no Unix type and hold plain files.
QString entry_type_problem(const ZipLibrary& zip, zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip.file_get_external_attributes(archive, index, 0, &system, &attributes) < 0 ||
        system != ZIP_OPSYS_UNIX) {
        return QString();
    }
    const quint32 type = (attributes >> 16) & UNIX_TYPE_MASK;
    if (type == UNIX_SYMBOLIC_LINK) {
        return QStringLiteral("symbolischer Link");
    }
    if (type != 0 && type != UNIX_REGULAR_FILE && type != UNIX_DIRECTORY) {
        return QStringLiteral("keine gewöhnliche Datei");
    }
    return QString();
}

// Writes one entry below `target`; the folders are created as needed.
QString write_entry(const ZipLibrary& zip, zip_t* archive, const ChosenEntry& entry, const QString& target) {
    const QString path = QDir(target).filePath(entry.relative);
    std::error_code code;
    std::filesystem::create_directories(native_path(QFileInfo(path).absolutePath()), code);
    if (code) {
        return QStringLiteral("%1: %2").arg(QFileInfo(path).absolutePath(),
                                            QString::fromLocal8Bit(code.message().c_str()));
    }
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return QStringLiteral("%1: %2").arg(path, out.errorString());
    }
    zip_file_t* file = zip.fopen_index(archive, entry.index, 0);
    if (!file) {
        return QStringLiteral("Release.zip ist beschädigt: %1: %2")
            .arg(entry.name, QString::fromUtf8(zip.strerror(archive)));
    }
    const auto close = std::unique_ptr<zip_file_t, decltype(zip.fclose)>(file, zip.fclose);
    quint64 written = 0;
    static constexpr qint64 CHUNK = 1 << 16;
    QByteArray buffer(CHUNK, Qt::Uninitialized);
    while (true) {
        const zip_int64_t got = zip.fread(file, buffer.data(), CHUNK);
        if (got < 0) {
            return QStringLiteral("Release.zip ist beschädigt: %1: %2")
                .arg(entry.name, QString::fromUtf8(zip.file_strerror(file)));
        }
        if (got == 0) {
            break;
        }
        written += static_cast<quint64>(got);
        // The archive's declared sizes are what the limits were checked against.
        if (written > entry.size) {
            return QStringLiteral("Release.zip ist beschädigt: %1 ist größer als im Archiv angegeben.")
                .arg(entry.name);
        }
        if (out.write(buffer.constData(), got) != got) {
            return QStringLiteral("%1: %2").arg(path, out.errorString());
        }
    }
    if (written != entry.size) {
        return QStringLiteral("Release.zip ist beschädigt: %1 ist kleiner als im Archiv angegeben.")
            .arg(entry.name);
    }
    if (!out.flush()) {
        return QStringLiteral("%1: %2").arg(path, out.errorString());
    }
    out.close();
    return out.error() == QFileDevice::NoError ? QString()
                                               : QStringLiteral("%1: %2").arg(path, out.errorString());
}

} // namespace

QString normalize_release_entry_name(const QString& name) {
    QString normalized = name;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (normalized.startsWith(QLatin1String("./"))) {
        normalized.remove(0, 2);
    }
    return normalized;
}

EntryPathVerdict judge_entry_path(const QString& relative, QStringList* components, QString* reason) {
    static const QRegularExpression SEPARATORS(QStringLiteral("[/\\\\]"));
    *components = relative.split(SEPARATORS);
    if (relative.startsWith(QLatin1Char('/')) || relative.startsWith(QLatin1Char('\\'))) {
        *reason = QStringLiteral("absoluter Pfad");
        return EntryPathVerdict::Refuse;
    }
    bool skip = false;
    for (const QString& component : std::as_const(*components)) {
        if (component.contains(QLatin1Char(':'))) {
            *reason = QStringLiteral("Laufwerksangabe oder „:“ im Namen");
            return EntryPathVerdict::Refuse;
        }
        if (component == QLatin1String("..")) {
            *reason = QStringLiteral("führt aus dem Zielordner heraus");
            return EntryPathVerdict::Refuse;
        }
        skip = skip || component.isEmpty() || component == QLatin1String(".");
    }
    return skip ? EntryPathVerdict::Skip : EntryPathVerdict::Safe;
}

ExtractedPackage extract_release_files(const QString& zip_path, const PackageSelectionRule& rule,
                                       const QString& target, const ExtractionLimits& limits) {
    QString load_error;
    const ZipLibrary* zip = zip_library(&load_error);
    if (!zip) {
        return failed(load_error);
    }
    int open_error = 0;
    ZipArchive archive(zip->open(zip_path_bytes(zip_path).constData(), ZIP_RDONLY, &open_error),
                       ZipCloser{zip});
    if (!archive) {
        return failed(QStringLiteral("Release.zip kann nicht gelesen werden (%1): %2")
                          .arg(zip_path, open_error_text(*zip, open_error)));
    }

    const zip_int64_t count = zip->get_num_entries(archive.get(), 0);
    QStringList raw_names;
    QStringList names;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip->get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        const QString raw_name = raw ? QString::fromUtf8(raw) : QString();
        raw_names << raw_name;
        names << (rule.normalize_names ? normalize_release_entry_name(raw_name) : raw_name);
    }

    auto is_file_name = [](const QString& name) {
        return !name.isEmpty() && !name.endsWith(QLatin1Char('/'));
    };
    QString prefix;
    bool matched = false;
    for (const QString& candidate : rule.prefixes) {
        for (const QString& name : std::as_const(names)) {
            if (is_file_name(name) && name.startsWith(candidate) && name.size() > candidate.size()) {
                prefix = candidate;
                matched = true;
                break;
            }
        }
        if (matched) {
            break;
        }
    }
    if (!matched && !rule.flat_marks.isEmpty()) {
        const QSet<QString> present(names.cbegin(), names.cend());
        matched = std::all_of(rule.flat_marks.cbegin(), rule.flat_marks.cend(),
                              [&](const QString& mark) { return present.contains(mark); });
    }
    if (!matched) {
        return failed(rule.layout_error, true);
    }

    // Every chosen entry is checked before the first byte is written.
    QList<ChosenEntry> chosen;
    quint64 total = 0;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString& name = names.at(i);
        if (!name.startsWith(prefix) || !is_file_name(name)) {
            continue;
        }
        const auto index = static_cast<zip_uint64_t>(i);
        QStringList components;
        QString reason;
        const EntryPathVerdict verdict = judge_entry_path(name.mid(prefix.size()), &components, &reason);
        if (verdict == EntryPathVerdict::Refuse) {
            return failed(unsafe_entry(raw_names.at(i), reason));
        }
        if (verdict == EntryPathVerdict::Skip) {
            continue;
        }
        if (const QString problem = entry_type_problem(*zip, archive.get(), index); !problem.isEmpty()) {
            return failed(unsafe_entry(raw_names.at(i), problem));
        }
        zip_stat_t stat;
        if (zip->stat_index(archive.get(), index, 0, &stat) < 0 || !(stat.valid & ZIP_STAT_SIZE)) {
            return failed(QStringLiteral("Release.zip ist beschädigt: %1: %2")
                              .arg(raw_names.at(i), QString::fromUtf8(zip->strerror(archive.get()))));
        }
        total += stat.size;
        if (stat.size > limits.max_total_bytes || total > limits.max_total_bytes) {
            return failed(QStringLiteral(
                              "Release.zip würde entpackt mehr als %1 Bytes belegen und wird nicht entpackt.")
                              .arg(limits.max_total_bytes));
        }
        chosen.append({index, raw_names.at(i), components.join(QLatin1Char('/')), stat.size});
    }

    ExtractedPackage result;
    result.total_bytes = total;
    QSet<QString> seen;
    for (const ChosenEntry& entry : std::as_const(chosen)) {
        if (!seen.contains(entry.relative)) {
            seen.insert(entry.relative);
            result.files << entry.relative;
        }
    }
    if (!target.isEmpty()) {
        const QStorageInfo storage(target);
        if (storage.isValid() && storage.bytesAvailable() >= 0 && quint64(storage.bytesAvailable()) < total) {
            return failed(
                QStringLiteral("Nicht genug freier Speicherplatz in %1: benötigt %2 Bytes, frei %3 Bytes.")
                    .arg(target)
                    .arg(total)
                    .arg(storage.bytesAvailable()));
        }
        for (const ChosenEntry& entry : std::as_const(chosen)) {
            if (const QString error = write_entry(*zip, archive.get(), entry, target); !error.isEmpty()) {
                return failed(error);
            }
        }
    }
    result.ok = true;
    return result;
}

} // namespace tarnis
