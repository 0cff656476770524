// Staging with root rights on Linux: the deploy folder normally belongs to root, so the manager
// starts the release stager through pkexec or sudo and hands the folder to the user afterwards.
#include "backends/installation_access.h"
#include "backends/linux_docker_compose.h"
#include "backends/release_staging.h"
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

QString LinuxDockerCompose::_release_stager_program() const {
    return join_native_path(program_root(), RELEASE_STAGER_PROGRAM);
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
    const QString stager = _release_stager_program();
    if (!QFileInfo(stager).isExecutable()) {
        return CommandResult::failure(elevated_failed +
                                      QStringLiteral("Programm nicht gefunden: %1").arg(stager));
    }
    QString uid;
    QString gid;
#ifndef Q_OS_WIN
    uid = QString::number(::getuid());
    gid = QString::number(::getgid());
#endif
    QStringList command = {stager, release_zip_path, config().deploy_dir, uid, gid};
    for (const QString& folder : excluded_folders) {
        command << STAGER_EXCLUDE_OPTION + folder;
    }
    // The scripts write beside the deploy folder too (a restore swaps the state and media folders
    // there, a repair moves the deploy folder aside), so the root it creates must not stay root's.
    if (!config().hollowmark_root.isEmpty()) {
        command << STAGER_INSTALLATION_ROOT_OPTION + config().hollowmark_root;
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

int run_release_stager(const QStringList& args, const std::function<void(const QString&)>& out,
                       const std::function<void(const QString&)>& err) {
    const bool options_ok =
        std::all_of(args.cbegin() + std::min<qsizetype>(4, args.size()), args.cend(), [](const QString& arg) {
            return arg.startsWith(STAGER_EXCLUDE_OPTION) || arg.startsWith(STAGER_INSTALLATION_ROOT_OPTION);
        });
    if (args.size() < 4 || !options_ok) {
        err(QStringLiteral("Aufruf: %1 <Release.zip> <Deploy-Ordner> <Benutzer-ID> <Gruppen-ID> "
                           "[%2<Ordner>/ ...] [%3<Installationsordner>]")
                .arg(RELEASE_STAGER_PROGRAM, STAGER_EXCLUDE_OPTION, STAGER_INSTALLATION_ROOT_OPTION));
        return 2;
    }
    StagingRequest request;
    request.zip_path = args.at(0);
    request.deploy_dir = args.at(1);
    request.update_script = QStringLiteral("scripts/update.sh");
    request.make_scripts_executable = true;
    request.progress_line = false;
    request.output_callback = out;
    QString installation_root;
    for (const QString& option : args.mid(4)) {
        if (option.startsWith(STAGER_INSTALLATION_ROOT_OPTION)) {
            installation_root = option.mid(STAGER_INSTALLATION_ROOT_OPTION.size());
        } else {
            request.excluded_folders << option.mid(STAGER_EXCLUDE_OPTION.size());
        }
    }
    const StagingOutcome outcome = stage_release_package(request);
    if (!outcome.ok) {
        err(outcome.missing_package ? RELEASE_ZIP_NOT_FOUND.arg(request.zip_path)
            : outcome.layout_error  ? STAGING_LAYOUT_ERROR
                                    : STAGING_FAILED.arg(outcome.error));
        return 1;
    }
    bool uid_ok = false;
    bool gid_ok = false;
    const unsigned uid = args.at(2).toUInt(&uid_ok);
    const unsigned gid = args.at(3).toUInt(&gid_ok);
    if (uid_ok && gid_ok) {
        if (const QString error = change_owner_without_following_links(request.deploy_dir, uid, gid);
            !error.isEmpty()) {
            err(STAGING_FAILED.arg(error));
            return 1;
        }
        // Only the root that holds this deploy folder, and only the folder itself: the data below
        // it is not the package's, and a deploy folder configured elsewhere says nothing about it.
        const bool holds_deploy_folder =
            !installation_root.isEmpty() &&
            QDir::cleanPath(QFileInfo(QDir::cleanPath(request.deploy_dir)).path()) ==
                QDir::cleanPath(installation_root);
        if (holds_deploy_folder) {
            const HandOverResult root = hand_over_folder(installation_root, uid, gid);
            if (root.outcome == HandOver::Failed) {
                err(STAGING_FAILED.arg(root.error));
                return 1;
            }
            if (root.outcome == HandOver::SystemFolder || root.outcome == HandOver::ThroughLink) {
                out(QStringLiteral("Hinweis: Der Besitzer von %1 bleibt unverändert (%2).")
                        .arg(installation_root, root.outcome == HandOver::SystemFolder
                                                    ? QStringLiteral("Systemordner")
                                                    : QStringLiteral("Pfad über einen Link")));
            }
        }
    }
    out(STAGING_DONE.arg(outcome.copied));
    return 0;
}

} // namespace tarnis
