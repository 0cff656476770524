// Reading the release package: choosing its entries, refusing unsafe ones and extracting the rest.
#include "backends/release_package.h"

#include "backends/package_reader.h"
#include "config/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <filesystem>
#include <memory>
#include <system_error>

namespace tarnis {

namespace {

// An entry that passed every check. index points into the reader's names, relative is the path
// rejoined with '/', and size is the declared size that the copy is held to.
struct ChosenEntry {
    qsizetype index = 0;
    QString relative;
    quint64 size = 0;
};

// layout_error marks a package whose expected folder is missing, so callers can show
// rule.layout_error without their own prefix.
ExtractedPackage failed(const QString& error, bool layout_error = false) {
    ExtractedPackage result;
    result.error = error;
    result.layout_error = layout_error;
    return result;
}

// Writes one entry below `target`; the folders are created as needed.
QString write_entry(const PackageReader& reader, const ChosenEntry& entry, const QString& target) {
    const QString path = QDir(target).filePath(entry.relative);
    std::error_code code;
    // create_directories makes every missing level of a nested path, and the error_code overload
    // reports failure without throwing.
    std::filesystem::create_directories(native_path(QFileInfo(path).absolutePath()), code);
    if (code) {
        return QStringLiteral("%1: %2").arg(QFileInfo(path).absolutePath(),
                                            QString::fromLocal8Bit(code.message().c_str()));
    }
    QFile out(path);
    // Truncate makes an existing file at the path take exactly the entry's bytes.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return QStringLiteral("%1: %2").arg(path, out.errorString());
    }
    if (const QString error = reader.copy_entry(entry.index, entry.size, out, path); !error.isEmpty()) {
        return error;
    }
    // Flush and close are both checked, so a failure while writing buffered data still reports the
    // path.
    if (!out.flush()) {
        return QStringLiteral("%1: %2").arg(path, out.errorString());
    }
    out.close();
    return out.error() == QFileDevice::NoError ? QString()
                                               : QStringLiteral("%1: %2").arg(path, out.errorString());
}

} // namespace

// For example, .\a\b becomes ./a/b and then a/b. Repeated leading ./ parts, as in ././x, are all
// removed.
QString normalize_release_entry_name(const QString& name) {
    QString normalized = name;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (normalized.startsWith(QLatin1String("./"))) {
        normalized.remove(0, 2);
    }
    return normalized;
}

// Splitting uses both separators even when names were not normalized, so a backslash can never
// hide a .. component.
EntryPathVerdict judge_entry_path(const QString& relative, QStringList* components, QString* reason) {
    static const QRegularExpression SEPARATORS(QStringLiteral("[/\\\\]"));
    *components = relative.split(SEPARATORS);
    if (relative.startsWith(QLatin1Char('/')) || relative.startsWith(QLatin1Char('\\'))) {
        *reason = QStringLiteral("absoluter Pfad");
        return EntryPathVerdict::Refuse;
    }
    bool skip = false;
    for (const QString& component : std::as_const(*components)) {
        // A colon anywhere refuses the entry; this covers drive letters such as C:.
        if (component.contains(QLatin1Char(':'))) {
            *reason = QStringLiteral("Laufwerksangabe oder „:“ im Namen");
            return EntryPathVerdict::Refuse;
        }
        if (component == QLatin1String("..")) {
            *reason = QStringLiteral("führt aus dem Zielordner heraus");
            return EntryPathVerdict::Refuse;
        }
        // An empty or "." component only marks the entry to be skipped, as in a//b. The loop still
        // checks the remaining components, so a/./../b is refused.
        skip = skip || component.isEmpty() || component == QLatin1String(".");
    }
    return skip ? EntryPathVerdict::Skip : EntryPathVerdict::Safe;
}

