/*
 * Builds a private copy of a set of scripts from a release zip that matches the package byte for
 * byte, or falls back to an installed scripts folder. extract_script_bundle indexes the archive by
 * normalized entry name and picks the first configured folder that holds every script. It reads
 * all the scripts into memory and closes the archive before any file is written. The bytes go to a
 * hidden temporary folder beside the versioned target, are read back and compared, and only then
 * replace the target by rename. The contents kept in ScriptBundleResult are what
 * verify_script_bundle later compares the files against.
 */
#include "backends/script_bundle.h"

#include "backends/docker_backend_base.h"
#include "backends/zip_archive.h"
#include "config/atomic_file.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace tarnis {

namespace {

// Entry names as the bundle lookup sees them: forward slashes, no leading "." or "/" characters.
QString normalized_entry_name(const QString& name) {
    // Example: ".\scripts\run.ps1" becomes "scripts/run.ps1". Backslashes are turned first, so the
    // loop also strips a leading "\". Every leading dot is stripped too, so ".hidden" becomes
    // "hidden" and "../x" becomes "x".
    QString normalized = name;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    qsizetype start = 0;
    while (start < normalized.size() &&
           (normalized.at(start) == QLatin1Char('.') || normalized.at(start) == QLatin1Char('/'))) {
        ++start;
    }
    return normalized.mid(start);
}

// Reads one whole entry into data in 64 KiB chunks. On a libzip error it fills error from the
// archive or file message and returns false, and data may then hold a partial read.
bool read_entry(const ZipLibrary& zip, zip_t* archive, zip_uint64_t index, QByteArray* data, QString* error) {
    zip_file_t* file = zip.fopen_index(archive, index, 0);
    if (!file) {
        *error = QString::fromUtf8(zip.strerror(archive));
        return false;
    }
    data->clear();
    char buffer[65536];
    while (true) {
        const zip_int64_t got = zip.fread(file, buffer, sizeof(buffer));
        if (got < 0) {
            *error = QString::fromUtf8(zip.file_strerror(file));
            zip.fclose(file);
            return false;
        }
        // fread returning 0 marks the end of the entry.
        if (got == 0) {
            break;
        }
        data->append(buffer, static_cast<qsizetype>(got));
    }
    zip.fclose(file);
    return true;
}

// A read error comes back as an empty array, so callers cannot tell an unreadable file from an
// empty one. This is why folder_holds counts an empty read as a mismatch.
QByteArray read_all_or_empty(const QString& path) {
    QString error;
    const QByteArray data = read_file_bytes(path, &error);
    return error.isEmpty() ? data : QByteArray();
}

// True only when each name exists in folder as a regular file, not a link, and reads back
// non-empty and equal to the bytes at the same index of contents. names and contents must be
// parallel lists.
bool folder_holds(const QString& folder, const QStringList& names, const QList<QByteArray>& contents) {
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString path = join_native_path(folder, names.at(i));
        QFileInfo info(path);
        if (!info.isFile() || info.isSymLink()) {
            return false;
        }
        const QByteArray written = read_all_or_empty(path);
        if (written.isEmpty() || written != contents.at(i)) {
            return false;
        }
    }
    return true;
}

