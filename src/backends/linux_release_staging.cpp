// Staging with root rights on Linux: the deploy folder normally belongs to root, so the manager
// has the root helper stage the package, which hands the folder to the user afterwards.
#include "backends/installation_access.h"
#include "backends/linux_docker_compose.h"
#include "backends/release_staging.h"
#include "backends/root_helper.h"
#include "config/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace tarnis {

QString LinuxDockerCompose::_root_helper_program() const {
    return join_native_path(program_root(), ROOT_HELPER_PROGRAM);
}

std::optional<CommandResult>
LinuxDockerCompose::_stage_with_root_rights(const QString& release_zip_path,
                                            const OutputCallback& output_callback,
                                            const QStringList& excluded_folders) {
    if (!QFileInfo(release_zip_path).isFile()) {
        return CommandResult::failure(RELEASE_ZIP_NOT_FOUND.arg(release_zip_path));
    }
    const QString elevated_failed =
        QStringLiteral("Deploy-Dateien konnten nicht erhöht aktualisiert werden: ");
    QStringList command = {ROOT_HELPER_STAGE, root_helper_path(release_zip_path), root_helper_path(config().deploy_dir)};
    for (const QString& folder : excluded_folders) {
        command << STAGER_EXCLUDE_OPTION + folder;
    }
    // The scripts write beside the deploy folder too (a restore swaps the state and media folders
    // there, a repair moves the deploy folder aside), so the root it creates must not stay root's.
    if (!config().hollowmark_root.isEmpty()) {
        command << STAGER_INSTALLATION_ROOT_OPTION + root_helper_path(config().hollowmark_root);
    }
    const CommandResult run = _run_elevated_command(command, config().script_timeout_sec, output_callback);
    if (!run.ok) {
        return CommandResult{false, run.stdout_text, elevated_failed + run.stderr_text, run.returncode};
    }
    return run;
}

CommandResult LinuxDockerCompose::apply_release_zip_update(const QString& release_zip_path,
                                                           const ReleaseUpdateOptions& options,
                                                           const OutputCallback& output_callback) {
    if (options.require_manager_exe) {
        return CommandResult::failure(LINUX_MANAGER_PACKAGE_REQUIRED);
    }
    return DockerBackendBase::apply_release_zip_update(release_zip_path, options, output_callback);
}

QString change_owner_without_following_links(const QString& folder, unsigned uid, unsigned gid) {
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
    Q_UNUSED(uid);
    Q_UNUSED(gid);
    return QString();
#else
    // A deploy folder configured as a link to another place is handed over where it really lies;
    // the file system root never is.
    const QString real = QFileInfo(folder).canonicalFilePath();
    if (!QFileInfo(folder).isAbsolute() || real.isEmpty() || QDir(real).isRoot() ||
        !QFileInfo(real).isDir()) {
        return QStringLiteral("%1: Der Besitzer wird nur für einen Deploy-Ordner geändert.").arg(folder);
    }
    auto change = [uid, gid](const QString& path) -> QString {
        // lchown changes a link itself, never what it points to.
        if (::lchown(QFile::encodeName(path).constData(), uid, gid) != 0) {
            return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        }
        return QString();
    };
    if (const QString error = change(real); !error.isEmpty()) {
        return error;
    }
    // Without FollowSymlinks the walk lists links but never descends through them.
    QDirIterator entries(real, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        if (const QString error = change(entries.next()); !error.isEmpty()) {
            return error;
        }
    }
    return QString();
#endif
}

} // namespace tarnis