ExtractedPackage extract_release_files(const QString& zip_path, const PackageSelectionRule& rule,
                                       const QString& target, const ExtractionLimits& limits) {
    PackageReader reader(QStringLiteral("Release.zip"));
    if (const QString error = reader.open(zip_path); !error.isEmpty()) {
        return failed(error);
    }
    const QStringList& raw_names = reader.names();
    QStringList names;
    for (const QString& raw_name : raw_names) {
        names << (rule.normalize_names ? normalize_release_entry_name(raw_name) : raw_name);
    }

    // Names ending in '/' are folder entries and never count as files.
    auto is_file_name = [](const QString& name) {
        return !name.isEmpty() && !name.endsWith(QLatin1Char('/'));
    };
    QString prefix;
    bool matched = false;
    for (const QString& candidate : rule.prefixes) {
        for (const QString& name : std::as_const(names)) {
            // The name must be longer than the prefix so that a file lies beneath it; the folder
            // entry alone does not match.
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
    // When no prefix matches, a flat package is accepted if every mark name is present. The prefix
    // stays empty, so every file name is chosen.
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
        const QString relative = name.mid(prefix.size());
        const Qt::CaseSensitivity name_case = rule.case_insensitive_names ? Qt::CaseInsensitive : Qt::CaseSensitive;
        // Excluded folders are compared before the path is judged, with the case rule of the
        // target file system.
        if (std::any_of(rule.excluded_folders.cbegin(), rule.excluded_folders.cend(),
                        [&](const QString& folder) { return relative.startsWith(folder, name_case); })) {
            continue;
        }
        QStringList components;
        QString reason;
        const EntryPathVerdict verdict = judge_entry_path(relative, &components, &reason);
        if (verdict == EntryPathVerdict::Refuse) {
            return failed(reader.unsafe_entry(i, reason));
        }
        if (verdict == EntryPathVerdict::Skip) {
            continue;
        }
        if (const QString problem = reader.entry_type_problem(i); !problem.isEmpty()) {
            return failed(reader.unsafe_entry(i, problem));
        }
        QString error;
        const std::optional<quint64> size = reader.entry_size(i, &error);
        if (!size) {
            return failed(error);
        }
        total += *size;
        // The sum is checked at each entry; for example, with a limit of 100, sizes 60 and 50 are
        // refused at the second entry, whose total is 110.
        if (*size > limits.max_total_bytes || total > limits.max_total_bytes) {
            return failed(QStringLiteral(
                              "Release.zip würde entpackt mehr als %1 Bytes belegen und wird nicht entpackt.")
                              .arg(limits.max_total_bytes));
        }
        // Joining the components turns any backslashes into '/' and keeps the empty and "." parts
        // out.
        chosen.append({i, components.join(QLatin1Char('/')), *size});
    }

    ExtractedPackage result;
    result.total_bytes = total;
    QSet<QString> seen;
    // Two names that differ only in case are one file on a Windows host, and which of them wins
    // would depend on the order of extraction: such a package is refused on every system.
    QHash<QString, QString> folded;
    for (const ChosenEntry& entry : std::as_const(chosen)) {
        const QString key = entry.relative.toCaseFolded();
        if (const auto other = folded.constFind(key); other != folded.cend() && *other != entry.relative) {
            return failed(QStringLiteral("Release.zip enthält %1 und %2, die sich nur in der Groß-/Kleinschreibung "
                                         "unterscheiden, und wird nicht entpackt.")
                              .arg(*other, entry.relative));
        }
        folded.insert(key, entry.relative);
        // An exact duplicate is listed only once in files, but every chosen entry is still
        // written, so the later copy overwrites the earlier one.
        if (!seen.contains(entry.relative)) {
            seen.insert(entry.relative);
            result.files << entry.relative;
        }
    }
    // An empty target only checks and lists the entries. Free space is compared with the sum of
    // every chosen entry's declared size.
    if (!target.isEmpty()) {
        if (const QString problem = free_space_problem(target, total); !problem.isEmpty()) {
            return failed(problem);
        }
        // Writing stops at the first error, and files already written stay in place.
        for (const ChosenEntry& entry : std::as_const(chosen)) {
            if (const QString error = write_entry(reader, entry, target); !error.isEmpty()) {
                return failed(error);
            }
        }
    }
    result.ok = true;
    return result;
}

} // namespace tarnis
