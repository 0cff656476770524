/*
 * Runs the elevated preparation of the Windows prerequisites and secures the folders that elevated
 * scripts and the deploy step use. prepare_prerequisites checks the Windows build and resolves the
 * prerequisite bundle into its protected runtime folder. It then tidies files from older folder
 * layouts, checks the bundle again and runs it elevated with a timestamped log and a cancel file,
 * turning exit code, output and log into one result. _secure_elevated_script_folder is the shared
 * step that restricts a folder to the user and administrators; _secure_installation_root applies
 * it to the configured root, and to a deploy folder outside it, once per backend.
 */
#include "backends/wsl_docker_compose.h"

#include "backends/installation_access.h"
#include "backends/output_decoding.h"
#include "config/atomic_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarnis {

namespace {

// Time limit for the whole elevated preparation run, passed with the log path to the polling
// runner.
constexpr int PREPARATION_TIMEOUT_SEC = 3600;
// How many log lines a failed preparation shows when its script gave no error text.
constexpr int RECENT_LOG_LINES = 80;

QString program_data_dir(const WslDockerCompose& backend) {
    // An unset or empty ProgramData variable falls back to the fixed C:\ProgramData path.
    const QString program_data = qEnvironmentVariable("ProgramData");
    return program_data.isEmpty() ? backend._fixed_path(QStringLiteral("C:\\ProgramData")) : program_data;
}

bool is_empty_dir(const QString& path) {
    const QDir dir(path);
    // Hidden and system entries count, so a folder holding only such files is not empty; a folder
    // that does not exist is not empty either, so no rmdir is tried on it.
    return dir.exists() && dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// Moves an old log file into the archive folder under a name that says where it came from.
// True when there was nothing to move or the move worked.
bool archive_legacy_log(const QString& path, const QString& manager_log_dir) {
    const QFileInfo info(path);
    // A missing path, or a path that is a folder, counts as nothing to move and returns true, so
    // the cleanup goes on.
    if (!info.exists() || !info.isFile()) {
        return true;
    }
    const QString archive = join_native_path(manager_log_dir, QStringLiteral("archive"));
    if (!QDir().mkpath(archive)) {
        return false;
    }
    // A log without an extension is archived with ".log"; "x.txt" keeps ".txt".
    const QString suffix =
        info.suffix().isEmpty() ? QStringLiteral(".log") : QLatin1Char('.') + info.suffix();
    const QDateTime now = QDateTime::currentDateTime();
    // Example: "prepare-prerequisites.log" becomes
    // "legacy-prepare-prerequisites-<yyyyMMdd-HHmmss>-<milliseconds>.log" in the archive folder.
    const QString stem = QStringLiteral("legacy-%1-%2-%3")
                             .arg(info.completeBaseName(), now.toString(QStringLiteral("yyyyMMdd-HHmmss")),
                                  now.toString(QStringLiteral("zzz")));
    QString target = join_native_path(archive, stem + suffix);
    // On a name clash a counter goes before the suffix ("...-1.log", "...-2.log") until a free
    // name is found, so no earlier archive is overwritten.
    for (int n = 1; QFileInfo::exists(target); ++n) {
        target = join_native_path(archive, QStringLiteral("%1-%2%3").arg(stem, QString::number(n), suffix));
    }
    return QFile::rename(path, target);
}

// Tidies one folder of an older manager version; the first failure ends the work on it.
void cleanup_legacy_folder(const QString& folder, const QString& manager_log_dir) {
    const QString logs = join_native_path(folder, QStringLiteral("logs"));
    // The log in the logs subfolder and the one directly in the folder are both archived; a failed
    // move stops the cleanup, so that log is not lost when the folder is removed later.
    for (const QString& log : {join_native_path(logs, QStringLiteral("prepare-prerequisites.log")),
                               join_native_path(folder, QStringLiteral("prepare-prerequisites.log"))}) {
        if (!archive_legacy_log(log, manager_log_dir)) {
            return;
        }
    }
    for (const QString& name :
         {QStringLiteral("prerequisites-ready"), QStringLiteral("prepare-prerequisites.ps1")}) {
        const QString path = join_native_path(folder, name);
        const QFileInfo info(path);
        // isSymLink also catches a broken link, which exists() reports as missing, so dangling
        // links are removed too.
        if ((info.exists() || info.isSymLink()) && !QFile::remove(path)) {
            return;
        }
    }
    // The logs folder is removed only once it is empty, after the logs above were moved out; the
    // outer folder then goes only if nothing else is left in it.
    if (is_empty_dir(logs) && !QDir().rmdir(logs)) {
        return;
    }
    if (is_empty_dir(folder)) {
        QDir().rmdir(folder);
    }
}

} // namespace

const ScriptBundleSpec& PREREQUISITE_BUNDLE() {
    // Built once on the first call and shared by every later call; the texts are the messages that
    // resolve_script_bundle uses for its failure cases.
    static const ScriptBundleSpec spec{
        PREREQUISITE_SCRIPT_NAMES,
        PREREQUISITE_ARCHIVE_DIRS,
        QStringLiteral(
            "prepare-prerequisites.ps1 und prerequisite-runtime.ps1 wurden nicht gemeinsam im selben "
            "Scriptverzeichnis gefunden."),
        QStringLiteral("Leere Bundle-Dateien: "),
        QStringLiteral("Das temporär extrahierte Bundle konnte nicht validiert werden."),
        QStringLiteral("Eingebettetes Bundle ist ungültig: "),
        QStringLiteral("Installiertes Bundle ist unvollständig; es fehlt: "),
    };
    return spec;
}

ScriptBundleResult WslDockerCompose::_resolve_prerequisite_script_path() {
    // Same pattern as the network-access bundle: the lock serializes extraction, and the runtime
    // folder is secured before anything is placed in it.
    std::lock_guard guard(_prerequisite_bundle_lock);
    const QString root = _prerequisite_runtime_root();
    if (const QString error = _secure_elevated_script_folder(root); !error.isEmpty()) {
        return ScriptBundleResult::failure(error);
    }
    return resolve_script_bundle(resolve_release_zip_path(config()), PREREQUISITE_BUNDLE(), root,
                                 config().app_version, config().scripts_dir);
}

// An empty string means success. Off Windows nothing is done and the call always succeeds; on
// Windows the folder is created if needed and then restricted to the user and administrators.
QString WslDockerCompose::_secure_elevated_script_folder(const QString& folder) {
    if (!_host->is_windows()) {
        return QString();
    }
    if (!QDir().mkpath(folder)) {
        return QStringLiteral("%1: Ordner konnte nicht angelegt werden.").arg(folder);
    }
    if (!_host->restrict_folder_to_user_and_administrators(folder.toStdString())) {
        // The error code is read right after the failed call, before any other host call can
        // replace it.
        const std::uint32_t error = _host->last_error();
        return QStringLiteral(
                   "Der Ordner für Skripte mit Administratorrechten konnte nicht geschützt werden: %1 "
                   "(Fehler %2: %3)")
            .arg(folder)
            .arg(error)
            .arg(QString::fromStdString(_host->error_message(error)).trimmed());
    }
    return QString();
}

QString WslDockerCompose::_secure_installation_root() {
    // The installation root holds the deploy folder, whose update.sh runs as root inside WSL and
    // whose manager replaces the running one: it gets the same protected list as the folder of the
    // elevated scripts. A deploy folder configured outside it is protected itself.
    std::lock_guard guard(_installation_root_lock);
    // Once both folders are secured, later calls return at once; the flag is set only after every
    // step succeeded, so a failure is retried on the next call.
    if (_installation_root_secured) {
        return QString();
    }
    const QString root = config().hollowmark_root;
    if (const QString error = _secure_elevated_script_folder(root); !error.isEmpty()) {
        return error;
    }
    const QString deploy_dir = config().deploy_dir;
    // Separators are unified and the comparison ignores case, so "C:\Root\deploy" and
    // "c:/root/deploy" both count as below "C:\Root"; only a deploy folder outside the root is
    // secured on its own.
    const auto slashed = [](QString path) { return path.replace(QLatin1Char('\\'), QLatin1Char('/')); };
    if (!deploy_dir.isEmpty() && !folder_is_below(slashed(deploy_dir), slashed(root), Qt::CaseInsensitive)) {
        if (const QString error = _secure_elevated_script_folder(deploy_dir); !error.isEmpty()) {
            return error;
        }
    }
    _installation_root_secured = true;
    return QString();
}

void WslDockerCompose::_cleanup_legacy_manager_log_dir() {
    const QString log_dir = _manager_log_dir();
    const QString old_marker = join_native_path(log_dir, QStringLiteral("prerequisites-ready"));
    // A ready marker from the old place is moved to the current marker path, or deleted when the
    // current marker already exists, so readiness survives the move and the newer marker wins.
    if (QFileInfo(old_marker).isFile()) {
        const QString marker = _prerequisites_ready_marker();
        QDir().mkpath(QFileInfo(marker).absolutePath());
        if (QFileInfo::exists(marker)) {
            QFile::remove(old_marker);
        } else {
            QFile::rename(old_marker, marker);
        }
    }
    // Copies of the prerequisite scripts left in the log folder are deleted; missing files are
    // simply not there to remove.
    for (const QString& name : PREREQUISITE_SCRIPT_NAMES) {
        QFile::remove(join_native_path(log_dir, name));
    }

    const QString root = config().hollowmark_root;
    const QString program_data = program_data_dir(*this);
    const QStringList legacy_folders = {
        join_native_path(root, QStringLiteral("Tarnis/logs")),
        join_native_path(root, QStringLiteral("TarnisManager")),
        join_native_path(program_data, QStringLiteral("Hollowmark/TarnisManager")),
        join_native_path(program_data, QStringLiteral("Hollowmark/Tarnis Manager Logs")),
    };
    // Each legacy folder is tidied on its own, so a failure in one does not stop the others.
    for (const QString& folder : legacy_folders) {
        cleanup_legacy_folder(folder, log_dir);
    }
}

CommandResult WslDockerCompose::prepare_prerequisites(const OutputCallback& output_callback, bool offline) {
    try {
        // A Windows build that is too old fails before any bundle work or elevation.
        const QString compatibility = _windows_wsl2_compatibility_error();
        if (!compatibility.isEmpty()) {
            return CommandResult::failure(compatibility);
        }
        const ScriptBundleResult bundle = _resolve_prerequisite_script_path();
        if (!bundle.ok()) {
            return CommandResult::failure(
                QStringLiteral("Das Tarnis-Vorbereitungsbundle konnte nicht bereitgestellt werden: ") +
                bundle.error);
        }
        // Runs only after the bundle was resolved, so a bundle failure leaves legacy files in
        // place.
        _cleanup_legacy_manager_log_dir();

        const QString log_path = _timestamped_log_path(QStringLiteral("prepare-prerequisites"));
        const QString cancel_path = log_path + QStringLiteral(".cancel");
        // The script is given -CancelPath and watches this file, so a leftover file at the same
        // path must not cancel the new run at its start.
        QFile::remove(cancel_path);
        QDir().mkpath(QFileInfo(log_path).absolutePath());
        // Registers the cancel file for this run; every exit after this point clears it again.
        _set_current_cancel_file(cancel_path);

        QStringList args = {QStringLiteral("-Distro"),         config().wsl_distribution,
                            QStringLiteral("-LogPath"),        log_path,
                            QStringLiteral("-CancelPath"),     cancel_path,
                            QStringLiteral("-DeployRootPath"), config().deploy_dir};
        if (offline) {
            args << QStringLiteral("-Offline");
        }
        if (config().skip_wsl_prerequisites) {
            args << QStringLiteral("-SkipWslPrerequisites");
        }
        CommandResult run;
        try {
            // The files may have changed since they were checked; only the checked bytes run elevated.
            if (const QString changed = verify_script_bundle(bundle); !changed.isEmpty()) {
                _clear_current_cancel_file_if(cancel_path);
                return CommandResult::failure(
                    QStringLiteral("Das Tarnis-Vorbereitungsbundle konnte nicht bereitgestellt werden: ") +
                    changed);
            }
            run = _run_elevated_powershell_script_with_log_polling(
                bundle.script_path, args, PREPARATION_TIMEOUT_SEC, log_path, output_callback);
        } catch (const std::exception& e) {
            // Exceptions from the elevated run become a failed result here, so the cancel file is
            // still cleared and the log still read below.
            run = CommandResult::failure(QString::fromUtf8(e.what()));
        }
        _clear_current_cancel_file_if(cancel_path);
        QFile::remove(cancel_path);

        QString log_text;
        if (QFileInfo(log_path).isFile()) {
            QString error;
            log_text = clean_process_text(QString::fromUtf8(read_file_bytes(log_path, &error))).trimmed();
        }
        QStringList parts;
        // Script stdout comes first, then the log; empty parts are skipped, so an empty output
        // means neither had text.
        for (const QString& part : {run.stdout_text, log_text}) {
            if (!part.isEmpty()) {
                parts << part;
            }
        }
        const QString out = parts.join(QStringLiteral("\n\n"));

        // A cancelled run keeps the cancel exit code and uses the standard cancel message when the
        // script gave no error text.
        if (run.returncode == COMMAND_CANCELLED_EXIT_CODE) {
            return {false, out, run.stderr_text.isEmpty() ? CANCELLED_MESSAGE : run.stderr_text,
                    COMMAND_CANCELLED_EXIT_CODE};
        }
        const bool restart = _is_restart_required_result(run.returncode, run.stdout_text, run.stderr_text);
        // A required restart counts as success but does not write the ready marker, so the
        // preparation is not treated as finished until after the restart.
        const bool ok = run.ok || restart;
        if (ok && !restart) {
            _mark_prerequisites_ready();
        }
        QString error = run.stderr_text;
        if (!ok && error.isEmpty()) {
            // With no output at all, the error hints that the elevation prompt may not have been
            // confirmed; otherwise it shows the last 80 lines of output and log.
            if (out.isEmpty()) {
                error = QStringLiteral(
                            "Die Vorbereitung konnte nicht gestartet oder nicht abgeschlossen werden.\n\n"
                            "Exitcode: %1\nLogdatei: %2\n\n"
                            "Bitte prüfen, ob die Administrator-Abfrage bestätigt wurde. Die Anwendung "
                            "selbst muss nicht als Administrator gestartet werden.")
                            .arg(QString::number(run.returncode), log_path);
            } else {
                error =
                    QStringLiteral("Die Vorbereitung ist fehlgeschlagen.\n\nExitcode: %1\nLogdatei: %2\n\n"
                                   "Letzte Logzeilen:\n%3")
                        .arg(QString::number(run.returncode), log_path, _tail_text(out, RECENT_LOG_LINES));
            }
        }
        // Both restart exit codes are reported as the one WINDOWS_RESTART_EXIT_CODE, so callers
        // test a single value.
        return {ok, out, error, restart ? WINDOWS_RESTART_EXIT_CODE : run.returncode};
    } catch (const std::exception& e) {
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

} // namespace tarnis
