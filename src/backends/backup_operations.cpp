// Backup and restore: the manager decides the scripts' arguments; the backup's format, its
// temporary folder and the retention are the scripts' own work.

#include "backends/backup_operations.h"

#include "backends/interrupted_runs.h"
#include "backends/linux_docker_compose.h"
#include "backends/persisted_command_log.h"
#include "backends/wsl_docker_compose.h"

namespace tarnis {

// Both forms carry the same three pairs in the same order. Root /srv/b, container mongo and 14
// days give on Linux --backup-root /srv/b --mongo-container-name mongo --retention-days 14, then
// --mongo-image and --compress as they apply. An empty root or container name is still passed, as
// an empty value.
QStringList backup_script_arguments(const AppConfig& config, bool compress, bool windows) {
    QStringList args = windows ? QStringList{QStringLiteral("-BackupRoot"),
                                             config.backup_root,
                                             QStringLiteral("-MongoContainerName"),
                                             config.mongo_container_name,
                                             QStringLiteral("-RetentionDays"),
                                             QString::number(config.backup_retention_days)}
                               : QStringList{QStringLiteral("--backup-root"),
                                             config.backup_root,
                                             QStringLiteral("--mongo-container-name"),
                                             config.mongo_container_name,
                                             QStringLiteral("--retention-days"),
                                             QString::number(config.backup_retention_days)};
    if (!config.mongo_image.isEmpty()) {
        args << (windows ? QStringLiteral("-MongoImage") : QStringLiteral("--mongo-image"))
             << config.mongo_image;
    }
    if (compress) {
        args << (windows ? QStringLiteral("-Compress") : QStringLiteral("--compress"));
    }
    return args;
}

QStringList restore_script_arguments(const AppConfig& config, const QString& backup_path, bool restore_config,
                                     bool windows, const QString& log_path) {
    // Unlike the backup, the restore passes an image in every case: an empty setting falls back to
    // DEFAULT_RESTORE_MONGO_IMAGE.
    const QString image = config.mongo_image.isEmpty() ? DEFAULT_RESTORE_MONGO_IMAGE : config.mongo_image;
    QStringList args =
        windows ? QStringList{QStringLiteral("-BackupPath"),         backup_path,
                              QStringLiteral("-MongoContainerName"), config.mongo_container_name,
                              QStringLiteral("-MongoImage"),         image}
                : QStringList{QStringLiteral("--backup-path"),          backup_path,
                              QStringLiteral("--mongo-container-name"), config.mongo_container_name,
                              QStringLiteral("--mongo-image"),          image};
    if (restore_config) {
        args << (windows ? QStringLiteral("-RestoreConfig") : QStringLiteral("--restore-config"));
    }
    // The log path is a Windows parameter only; on Linux it is dropped even when one is given.
    if (windows && !log_path.isEmpty()) {
        args << QStringLiteral("-LogPath") << log_path;
    }
    return args;
}

namespace {

// A restore runs the package's restore script, not one an older installation left behind: the
// scripts are refreshed first, and only a failed refresh (not a missing package) stops it.
CommandResult restore_with_refreshed_scripts(DockerBackend& backend, const QStringList& args,
                                             const QString& log_path, const OutputCallback& output_callback) {
    const CommandResult refresh = backend.refresh_deploy_scripts_from_release_zip();
    // A failed refresh is returned as it is, so its error text and code reach the caller and no
    // restore starts.
    if (!refresh.ok) {
        return refresh;
    }
    // What the refresh printed reaches the callback as one block before the restore's own lines,
    // and only when it is not blank.
    if (!refresh.stdout_text.trimmed().isEmpty() && output_callback) {
        output_callback(refresh.stdout_text);
    }
    CommandResult restored = backend.run_script(QStringLiteral("restore.ps1"), args, 0, output_callback);
    restored = with_persisted_command_log(restored, log_path);
    // Success, error text and code are the restore's alone; the standard output joins the
    // refresh's and the restore's text with a line feed, leaving out an empty part.
    return {restored.ok, join_non_empty({refresh.stdout_text, restored.stdout_text}, QStringLiteral("\n")),
            restored.stderr_text, restored.returncode};
}

} // namespace

// The Linux backend passes the shell-style options, though the script name is the same one the WSL
// backend runs.
CommandResult LinuxDockerCompose::backup(bool compress, const OutputCallback& output_callback) {
    return run_script(QStringLiteral("backup.ps1"), backup_script_arguments(config(), compress, false), 0,
                      output_callback);
}

CommandResult LinuxDockerCompose::restore_backup(const QString& backup_path, bool restore_config,
                                                 const OutputCallback& output_callback) {
    // No log path on Linux: an empty path goes both to the arguments and to the persisted command
    // log.
    return restore_with_refreshed_scripts(
        *this, restore_script_arguments(config(), backup_path, restore_config, false), QString(),
        output_callback);
}

CommandResult LinuxDockerCompose::recover_interrupted_run(const QString& kind, const OutputCallback& output_callback) {
    // The kind picks the recovery script; only the platform flag differs from the WSL call.
    return run_script(recovery_script_name(kind), recovery_script_arguments(false), 0, output_callback);
}

CommandResult WslDockerCompose::recover_interrupted_run(const QString& kind, const OutputCallback& output_callback) {
    return run_script(recovery_script_name(kind), recovery_script_arguments(true), 0, output_callback);
}

CommandResult WslDockerCompose::backup(bool compress, const OutputCallback& output_callback) {
    // PowerShell parameter names, as for the WSL restore below.
    return run_script(QStringLiteral("backup.ps1"), backup_script_arguments(config(), compress, true), 0,
                      output_callback);
}

CommandResult WslDockerCompose::restore_backup(const QString& backup_path, bool restore_config,
                                               const OutputCallback& output_callback) {
    // Built once, the same timestamped path goes to the script as -LogPath and to
    // with_persisted_command_log, so both refer to one log.
    const QString log_path = _timestamped_log_path(QStringLiteral("restore"));
    return restore_with_refreshed_scripts(
        *this, restore_script_arguments(config(), backup_path, restore_config, true, log_path), log_path,
        output_callback);
}

} // namespace tarnis