// Also true for a dangling link, which exists() reports as absent, so the clean-up and rename
// steps still see it.
bool path_is_present(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

QString safe_bundle_version(const QString& app_version) {
    QString version = app_version.isEmpty() ? QStringLiteral("unversioned") : app_version;
    // Works on UTF-16 units: "1.2 beta/x" becomes "1.2-beta-x", and each unit of a non-ASCII
    // character becomes its own "-". Inner runs of "-" are kept as they are.
    for (QChar& c : version) {
        const char16_t u = c.unicode();
        const bool kept = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                          u == u'.' || u == u'_' || u == u'-';
        if (!kept) {
            c = QLatin1Char('-');
        }
    }
    qsizetype start = 0;
    qsizetype end = version.size();
    while (start < end && version.at(start) == QLatin1Char('-')) {
        ++start;
    }
    while (end > start && version.at(end - 1) == QLatin1Char('-')) {
        --end;
    }
    // Example: "  " turns into "--", which trims to nothing and yields "unversioned".
    version = version.mid(start, end - start);
    return version.isEmpty() ? QStringLiteral("unversioned") : version;
}

void remove_path_without_following_links(const QString& path) {
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction() || !info.isDir()) {
        // A link or junction to a folder is removed as a link; QFile::remove never follows it.
        if (!QFile::remove(path) && (info.isSymLink() || info.isJunction())) {
            // For a link to a folder that QFile::remove could not delete, rmdir removes the link
            // entry itself.
            QDir().rmdir(path);
        }
        return;
    }
    // Hidden and System entries are listed too, so rmdir below does not meet a folder still
    // holding skipped entries. Each child goes through the same link check before any recursion,
    // and removal failures are not reported.
    QDirIterator entries(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (entries.hasNext()) {
        remove_path_without_following_links(entries.next());
    }
    QDir().rmdir(path);
}

ScriptBundleResult extract_script_bundle(const QString& zip_path, const ScriptBundleSpec& spec,
                                         const QString& runtime_root, const QString& app_version) {
    QString load_error;
    // Returns null with load_error filled when the zip functions are unavailable.
    const ZipLibrary* zip = zip_library(&load_error);
    if (!zip) {
        return ScriptBundleResult::failure(QStringLiteral("%1: %2").arg(zip_path, load_error));
    }
    int open_error = 0;
    // The opened handle is owned by archive; reset() below releases it.
    ZipArchive archive(zip->open(zip_path_bytes(zip_path).constData(), ZIP_RDONLY, &open_error), ZipCloser{zip});
    if (!archive) {
        return ScriptBundleResult::failure(
            QStringLiteral("%1: %2").arg(zip_path, open_error_text(*zip, open_error)));
    }

    QHash<QString, zip_uint64_t> entries;
    // A negative count makes the loop run zero times, which leaves the index empty and ends in
    // not_together_error.
    const zip_int64_t count = zip->get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip->get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (!raw) {
            continue;
        }
        const QString raw_name = QString::fromUtf8(raw);
        const QString name = normalized_entry_name(raw_name);
        // Skips folder entries, which end in a slash, and names that normalize to nothing. When
        // two entries normalize to the same name, insert keeps the later index.
        if (name.isEmpty() || raw_name.endsWith(QLatin1Char('/')) || raw_name.endsWith(QLatin1Char('\\'))) {
            continue;
        }
        entries.insert(name, static_cast<zip_uint64_t>(i));
    }

    QString folder;
    // The first folder in archive_dirs that holds every script name wins. Names are joined with
    // "/" because entry names were normalized to forward slashes. Example: archive_dirs {"a","b"}
    // with only "b/x" and "b/y" present selects "b".
    for (const QString& dir : spec.archive_dirs) {
        bool all = true;
        for (const QString& name : spec.script_names) {
            all = all && entries.contains(dir + QLatin1Char('/') + name);
        }
        if (all) {
            folder = dir;
            break;
        }
    }
    if (folder.isNull()) {
        return ScriptBundleResult::failure(spec.not_together_error);
    }

    // contents keeps the order of script_names; every later step indexes both lists together.
    QList<QByteArray> contents;
    QStringList empty;
    for (const QString& name : spec.script_names) {
        QByteArray data;
        QString error;
        if (!read_entry(*zip, archive.get(), entries.value(folder + QLatin1Char('/') + name), &data, &error)) {
            return ScriptBundleResult::failure(QStringLiteral("%1/%2: %3").arg(folder, name, error));
        }
        // Empty scripts are collected and reported together rather than failing on the first one.
        if (data.isEmpty()) {
            empty << name;
        }
        contents << data;
    }
    // The archive is closed here, before any file on disk is touched.
    archive.reset();
    if (!empty.isEmpty()) {
        return ScriptBundleResult::failure(spec.empty_files_prefix + empty.join(QStringLiteral(", ")) +
                                           QLatin1Char('.'));
    }

    // Example: app_version "2.1 rc" gives the target runtime_root/2.1-rc.
    const QString safe_version = safe_bundle_version(app_version);
    const QString target = join_native_path(runtime_root, safe_version);
    if (!QDir().mkpath(runtime_root)) {
        return ScriptBundleResult::failure(
            QStringLiteral("%1: Ordner konnte nicht angelegt werden.").arg(runtime_root));
    }
    // The temporary folder sits in runtime_root itself, so the final rename stays within one
    // folder. The leading "." and the random suffix keep it apart from versioned targets.
    QTemporaryDir temporary(
        join_native_path(runtime_root, QLatin1Char('.') + safe_version + QStringLiteral("-XXXXXX")));
    if (!temporary.isValid()) {
        return ScriptBundleResult::failure(
            QStringLiteral("%1: %2").arg(runtime_root, temporary.errorString()));
    }
    // Auto-removal is off because on success this folder becomes the target; finish removes
    // whatever is left instead.
    temporary.setAutoRemove(false);
    const QString temporary_path = temporary.path();
    QString previous;

    ScriptBundleResult result;
    // Every exit after this point goes through finish. It deletes the temporary folder if it was
    // not moved, and the moved-aside old target unless it was restored, without following links.
    auto finish = [&](ScriptBundleResult outcome) {
        if (path_is_present(temporary_path)) {
            remove_path_without_following_links(temporary_path);
        }
        if (!previous.isEmpty() && path_is_present(previous)) {
            remove_path_without_following_links(previous);
        }
        return outcome;
    };

    // Each script is written under its plain name, so the archive's folder layout is flattened.
    for (qsizetype i = 0; i < spec.script_names.size(); ++i) {
        // A failed write is caught by the check below.
        write_file_atomically(join_native_path(temporary_path, spec.script_names.at(i)), contents.at(i));
    }
    // Reading the files back proves the writes. A missing, linked, empty or differing file fails
    // here, and the temporary folder is then removed.
    if (!folder_holds(temporary_path, spec.script_names, contents)) {
        return finish(ScriptBundleResult::failure(spec.validation_error));
    }
    const QString script_path = join_native_path(target, spec.script_names.first());
    QStringList files;
    for (const QString& name : spec.script_names) {
        files << join_native_path(target, name);
    }
    const ScriptBundleResult extracted{script_path, QString(), files, contents};
    // A cached target that already holds the same bytes is kept as it is and the fresh copy is
    // discarded. Extra files in that target are not checked.
    if (folder_holds(target, spec.script_names, contents)) {
        return finish(extracted);
    }

    if (path_is_present(target)) {
        // The nanosecond suffix gives the backup folder a name that is unlikely to clash with an
        // earlier backup.
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        previous = join_native_path(runtime_root,
                                    QStringLiteral(".%1-previous-%2").arg(safe_version).arg(nanoseconds));
        // If the old target cannot be moved aside, previous is cleared so finish deletes nothing
        // under that name. The rename below is then tried with the target still in place.
        if (!QDir().rename(target, previous)) {
            previous.clear();
        }
    }
    if (!QDir().rename(temporary_path, target)) {
        // The old folder is moved back only when the target slot is free; previous is then cleared
        // so finish keeps it.
        if (!previous.isEmpty() && path_is_present(previous) && !path_is_present(target) &&
            QDir().rename(previous, target)) {
            previous.clear();
        }
        return finish(ScriptBundleResult::failure(
            QStringLiteral("Das extrahierte Bundle konnte nicht nach %1 verschoben werden.").arg(target)));
    }
    // On success finish deletes the replaced version under previous; the temporary path no longer
    // exists by then.
    return finish(extracted);
}

