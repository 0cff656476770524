// Offline packages: image archives and offline prerequisites copied from user-chosen ZIP files
// (and ZIP files nested in them) into the deploy folder.
#include "backends/offline_packages.h"

#include "backends/package_reader.h"
#include "config/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

namespace tarnis {

namespace {

// Example: "Tarnis-Deploy/docker/images/a.tar" matches the third entry and loses "Tarnis-Deploy/",
// giving "docker/images/a.tar".
struct OfflinePrefix {
    QString prefix;
    QString dropped; // what of the prefix the target loses
};

// Built once and checked in this order. The first prefix that matches decides.
const QList<OfflinePrefix>& OFFLINE_PREFIXES() {
    static const QList<OfflinePrefix> prefixes = {
        {QStringLiteral("docker/images/"), QString()},
        {QStringLiteral("docker/offline-prerequisites/"), QString()},
        {QStringLiteral("Tarnis-Deploy/docker/images/"), QStringLiteral("Tarnis-Deploy/")},
        {QStringLiteral("Tarnis-Deploy/docker/offline-prerequisites/"), QStringLiteral("Tarnis-Deploy/")},
        {QStringLiteral("Release/Tarnis-Deploy/docker/images/"), QStringLiteral("Release/Tarnis-Deploy/")},
        {QStringLiteral("Release/Tarnis-Deploy/docker/offline-prerequisites/"),
         QStringLiteral("Release/Tarnis-Deploy/")},
    };
    return prefixes;
}

// Case-insensitive, so "IMAGES.ZIP" counts as a package.
bool is_zip_name(const QString& name) {
    return name.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive);
}

// packages counts each successfully read package, chosen or nested; copied counts the files
// written into the deploy folder.
struct Counts {
    int packages = 0;
    int copied = 0;
};

// Keeps the deploy folder, callback and limits for one staging run. read calls read_nested for
// each nested ZIP, and read_nested calls read again one level deeper, sharing the caller's Counts.
class OfflineStager {
public:
    OfflineStager(QString deploy_dir, OutputCallback output_callback, ExtractionLimits limits)
        : _deploy_dir(std::move(deploy_dir)), _output_callback(std::move(output_callback)), _limits(limits) {}

    // Reads one package; `label` names it in messages (the chosen path, or for a nested package the
    // outer package's label and the entry name, as its temporary copy means nothing to the user).
    QString read(const QString& path, const QString& label, const QString& shown_name, int depth,
                 Counts* counts) {
        // Chosen files start at depth 0, so with a maximum of 2 a package nested two levels down
        // is read and one at depth 3 is refused.
        if (depth > MAX_OFFLINE_PACKAGE_DEPTH) {
            return QStringLiteral("Offline-Paket ist zu tief verschachtelt: %1").arg(label);
        }
        if (!QFileInfo(path).isFile()) {
            return QStringLiteral("Offline-Paket nicht gefunden: %1").arg(label);
        }
        // Checked against the shown name, because a nested package's temporary path is not the
        // entry's name.
        if (!is_zip_name(shown_name)) {
            return QStringLiteral("Offline-Paket ist keine ZIP-Datei: %1").arg(label);
        }
        emit_line(QStringLiteral("Offline-Paket wird gelesen: ") + shown_name);

        PackageReader reader(label);
        if (const QString error = reader.open(path); !error.isEmpty()) {
            return error;
        }
        // Every entry is judged before the first byte of this package is written.
        struct Planned {
            qsizetype index;
            QString target; // empty: a nested package
            quint64 size;
        };
        QList<Planned> planned;
        quint64 total = 0;
        // First pass: plan and check every entry. Directories, and entries that are neither under
        // an offline prefix nor ZIP files, are ignored.
        for (qsizetype i = 0; i < reader.names().size(); ++i) {
            const QString name = normalize_release_entry_name(reader.names().at(i));
            if (name.isEmpty() || name.endsWith(QLatin1Char('/'))) {
                continue;
            }
            const QString target = offline_package_target(name);
            if (target.isEmpty() && !is_zip_name(name)) {
                continue;
            }
            // Only entries that will be written get their path judged; a nested ZIP is never
            // written under its own name.
            if (!target.isEmpty()) {
                QStringList components;
                QString reason;
                const EntryPathVerdict verdict = judge_entry_path(target, &components, &reason);
                if (verdict == EntryPathVerdict::Refuse) {
                    return reader.unsafe_entry(i, reason);
                }
                if (verdict == EntryPathVerdict::Skip) {
                    continue;
                }
            }
            // A link or other unsupported entry type refuses the whole package, not just that
            // entry.
            if (const QString problem = reader.entry_type_problem(i); !problem.isEmpty()) {
                return reader.unsafe_entry(i, problem);
            }
            QString error;
            const std::optional<quint64> size = reader.entry_size(i, &error);
            if (!size) {
                return error;
            }
            // Only directly copied files add to the total. A nested ZIP is checked alone against
            // the limit, and its own contents are counted when it is read. Example: with a 10 GB
            // limit, two 4 GB images total 8 GB, and a 3 GB nested ZIP passes on its own.
            if (!target.isEmpty()) {
                total += *size;
            }
            if (*size > _limits.max_total_bytes || total > _limits.max_total_bytes) {
                return QStringLiteral("%1 würde entpackt mehr als %2 Bytes belegen und wird nicht entpackt.")
                    .arg(label)
                    .arg(_limits.max_total_bytes);
            }
            planned.append({i, target, *size});
        }
        // The deploy folder must have room for the planned files before anything is written.
        if (const QString problem = free_space_problem(_deploy_dir, total); !problem.isEmpty()) {
            return problem;
        }

        Counts own;
        // Second pass in archive order; a nested package is read at its place among the files.
        for (const Planned& entry : std::as_const(planned)) {
            if (!entry.target.isEmpty()) {
                if (const QString error = copy_file(reader, entry.index, entry.size, entry.target);
                    !error.isEmpty()) {
                    return error;
                }
                ++own.copied;
                continue;
            }
            Counts nested;
            if (const QString error = read_nested(reader, entry.index, entry.size, depth, &nested);
                !error.isEmpty()) {
                return error;
            }
            own.copied += nested.copied;
            own.packages += nested.packages;
        }
        // The count includes the files of nested packages, so a package that holds only nested
        // ones still succeeds when those copied something.
        if (own.copied == 0) {
            return QStringLiteral("Offline-Paket enthält keine unterstützten Dateien (docker/images, "
                                  "docker/offline-prerequisites oder verschachtelte Offline-ZIPs): %1")
                .arg(label);
        }
        // The shared counts change only on success: one for this package plus the nested ones.
        counts->copied += own.copied;
        counts->packages += 1 + own.packages;
        return QString();
    }

private:
    void emit_line(const QString& line) const {
        if (_output_callback) {
            _output_callback(line);
        }
    }

