#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace tarnis {

// A set of scripts that must run side by side, shipped in the release package and started from a
// private copy that matches the package byte for byte. The texts are those of the calling area.
struct ScriptBundleSpec {
    QStringList script_names; // the first is the script that is started
    QStringList archive_dirs; // folders of the package searched for the bundle, in this order
    QString not_together_error;
    QString empty_files_prefix; // followed by the empty names joined by ", " and "."
    QString validation_error;
    QString invalid_embedded_prefix;     // followed by the extraction error and a blank
    QString incomplete_installed_prefix; // followed by the missing names joined by ", " and "."
};

struct ScriptBundleResult {
    QString script_path; // the bundle's first script; empty on failure
    QString error;
    // Every file of the bundle and the bytes it was checked to hold.
    QStringList files;
    QList<QByteArray> contents;

    bool ok() const { return error.isEmpty() && !script_path.isEmpty(); }
    static ScriptBundleResult failure(const QString& error) { return {QString(), error, {}, {}}; }
};

// Empty when each file of a resolved bundle still holds the bytes it was checked to hold; otherwise
// a message naming the first file that changed. Run right before the bundle is started elevated.
QString verify_script_bundle(const ScriptBundleResult& bundle);

// The manager version as a folder name: every character other than an ASCII letter, a digit, ".",
// "_" and "-" becomes "-", hyphens are trimmed from both ends, "unversioned" when nothing is left.
QString safe_bundle_version(const QString& app_version);

// Extracts the bundle from the package into `runtime_root`/<safe version>. The files are written
// into a fresh temporary folder and checked first; a cached folder with the same bytes is used as
// it is, a different one is replaced whole, and a failed replacement puts the old one back.
ScriptBundleResult extract_script_bundle(const QString& zip_path, const ScriptBundleSpec& spec,
                                         const QString& runtime_root, const QString& app_version);

// The bundle from the package when it exists and extracts, otherwise from `scripts_dir` when all
// its files are there and not empty; otherwise a failure naming both reasons.
ScriptBundleResult resolve_script_bundle(const QString& zip_path, const ScriptBundleSpec& spec,
                                         const QString& runtime_root, const QString& app_version,
                                         const QString& scripts_dir);

// Removes a file or link, or a folder with its contents; links (and junctions) are removed
// themselves and never followed. Failures are ignored.
void remove_path_without_following_links(const QString& path);

} // namespace tarnis