QString verify_script_bundle(const ScriptBundleResult& bundle) {
    for (qsizetype i = 0; i < bundle.files.size(); ++i) {
        // value(i) gives an empty array past the end of contents, and an unreadable file reads as
        // empty. Either case shows as a change unless the checked bytes were empty too.
        if (read_all_or_empty(bundle.files.at(i)) != bundle.contents.value(i)) {
            return QStringLiteral("Das Skript wurde nach der Prüfung verändert: %1").arg(bundle.files.at(i));
        }
    }
    return QString();
}

ScriptBundleResult resolve_script_bundle(const QString& zip_path, const ScriptBundleSpec& spec,
                                         const QString& runtime_root, const QString& app_version,
                                         const QString& scripts_dir) {
    // A missing package is not a failure on its own; only the installed folder is then tried.
    const bool package_exists = QFileInfo(zip_path).isFile();
    QString extraction_error;
    if (package_exists) {
        ScriptBundleResult extracted = extract_script_bundle(zip_path, spec, runtime_root, app_version);
        if (extracted.ok()) {
            return extracted;
        }
        extraction_error = extracted.error;
    }

    QStringList missing;
    for (const QString& name : spec.script_names) {
        const QFileInfo info(join_native_path(scripts_dir, name));
        // A zero-byte file counts as missing as well.
        if (!info.isFile() || info.size() == 0) {
            missing << name;
        }
    }
    if (missing.isEmpty()) {
        ScriptBundleResult installed{
            join_native_path(scripts_dir, spec.script_names.first()), QString(), {}, {}};
        for (const QString& name : spec.script_names) {
            installed.files << join_native_path(scripts_dir, name);
            // The installed contents are read now, so verify_script_bundle compares against the
            // bytes as they were at resolve time.
            installed.contents << read_all_or_empty(installed.files.constLast());
        }
        return installed;
    }
    // Example: with no package and "b.ps1" missing, the message is the not-found text naming
    // zip_path, then incomplete_installed_prefix, "b.ps1" and ".".
    const QString reason = package_exists
                               ? spec.invalid_embedded_prefix + extraction_error + QLatin1Char(' ')
                               : QStringLiteral("Release.zip wurde nicht gefunden: %1. ").arg(zip_path);
    return ScriptBundleResult::failure(reason + spec.incomplete_installed_prefix +
                                       missing.join(QStringLiteral(", ")) + QLatin1Char('.'));
}

} // namespace tarnis
