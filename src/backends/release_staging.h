#pragma once

#include "backends/command_result.h"
#include "backends/release_package.h"

#include <QString>
#include <QStringList>

namespace tarnis {

inline const QString RELEASE_ZIP_NOT_FOUND = QStringLiteral("Release.zip nicht gefunden: %1");
inline const QString STAGING_LAYOUT_ERROR =
    QStringLiteral("Release.zip enthält keinen Tarnis-Deploy Ordner oder keine Tarnis-Deploy Dateien.");
inline const QString STAGING_FAILED = QStringLiteral("Deploy-Dateien konnten nicht aktualisiert werden: %1");
inline const QString STAGING_DONE = QStringLiteral("Deploy-Dateien aktualisiert: %1");
// Where the deploy files lie in a release package, in the order they are looked for.
inline const QStringList RELEASE_DEPLOY_PREFIXES = {QStringLiteral("Release/Tarnis-Deploy/"),
                                                    QStringLiteral("Tarnis-Deploy/")};
// The environment files of a deployment, below its folder.
inline const QString ROOT_ENV_FILE = QStringLiteral("docker/root.env");
inline const QString COMPOSE_ENV_FILE = QStringLiteral("docker/.env");

// What becomes of the host's "docker/root.env" and "docker/.env" when files are laid out.
enum class HostEnvPolicy {
    // The package's files replace them (no environment files in the folder concerned).
    Replace,
    // root.env stays byte for byte; .env keeps the operator's lines and takes the release-managed
    // values of the package's .env.
    KeepAndMerge,
    // Both stay byte for byte.
    KeepExact,
};

struct LayoutOptions {
    HostEnvPolicy env_policy = HostEnvPolicy::Replace;
    // Shell scripts get rwxr-xr-x added: the laid-out ones and every "*.sh" in "scripts".
    bool make_scripts_executable = false;
    // Receives one line per file added, replaced, left unchanged or kept.
    OutputCallback output_callback;
    // The target's file system ignores case (NTFS on Windows): "Docker/Root.env" is the host's
    // "docker/root.env" and is protected like it.
    bool case_insensitive_names = false;
};

struct LayoutResult {
    bool ok = false;
    QString error;
    // The failure came from missing rights to write the target (the Linux backend then retries
    // with root rights).
    bool permission_denied = false;
    int added = 0;
    int replaced = 0;
    int unchanged = 0;
    int kept = 0;
};

// Lays the files `files` (paths below `source_root`) out below `target_root`, whose other files
// stay. Every new content is first written and synced beside its target; only when all are written
// are they renamed into place, so a full disk or a write error leaves the target as it was, and a
// failure while renaming leaves each file whole, old or new. Nothing is written through a link
// inside the target: a link in a folder's place stops the work, a link in a file's place is
// replaced by the file.
LayoutResult lay_out_files(const QString& source_root, const QStringList& files, const QString& target_root,
                           const LayoutOptions& options);

struct StagingRequest {
    QString zip_path;
    QString deploy_dir;
    // The backend's update script, one of the marks of the flat package form.
    QString update_script;
    bool make_scripts_executable = false;
    // Sends "Deploy-Dateien werden nach {deploy_dir} aktualisiert ..." before the copy.
    bool progress_line = true;
    OutputCallback output_callback;
    ExtractionLimits limits;
    // Folders of the package ("docker/") that are not laid out: an update that leaves the
    // components alone must not bring their files into the deploy folder either.
    QStringList excluded_folders;
    // The deploy folder's file system ignores case (NTFS on Windows).
    bool case_insensitive_names = false;
};

struct StagingOutcome {
    bool ok = false;
    // The failure's text without the message around it.
    QString error;
    bool missing_package = false;
    bool layout_error = false;
    bool permission_denied = false;
    int copied = 0;
};

// Stages the deploy files of a release package into a deploy folder: the package is extracted and
// checked in a fresh private "TarnisRelease_" folder first, so that a damaged or refused package
// leaves the deploy folder untouched; then its files are laid out with the host's environment
// files kept (KeepAndMerge).
StagingOutcome stage_release_package(const StagingRequest& request);

// The result the staging operation gives for an outcome.
CommandResult staging_result(const StagingOutcome& outcome, const QString& zip_path);

} // namespace tarnis
