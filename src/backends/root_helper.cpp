/*
 * Carries out the root helper's calls: run_root_helper picks stage, prepare or start-docker by the
 * first argument and refuses anything else with exit code 2 and the usage text. Both stage and
 * prepare read their options through parse_options, which takes only the options a verb lists,
 * each path option once and as a plain absolute path. stage unpacks a release into the deploy
 * folder and hands it to the caller that root_helper_caller_from_environment names; prepare runs
 * the prepare script through bash only once path_changeable_by_others finds that no one else could
 * change it or what it sources; start-docker starts docker through systemctl.
 */
#include "backends/root_helper.h"

#include "backends/installation_access.h"
#include "backends/linux_docker_compose.h"
#include "backends/release_staging.h"
#include "config/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <optional>

#ifndef Q_OS_WIN
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarnis {

namespace {

// Refused calls end with 2; every other failure in the verbs ends with 1.
constexpr int USAGE_EXIT_CODE = 2;

const QString USAGE = QStringLiteral(
    "Aufruf: %1 stage <Release.zip> <Deploy-Ordner> [%2<Ordner>/ ...] [%3<Installationsordner>]\n"
    "       %1 prepare %4<Deploy-Ordner> %3<Installationsordner> [%5<Backup-Ordner>] [%6] [%7<Datei>]\n"
    "       %1 start-docker");

QString usage() {
    // The placeholders are filled from the option constants, so the usage text always shows the
    // option spellings that parse_options accepts.
    return USAGE.arg(ROOT_HELPER_PROGRAM, STAGER_EXCLUDE_OPTION, STAGER_INSTALLATION_ROOT_OPTION,
                     ROOT_HELPER_DEPLOY_ROOT_OPTION, ROOT_HELPER_BACKUP_ROOT_OPTION,
                     ROOT_HELPER_OFFLINE_OPTION, ROOT_HELPER_CANCEL_FILE_OPTION);
}

// A path handed to the helper: absolute, written without "." or ".." or doubled separators, and
// without control characters, so that it names exactly one place and reads the same in every log.
bool is_plain_absolute_path(const QString& path) {
    // The path must already be in the form that cleanPath gives. "/opt/a/../b" becomes "/opt/b"
    // and "/opt/a/" becomes "/opt/a", so both are refused, and so is any relative or empty path.
    if (!path.startsWith(QLatin1Char('/')) || QDir::cleanPath(path) != path) {
        return false;
    }
    // Rejects codes below 0x20 and 0x7f (DEL) anywhere in the path.
    return std::none_of(path.cbegin(), path.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// A call the helper does not take: the reason, if any, and how to call it.
int refuse(const RootHelperContext& context, const QString& error) {
    // With an empty reason only the usage is printed; otherwise the reason comes first and the
    // usage follows on the next line.
    context.err(error.isEmpty() ? usage() : error + QLatin1Char('\n') + usage());
    return USAGE_EXIT_CODE;
}

// The options of one call: each known option at most once, nothing else.
struct Options {
    // Keyed by the option text including its "=", for example "--deploy-root=" to "/srv/deploy".
    // Excluded folders may repeat, and offline is a flag without a value.
    QMap<QString, QString> values;
    QStringList excluded_folders;
    bool offline = false;
};

std::optional<Options> parse_options(const QStringList& args, const QStringList& allowed, QString* error) {
    Options options;
    for (const QString& arg : args) {
        // "--offline" has no "=", so it is matched here. When a verb does not allow it, it falls
        // through and is refused as an unknown argument.
        if (arg == ROOT_HELPER_OFFLINE_OPTION && allowed.contains(ROOT_HELPER_OFFLINE_OPTION)) {
            options.offline = true;
            continue;
        }
        const auto known = std::find_if(allowed.cbegin(), allowed.cend(), [&arg](const QString& option) {
            // Matched as a prefix, so "--backup-root=/srv/b" gives the option "--backup-root=" and
            // the value "/srv/b".
            return option.endsWith(QLatin1Char('=')) && arg.startsWith(option);
        });
        if (known == allowed.cend()) {
            *error = QStringLiteral("Unbekanntes Argument: %1").arg(arg);
            return std::nullopt;
        }
        const QString value = arg.mid(known->size());
        if (*known == STAGER_EXCLUDE_OPTION) {
            // A folder of the package, as the package names it ("docker/").
            if (value.isEmpty() || value.startsWith(QLatin1Char('/')) || value.contains(QStringLiteral("..")) ||
                !value.endsWith(QLatin1Char('/'))) {
                *error = QStringLiteral("Ungültiger Paketordner: %1").arg(value);
                return std::nullopt;
            }
            options.excluded_folders << value;
            continue;
        }
        // Only the exclude option may repeat; a second value for any other option refuses the
        // whole call.
        if (options.values.contains(*known)) {
            *error = QStringLiteral("Option doppelt angegeben: %1").arg(*known);
            return std::nullopt;
        }
        if (!is_plain_absolute_path(value)) {
            *error = QStringLiteral("Kein absoluter, bereinigter Pfad: %1").arg(arg);
            return std::nullopt;
        }
        options.values.insert(*known, value);
    }
    return options;
}

// The first two arguments are the package and the deploy folder, and options follow them. With
// fewer than two arguments the error stays empty, so refuse prints only the usage.
int stage(const QStringList& args, const RootHelperContext& context) {
    QString error;
    const std::optional<Options> options =
        args.size() < 2 ? std::nullopt
                        : parse_options(args.mid(2), {STAGER_EXCLUDE_OPTION, STAGER_INSTALLATION_ROOT_OPTION}, &error);
    if (!options) {
        return refuse(context, error);
    }
    StagingRequest request;
    request.zip_path = args.at(0);
    request.deploy_dir = args.at(1);
    for (const QString& path : {request.zip_path, request.deploy_dir}) {
        if (!is_plain_absolute_path(path)) {
            context.err(QStringLiteral("Kein absoluter, bereinigter Pfad: %1").arg(path));
            return USAGE_EXIT_CODE;
        }
    }
    // Root writes the package there and hands it to the user: never into a folder that the system
    // or other users own as a whole.
    if (is_system_folder(request.deploy_dir)) {
        context.err(STAGING_FAILED.arg(
            QStringLiteral("%1 ist ein Systemordner; dorthin wird nichts gelegt.").arg(request.deploy_dir)));
        return 1;
    }
    request.update_script = QStringLiteral("scripts/update.sh");
    request.make_scripts_executable = true;
    request.progress_line = false;
    request.output_callback = context.out;
    request.excluded_folders = options->excluded_folders;
    const QString installation_root = options->values.value(STAGER_INSTALLATION_ROOT_OPTION);
    const StagingOutcome outcome = stage_release_package(request);
    if (!outcome.ok) {
        context.err(outcome.missing_package ? RELEASE_ZIP_NOT_FOUND.arg(request.zip_path)
                    : outcome.layout_error  ? STAGING_LAYOUT_ERROR
                                            : STAGING_FAILED.arg(outcome.error));
        return 1;
    }
    const RootHelperCaller& caller = context.caller;
    // The staged tree is handed to the caller's uid and gid, so root leaves nothing of its own in
    // the user's deploy folder.
    if (const QString failed = change_owner_without_following_links(request.deploy_dir, caller.uid, caller.gid);
        !failed.isEmpty()) {
        context.err(STAGING_FAILED.arg(failed));
        return 1;
    }
    // Only the root that holds this deploy folder, and only the folder itself: the data below it is
    // not the package's, and a deploy folder configured elsewhere says nothing about it.
    const bool holds_deploy_folder =
        !installation_root.isEmpty() && QFileInfo(request.deploy_dir).path() == installation_root;
    if (holds_deploy_folder) {
        const HandOverResult root = hand_over_folder(installation_root, caller.uid, caller.gid);
        if (root.outcome == HandOver::Failed) {
            context.err(STAGING_FAILED.arg(root.error));
            return 1;
        }
        // A system folder or a path through a link leaves the owner as it is, with only a note;
        // the call still ends with 0.
        if (root.outcome == HandOver::SystemFolder || root.outcome == HandOver::ThroughLink) {
            context.out(QStringLiteral("Hinweis: Der Besitzer von %1 bleibt unverändert (%2).")
                            .arg(installation_root, root.outcome == HandOver::SystemFolder
                                                        ? QStringLiteral("Systemordner")
                                                        : QStringLiteral("Pfad über einen Link")));
        }
    }
    context.out(STAGING_DONE.arg(outcome.copied));
    return 0;
}

// Runs the prerequisites script as root. The deploy root and the installation root are required,
// and the backup root, cancel file and offline flag are passed on only when given.
int prepare(const QStringList& args, const RootHelperContext& context) {
    QString error;
    const std::optional<Options> options =
        parse_options(args,
                      {ROOT_HELPER_DEPLOY_ROOT_OPTION, STAGER_INSTALLATION_ROOT_OPTION, ROOT_HELPER_BACKUP_ROOT_OPTION,
                       ROOT_HELPER_OFFLINE_OPTION, ROOT_HELPER_CANCEL_FILE_OPTION},
                      &error);
    if (!options || !options->values.contains(ROOT_HELPER_DEPLOY_ROOT_OPTION) ||
        !options->values.contains(STAGER_INSTALLATION_ROOT_OPTION)) {
        return refuse(context, error);
    }
    // The script and what it sources run as root: only the copies that nobody but root can change.
    const QString script = join_native_path(context.scripts_folder, PREPARE_SCRIPT_NAME);
    for (const QString& file : {script, join_native_path(context.scripts_folder, QStringLiteral("tarnis-common.sh"))}) {
        if (!QFileInfo(file).isFile()) {
            context.err(QStringLiteral("Script nicht gefunden: %1. Installiere Tarnis Manager neu.").arg(file));
            return 1;
        }
        // The check covers each folder above the file as well. Run as root, only root-owned files
        // and folders without group or other write pass.
        if (const QString problem = path_changeable_by_others(file); !problem.isEmpty()) {
            context.err(QStringLiteral("%1 wird nicht mit Administratorrechten ausgeführt: %2")
                            .arg(file, problem));
            return 1;
        }
    }
    // bash is found on the helper's PATH and not taken from an argument.
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (bash.isEmpty()) {
        context.err(QStringLiteral("bash wurde nicht gefunden."));
        return 1;
    }
    QStringList script_args = {script,
                               QStringLiteral("--deploy-root"),
                               options->values.value(ROOT_HELPER_DEPLOY_ROOT_OPTION),
                               QStringLiteral("--hollowmark-root"),
                               options->values.value(STAGER_INSTALLATION_ROOT_OPTION)};
    if (options->values.contains(ROOT_HELPER_BACKUP_ROOT_OPTION)) {
        script_args << QStringLiteral("--backup-root") << options->values.value(ROOT_HELPER_BACKUP_ROOT_OPTION);
    }
    if (options->values.contains(ROOT_HELPER_CANCEL_FILE_OPTION)) {
        script_args << QStringLiteral("--cancel-path") << options->values.value(ROOT_HELPER_CANCEL_FILE_OPTION);
    }
    if (options->offline) {
        script_args << QStringLiteral("--offline");
    }
    // The helper's exit code is the script's exit code as run_program gives it.
    return context.run_program(bash, script_args);
}

int start_docker(const QStringList& args, const RootHelperContext& context) {
    // start-docker takes no arguments; any extra argument refuses the call with the usage alone.
    if (!args.isEmpty()) {
        return refuse(context, QString());
    }
    const QString systemctl = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
    if (systemctl.isEmpty()) {
        context.err(QStringLiteral("systemctl wurde nicht gefunden."));
        return 1;
    }
    return context.run_program(systemctl, {QStringLiteral("start"), QStringLiteral("docker")});
}

} // namespace

QString root_helper_path(const QString& path) {
    // A relative path is made absolute against the current folder and cleaned, so "x/../y" in
    // /home/u becomes "/home/u/y", which is_plain_absolute_path accepts.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

RootHelperCaller root_helper_caller_from_environment() {
    RootHelperCaller caller;
#ifndef Q_OS_WIN
    caller.uid = ::getuid();
    caller.gid = ::getgid();
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    bool ok = false;
    // PKEXEC_UID wins when it parses as a number. The group comes from the account, and if no
    // account exists the uid is used as the gid.
    if (const unsigned uid = env.value(QStringLiteral("PKEXEC_UID")).toUInt(&ok); ok) {
        caller.uid = uid;
        const passwd* account = ::getpwuid(uid);
        caller.gid = account ? account->pw_gid : uid;
        return caller;
    }
    const unsigned sudo_uid = env.value(QStringLiteral("SUDO_UID")).toUInt(&ok);
    bool gid_ok = false;
    const unsigned sudo_gid = env.value(QStringLiteral("SUDO_GID")).toUInt(&gid_ok);
    // The sudo ids are used only when both parse; otherwise the real ids read above stay.
    if (ok && gid_ok) {
        caller.uid = sudo_uid;
        caller.gid = sudo_gid;
    }
#endif
    return caller;
}

QString path_changeable_by_others(const QString& path) {
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return QString();
#else
    // Links are resolved first, so every folder checked is a real one. A path that does not
    // resolve counts as changeable, with the reason that it does not exist.
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty()) {
        return QStringLiteral("%1 existiert nicht.").arg(path);
    }
    // The effective uid: when the helper runs as root this is 0, so only root may own any part of
    // the path.
    const uid_t self = ::geteuid();
    QString current = real;
    while (true) {
        struct stat info {};
        if (::lstat(QFile::encodeName(current).constData(), &info) != 0) {
            return QStringLiteral("%1 ist nicht lesbar.").arg(current);
        }
        if (info.st_uid != 0 && info.st_uid != self) {
            return QStringLiteral("%1 gehört dem Benutzer %2.").arg(current).arg(info.st_uid);
        }
        // A sticky root-owned folder such as /tmp may be writable by others, since they cannot
        // replace entries that root owns in it.
        const bool sticky_root_folder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) && info.st_uid == 0;
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root_folder) {
            return QStringLiteral("%1 ist für andere Benutzer beschreibbar.").arg(current);
        }
        if (current == QStringLiteral("/")) {
            return QString();
        }
        // Climbs to the parent, for example "/a/b" to "/a" and "/a" to "/", where the loop ends
        // with an empty answer.
        current = QFileInfo(current).path();
    }
#endif
}

int run_root_helper(const QStringList& args, const RootHelperContext& context) {
    // With no arguments the verb is empty and the call is refused with the usage alone.
    const QString verb = args.value(0);
    const QStringList rest = args.mid(1);
    if (verb == ROOT_HELPER_STAGE) {
        return stage(rest, context);
    }
    if (verb == ROOT_HELPER_PREPARE) {
        return prepare(rest, context);
    }
    if (verb == ROOT_HELPER_START_DOCKER) {
        return start_docker(rest, context);
    }
    return refuse(context, QString());
}

} // namespace tarnis