    // The entry is streamed into a prepared file beside its target, creating folders and replacing
    // a link at the target, and is then committed into place.
    QString copy_file(const PackageReader& reader, qsizetype index, quint64 size, const QString& relative) {
        const QString path = QDir(_deploy_dir).filePath(relative);
        AtomicWriteOptions options;
        options.create_folder = true;
        options.replace_link = true;
        PreparedFile prepared;
        const QString error = prepare_file_replacement(
            path, [&](QFile& out) { return reader.copy_entry(index, size, out, path); }, options, &prepared);
        if (!error.isEmpty()) {
            return error;
        }
        return commit_prepared_file(prepared);
    }

    QString read_nested(const PackageReader& reader, qsizetype index, quint64 size, int depth,
                        Counts* counts) {
        // Example: entry "inner/x.zip" of "D:/pkg.zip" is labelled "D:/pkg.zip/inner/x.zip" in
        // messages.
        const QString entry_name = normalize_release_entry_name(reader.names().at(index));
        const QString label = reader.label() + QLatin1Char('/') + entry_name;
        // The nesting limit is checked before anything is copied out.
        if (depth + 1 > MAX_OFFLINE_PACKAGE_DEPTH) {
            return QStringLiteral("Offline-Paket ist zu tief verschachtelt: %1").arg(label);
        }
        // The temporary folder must hold the nested ZIP before it is copied out.
        if (const QString problem = free_space_problem(QDir::tempPath(), size); !problem.isEmpty()) {
            return problem;
        }
        // The XXXXXX part is replaced by a unique name; the file is deleted when copy is
        // destroyed.
        QTemporaryFile copy(QDir::temp().filePath(QStringLiteral("TarnisOfflinePackage_XXXXXX.zip")));
        if (!copy.open()) {
            return QStringLiteral("%1: %2").arg(copy.fileTemplate(), copy.errorString());
        }
        if (const QString error = reader.copy_entry(index, size, copy, copy.fileName()); !error.isEmpty()) {
            return error;
        }
        // Flushed so that a write failure shows here rather than as a broken package; closed
        // before being read again by name.
        if (!copy.flush()) {
            return QStringLiteral("%1: %2").arg(copy.fileName(), copy.errorString());
        }
        copy.close();
        // The copy is removed when `copy` goes; a failure to remove it is not an error.
        return read(copy.fileName(), label, QFileInfo(entry_name).fileName(), depth + 1, counts);
    }

    QString _deploy_dir;
    OutputCallback _output_callback;
    ExtractionLimits _limits;
};

} // namespace

// Example: "Release/Tarnis-Deploy/docker/images/app.tar" gives "docker/images/app.tar". A bare
// "docker/images/" gives an empty text, because the name must be longer than the prefix.
QString offline_package_target(const QString& entry_name) {
    const QString name = normalize_release_entry_name(entry_name);
    for (const OfflinePrefix& prefix : OFFLINE_PREFIXES()) {
        if (name.startsWith(prefix.prefix) && name.size() > prefix.prefix.size()) {
            return name.mid(prefix.dropped.size());
        }
    }
    return QString();
}

CommandResult stage_offline_packages(const QStringList& package_paths, const QString& deploy_dir,
                                     const OutputCallback& output_callback, const ExtractionLimits& limits) {
    const QString failed = QStringLiteral("Offline-Pakete konnten nicht vorbereitet werden: %1");
    // An exception anywhere in the staging is caught below and reported with this same sentence.
    try {
        if (!QDir().mkpath(deploy_dir)) {
            return CommandResult::failure(
                failed.arg(QStringLiteral("%1: Ordner konnte nicht angelegt werden.").arg(deploy_dir)));
        }
        OfflineStager stager(deploy_dir, output_callback, limits);
        Counts counts;
        // Each chosen file is read at depth 0 and labelled by its own path. The first error stops
        // the run; files from packages already read stay in place.
        for (const QString& path : package_paths) {
            if (const QString error = stager.read(path, path, QFileInfo(path).fileName(), 0, &counts);
                !error.isEmpty()) {
                return CommandResult::failure(failed.arg(error));
            }
        }
        // Example: one chosen package holding one nested package, with three files in all, gives
        // "Offline-Pakete vorbereitet: 2 Paket(e), 3 Datei(en)".
        return CommandResult::success(QStringLiteral("%1: %2 Paket(e), %3 Datei(en)")
                                          .arg(OFFLINE_PACKAGES_STAGED)
                                          .arg(counts.packages)
                                          .arg(counts.copied));
    } catch (const std::exception& e) {
        return CommandResult::failure(failed.arg(QString::fromUtf8(e.what())));
    }
}

} // namespace tarnis
