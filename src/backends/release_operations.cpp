// The backends' operations that bring the release package onto the host: the script refresh and
// the staging of the deploy files.
#include "backends/docker_backend_base.h"
#include "backends/release_staging.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

namespace tarnis {

namespace {

// The prefixes are tried in this order, and the first one with a file beneath it wins, so the
// nested Release/ layout is preferred.
const QStringList SCRIPT_PREFIXES = {QStringLiteral("Release/Tarnis-Deploy/scripts/"),
                                     QStringLiteral("Tarnis-Deploy/scripts/")};
const QString SCRIPTS_FAILED = QStringLiteral("Deploy-Skripte konnten nicht aktualisiert werden: %1");

} // namespace

CommandResult DockerBackendBase::refresh_deploy_scripts_from_release_zip(const QString& release_zip_path) {
    const QString zip_path =
        release_zip_path.isEmpty() ? resolve_release_zip_path(config()) : release_zip_path;
    if (zip_path.isEmpty() || !QFileInfo(zip_path).isFile()) {
        return CommandResult::success();
    }
    if (const QString error = _secure_installation_root(); !error.isEmpty()) {
        return CommandResult::failure(SCRIPTS_FAILED.arg(error));
    }
    const QString scripts_dir = config().scripts_dir;
    if (!QDir().mkpath(scripts_dir)) {
        return CommandResult::failure(
            SCRIPTS_FAILED.arg(QStringLiteral("%1: Ordner konnte nicht angelegt werden.").arg(scripts_dir)));
    }
    // Entries are extracted into a temporary folder first and laid out into scripts_dir only after
    // the whole extraction succeeds. The folder is removed when temporary goes out of scope.
    QTemporaryDir temporary(QDir::temp().filePath(QStringLiteral("TarnisScripts_XXXXXX")));
    if (!temporary.isValid()) {
        return CommandResult::failure(
            SCRIPTS_FAILED.arg(QStringLiteral("%1: %2").arg(QDir::tempPath(), temporary.errorString())));
    }
    PackageSelectionRule rule;
    // The refresh matches the names as they are stored; only the staging reads backslashes.
    rule.normalize_names = false;
    rule.prefixes = SCRIPT_PREFIXES;
    // The missing-folder message uses the path separator of the host the scripts are deployed to.
    rule.layout_error = _deploys_shell_scripts()
                            ? QStringLiteral("Release.zip enthält keinen Tarnis-Deploy/scripts Ordner.")
                            : QStringLiteral("Release.zip enthält keinen Tarnis-Deploy\\scripts Ordner.");
    const ExtractedPackage extracted = extract_release_files(zip_path, rule, temporary.path());
    if (!extracted.ok) {
        // A missing layout is reported with its own message, without the SCRIPTS_FAILED prefix.
        return CommandResult::failure(extracted.layout_error ? extracted.error
                                                             : SCRIPTS_FAILED.arg(extracted.error));
    }
    LayoutOptions options;
    options.make_scripts_executable = _deploys_shell_scripts();
    const LayoutResult laid_out = lay_out_files(temporary.path(), extracted.files, scripts_dir, options);
    if (!laid_out.ok) {
        return CommandResult::failure(SCRIPTS_FAILED.arg(laid_out.error));
    }
    return CommandResult::success(
        QStringLiteral("Deploy-Skripte aus Release.zip aktualisiert: %1").arg(extracted.files.size()));
}

CommandResult DockerBackendBase::stage_deploy_files_from_release_zip(const QString& release_zip_path,
                                                                     const OutputCallback& output_callback) {
    // Staging from the release package excludes no folders.
    return _stage_release_package(release_zip_path, output_callback, {});
}

CommandResult DockerBackendBase::_stage_release_package(const QString& release_zip_path,
                                                        const OutputCallback& output_callback,
                                                        const QStringList& excluded_folders) {
    if (const QString error = _secure_installation_root(); !error.isEmpty()) {
        return CommandResult::failure(error);
    }
    StagingRequest request;
    request.zip_path = release_zip_path;
    request.deploy_dir = config().deploy_dir;
    // The update script's name follows the script flavour that the backend deploys.
    request.update_script =
        _deploys_shell_scripts() ? QStringLiteral("scripts/update.sh") : QStringLiteral("scripts/update.ps1");
    request.make_scripts_executable = _deploys_shell_scripts();
    request.output_callback = output_callback;
    request.excluded_folders = excluded_folders;
    // The backend that deploys PowerShell scripts deploys onto a Windows (NTFS) folder.
    request.case_insensitive_names = !_deploys_shell_scripts();
    const StagingOutcome outcome = stage_release_package(request);
    // Only a refusal for lack of permission is retried with root rights. If that route gives no
    // result, the first outcome is reported through staging_result.
    if (!outcome.ok && outcome.permission_denied) {
        if (std::optional<CommandResult> elevated =
                _stage_with_root_rights(release_zip_path, output_callback, excluded_folders)) {
            return *elevated;
        }
    }
    return staging_result(outcome, release_zip_path);
}

} // namespace tarnis
