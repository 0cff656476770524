#pragma once

// tarnis-root-helper: the few things the Linux manager needs root for, as a program with a fixed set
// of verbs. The manager starts it from beside itself through pkexec (the package's polkit action
// names exactly this program, so a desktop's agent asks once with a message of its own) or sudo,
// never through a shell or `env`; every value arrives as an argument that the helper checks. What
// it runs as root comes from root-owned copies beside it, never from the deploy folder, which
// belongs to the user.
//
//   tarnis-root-helper stage <Release.zip> <deploy folder> [--exclude-folder=<folder>/ ...]
//                            [--installation-root=<folder>]
//   tarnis-root-helper prepare --deploy-root=<folder> --installation-root=<folder>
//                              [--backup-root=<folder>] [--offline] [--cancel-file=<file>]
//   tarnis-root-helper start-docker

#include <QString>
#include <QStringList>

#include <functional>

namespace tarnis {

inline const QString ROOT_HELPER_PROGRAM = QStringLiteral("tarnis-root-helper");
inline const QString ROOT_HELPER_STAGE = QStringLiteral("stage");
inline const QString ROOT_HELPER_PREPARE = QStringLiteral("prepare");
inline const QString ROOT_HELPER_START_DOCKER = QStringLiteral("start-docker");

inline const QString STAGER_EXCLUDE_OPTION = QStringLiteral("--exclude-folder=");
inline const QString STAGER_INSTALLATION_ROOT_OPTION = QStringLiteral("--installation-root=");
inline const QString ROOT_HELPER_DEPLOY_ROOT_OPTION = QStringLiteral("--deploy-root=");
inline const QString ROOT_HELPER_BACKUP_ROOT_OPTION = QStringLiteral("--backup-root=");
inline const QString ROOT_HELPER_CANCEL_FILE_OPTION = QStringLiteral("--cancel-file=");
inline const QString ROOT_HELPER_OFFLINE_OPTION = QStringLiteral("--offline");

// The folder beside the helper that holds the scripts it runs as root (prepare-prerequisites.sh and
// what it sources), installed root-owned with the manager.
inline const QString ROOT_HELPER_SCRIPTS_FOLDER = QStringLiteral("root-scripts");
inline const QString PREPARE_SCRIPT_NAME = QStringLiteral("prepare-prerequisites.sh");

// A path as the helper takes it: absolute (against the current folder) and written clean.
QString root_helper_path(const QString& path);

// The user on whose behalf the helper runs; what it creates or stages is handed to them.
struct RootHelperCaller {
    unsigned uid = 0;
    unsigned gid = 0;
};

// The caller as pkexec (PKEXEC_UID, the group from the account) or sudo (SUDO_UID, SUDO_GID) names
// them, which the user cannot set; otherwise the process's own real ids.
RootHelperCaller root_helper_caller_from_environment();

struct RootHelperContext {
    RootHelperCaller caller;
    // Where prepare's scripts are (the helper's own ROOT_HELPER_SCRIPTS_FOLDER).
    QString scripts_folder;
    std::function<void(const QString&)> out;
    std::function<void(const QString&)> err;
    // Runs a program with arguments in the helper's place and gives its exit code; the program
    // takes over the helper's output. The helper itself replaces its process with it.
    std::function<int(const QString& program, const QStringList& args)> run_program;
};

// Carries out one call; gives the exit code (2 for arguments that are refused, with the reason on
// `err`).
int run_root_helper(const QStringList& args, const RootHelperContext& context);

// Why someone other than root and the user who runs this process could change `path` or a folder
// above it: its owner, or write permission for group or others (a root-owned folder with the
// sticky bit, such as /tmp, lets nobody replace what others own). Empty when nobody could.
QString path_changeable_by_others(const QString& path);

} // namespace tarnis
