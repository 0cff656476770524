#include "backends/linux_docker_compose.h"

#include "backends/output_decoding.h"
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

        // The package's scripts first, so that the preparation that runs as root is the package's;
        // when they cannot be refreshed, the whole deployment is staged instead.
        const QString zip_path = resolve_release_zip_path(config());
        const CommandResult refreshed = refresh_deploy_scripts_from_release_zip(zip_path);
        if (!refreshed.ok && !stage_deploy_files_from_release_zip(zip_path, output_callback).ok) {
            return refreshed;
        }
        const QString script_path = _script_path(QStringLiteral("prepare-prerequisites.ps1"));
        if (!QFileInfo::exists(script_path)) {
            const CommandResult staged = stage_deploy_files_from_release_zip(zip_path, output_callback);
            if (!staged.ok) {
                return staged;
            }
        }
        if (!QFileInfo::exists(script_path)) {
            return CommandResult::failure(QStringLiteral("Script nicht gefunden: %1").arg(script_path));
        }
        const QString log_path = _timestamped_log_path(QStringLiteral("prepare-prerequisites"));
        // Made by the user now: a log folder that the root run had to create would belong to root,
        // in the user's own home, and keep every later log and the ready marker out.
        QDir().mkpath(QFileInfo(log_path).absolutePath());
        QStringList command = {QStringLiteral("bash"),
                               script_path,
                               QStringLiteral("--log-path"),
                               log_path,
                               QStringLiteral("--deploy-root"),
                               config().deploy_dir,
                               QStringLiteral("--hollowmark-root"),
                               config().hollowmark_root};
        // The script makes the backup root and hands it to the user; it knows the usual one below
        // the installation root and is told only of another.
        const QString default_backup_root =
            join_native_path(config().hollowmark_root, QStringLiteral("backups"));
        if (!config().backup_root.isEmpty() &&
            QDir::cleanPath(config().backup_root) != QDir::cleanPath(default_backup_root)) {
            command << QStringLiteral("--backup-root") << config().backup_root;
        }
        if (offline) {
            command << QStringLiteral("--offline");
        }
        // The script watches "<log>.cancel", which a cancel writes.
        const CommandResult run = _run_elevated_command(command, PREPARATION_TIMEOUT_SEC, output_callback, log_path);

        QString log_text;
        if (QFileInfo(log_path).isFile()) {
            QString error;
            log_text = clean_process_text(QString::fromUtf8(read_file_bytes(log_path, &error))).trimmed();
        }
        const QString out = join_non_empty({run.stdout_text, log_text}, QStringLiteral("\n\n"));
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
