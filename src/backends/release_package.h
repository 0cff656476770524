#pragma once

#include <QString>
#include <QStringList>

namespace tarnis {

// Entry names as staging reads them: every backslash becomes "/", and a leading "./" is removed as
// often as it occurs.
QString normalize_release_entry_name(const QString& name);

// What may become of an entry's path below the folder it is written to.
enum class EntryPathVerdict {
    Safe,
    // An empty or "." component: the entry is left out, as packers write such names by mistake.
    Skip,
    // Absolute, a drive letter or a ":" in a component, or a ".." component: the package is refused.
    Refuse,
};

// Judges a path below the target folder; components are split on both "/" and "\", so that a
// name cannot climb out on a system that reads either as a separator. `components` receives them
// and `reason` why a path is refused.
EntryPathVerdict judge_entry_path(const QString& relative, QStringList* components, QString* reason);

// Which entries of a package one operation lays out.
struct PackageSelectionRule {
    // Staging normalises names (normalize_release_entry_name); the script refresh takes them as stored.
    bool normalize_names = true;
    // Folder prefixes with a trailing "/", looked for in this order: the first under which the
    // package holds a file is used, all other entries are ignored.
    QStringList prefixes;
    // When no prefix matches and the package holds all these files at its root, the whole package
    // is laid out (flat form); empty: no flat form.
    QStringList flat_marks;
    // The failure's text when neither a prefix nor the flat form matches.
    QString layout_error;
    // Folders below the prefix ("docker/") whose files are left out.
    QStringList excluded_folders;
    // The target folder's file system ignores case (NTFS on Windows): "Docker/.env" is then the
    // excluded "docker/" folder's file too.
    bool case_insensitive_names = false;
};

// Caps that stop a package which would expand far beyond what a release needs (a damaged or
// crafted archive) before it fills the disk.
struct ExtractionLimits {
    quint64 max_total_bytes = quint64(64) << 30;
};

struct ExtractedPackage {
    bool ok = false;
    QString error;
    // The package matched no layout of the rule.
    bool layout_error = false;
    // The paths below the target folder, "/"-separated, once each, in archive order.
    QStringList files;
    quint64 total_bytes = 0;
};

// Opens the package with libzip, chooses its entries by `rule` and checks every chosen one before
// anything is written: an unsafe name, a link or other entry that is not a plain file, or a
// total size past `limits` refuses the whole package. With a `target` folder the files are then
// written below it; an entry that turns out larger than the archive says, or whose data is
// damaged, stops the extraction with an error. Without a target only the checks run.
ExtractedPackage extract_release_files(const QString& zip_path, const PackageSelectionRule& rule,
                                       const QString& target, const ExtractionLimits& limits = {});

} // namespace tarnis
