#include "backends/linux_docker_compose.h"

#include "backends/root_helper.h"
#include "config/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarnis {

namespace {

constexpr int PREPARATION_TIMEOUT_SEC = 3600;

} // namespace

CommandResult LinuxDockerCompose::prepare_prerequisites(const OutputCallback& output_callback, bool offline) {
    try {
        // A failed or cancelled preparation must not leave an old confirmation behind.
        QFile::remove(linux_prerequisites_ready_marker());

        // The deploy folder first (an offline preparation installs the packages in its docker/
        // folder); when its scripts cannot be refreshed, the whole deployment is staged instead.
        const QString zip_path = resolve_release_zip_path(config());
        const CommandResult refreshed = refresh_deploy_scripts_from_release_zip(zip_path);
        if (!refreshed.ok && !stage_deploy_files_from_release_zip(zip_path, output_callback).ok) {
            return refreshed;
        }
        const QString log_path = _timestamped_log_path(QStringLiteral("prepare-prerequisites"));
        // Made by the user now: a log folder that the root run had to create would belong to root,
        // in the user's own home, and keep every later log and the ready marker out.
        QDir().mkpath(QFileInfo(log_path).absolutePath());
        // The root helper runs its own root-owned copy of the preparation script, never the one in
        // the deploy folder, which the user may change.
        QStringList command = {ROOT_HELPER_PREPARE, ROOT_HELPER_DEPLOY_ROOT_OPTION + root_helper_path(config().deploy_dir),
                               STAGER_INSTALLATION_ROOT_OPTION + root_helper_path(config().hollowmark_root)};
        // The script makes the backup root and hands it to the user; it knows the usual one below
        // the installation root and is told only of another.
        const QString default_backup_root =
            join_native_path(config().hollowmark_root, QStringLiteral("backups"));
        if (!config().backup_root.isEmpty() &&
            QDir::cleanPath(config().backup_root) != QDir::cleanPath(default_backup_root)) {
            command << ROOT_HELPER_BACKUP_ROOT_OPTION + root_helper_path(config().backup_root);
        }
        if (offline) {
            command << ROOT_HELPER_OFFLINE_OPTION;
        }
        // The script watches "<log>.cancel", which a cancel writes.
        const CommandResult run = _run_elevated_command(command, PREPARATION_TIMEOUT_SEC, output_callback, log_path);

        // The log is the manager's to write: a file that root wrote into the user's home would
        // stay root's.
        const QString out = run.stdout_text.trimmed();
        const QString log_text = join_non_empty({out, run.stderr_text.trimmed()}, QStringLiteral("\n"));
        if (!log_text.isEmpty()) {
            write_file_atomically(log_path, log_text.toUtf8() + '\n');
        }
        if (run.ok) {
            const QString marker = linux_prerequisites_ready_marker();
            QDir().mkpath(QFileInfo(marker).absolutePath());
            write_file_atomically(marker, QByteArrayLiteral("ready\n"));
        }
        return {run.ok, out, run.stderr_text, run.returncode};
    } catch (const std::exception& e) {
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

} // namespace tarnis
