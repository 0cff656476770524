// Applying a release package: staging, the update script with its arguments and log, and the
// offline installation's two halves.
#include "backends/release_update.h"
#include "backends/persisted_command_log.h"

#include "backends/backup_operations.h"
#include "backends/docker_backend_base.h"
#include "backends/offline_packages.h"
#include "backends/output_decoding.h"
#include "backends/release_staging.h"
#include "backends/update_journal.h"
#include "config/applied_release.h"
#include "config/atomic_file.h"
#include "config/stack_services.h"
#include "updates/release_download.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace tarnis {

namespace {

// What the network access step puts in front of its error text (read by the window).
const QString NETWORK_ACCESS_FAILED = QStringLiteral("TARNIS_NETWORK_ACCESS_FAILED");

QString join_lines(const QStringList& texts) {
    return join_non_empty(texts, QStringLiteral("\n"));
}

CommandResult failure_from(const std::exception& e) {
    return CommandResult::failure(QString::fromUtf8(e.what()));
}

// A package verified at its download is only a path until it is read: another check against the
// release's hash right before each read that feeds the deploy folder refuses one changed meanwhile.
QString changed_package_error(const QString& release_zip_path, const ReleaseUpdateOptions& options) {
    if (options.expected_sha256.isEmpty()) {
        return QString();
    }
    const QString error = verify_release_zip(release_zip_path, options.expected_sha256);
    return error.isEmpty()
               ? QString()
               : QStringLiteral(
                     "Das Update-Paket ist nicht mehr das geprüfte Paket und wird nicht verwendet: %1 (%2)")
                     .arg(release_zip_path, error);
}

// An offline installation's update ran to its end; a restart in between is not one.
bool offline_update_installed(const CommandResult& result) {
    return update_counts_as_installed(result) && result.returncode != WINDOWS_RESTART_EXIT_CODE;
}

} // namespace

bool update_counts_as_installed(const CommandResult& result) {
    return result.ok || result.stderr_text.startsWith(NETWORK_ACCESS_FAILED);
}

// Runs the whole update from a package file: it looks for the manager in the package if one is
// required, begins the copy of the current release, checks the hash, and stages the package. It
// then checks that the manager exists, hashes it, checks the hash again, and runs the update. From
// the copy's begin onward, each return hands its result to settle. The second argument to settle
// is true only when the result counts as installed.
CommandResult DockerBackendBase::apply_release_zip_update(const QString& release_zip_path,
                                                          const ReleaseUpdateOptions& options,
                                                          const OutputCallback& output_callback) {
    try {
        // The manager's place after staging, below the deploy folder; it names the file in both
        // manager errors and is what the later existence check and hash read.
        const QString manager_exe = join_native_path(config().deploy_dir, MANAGER_EXE_RELATIVE_PATH);
        const QString no_manager =
            QStringLiteral("Das Update-Paket enthält keine TarnisManager.exe für das Manager-Update: %1");
        // Only when the package file exists; if the listing itself fails, nothing is returned here
        // and staging meets the package with its own error.
        if (options.require_manager_exe && QFileInfo(release_zip_path).isFile()) {
            // Looked for in the package before anything is staged: a package without the manager
            // must not leave the release's files behind either.
            PackageSelectionRule rule;
            rule.prefixes = RELEASE_DEPLOY_PREFIXES;
            rule.flat_marks = {QStringLiteral("docker/docker-compose.yml"),
                               QStringLiteral("scripts/update.ps1")};
            rule.layout_error = STAGING_LAYOUT_ERROR;
            // The listing uses the same prefixes and flat marks as a staged release, so a package
            // that would stage but lacks manager/TarnisManager.exe is refused before the previous
            // release is copied.
            const ExtractedPackage listed = extract_release_files(release_zip_path, rule, QString());
            if (listed.ok && !listed.files.contains(MANAGER_EXE_RELATIVE_PATH)) {
                return CommandResult::failure(no_manager.arg(manager_exe));
            }
        }
        PreviousReleaseCopy previous(config());
        if (const QString error = previous.begin(output_callback); !error.isEmpty()) {
            return CommandResult::failure(error);
        }
        // Without the component update the package's docker files stay out of the deploy folder,
        // or the next plain start would bring the skipped update in without backup or rollback.
        const QStringList excluded =
            options.update_docker ? QStringList() : QStringList{QStringLiteral("docker/")};
        if (const QString changed = changed_package_error(release_zip_path, options); !changed.isEmpty()) {
            return previous.settle(CommandResult::failure(changed), false, output_callback);
        }
        // The excluded folders go to staging, so without the component update nothing below
        // docker/ is written into the deploy folder.
        const CommandResult staged = _stage_release_package(release_zip_path, output_callback, excluded);
        if (!staged.ok) {
            return previous.settle(staged, false, output_callback);
        }
        // The staging text is sent to the callback once here and kept in staged.stdout_text, so
        // the final result still holds it after the update's own output.
        if (output_callback && !staged.stdout_text.isEmpty()) {
            output_callback(staged.stdout_text);
        }
        // Even when the package listing showed the manager, its absence after staging ends the run
        // with code 1 and the staging output kept.
        if (options.require_manager_exe && !QFileInfo::exists(manager_exe)) {
            return previous.settle(CommandResult::failure(no_manager.arg(manager_exe), 1, staged.stdout_text),
                                   false, output_callback);
        }
        // Each flag of the package options is carried over, and the two update flags are negated
        // into the script's skip flags.
        UpdateOptions update_options;
        update_options.skip_backup = options.skip_backup;
        update_options.compress_backup = options.compress_backup;
        update_options.skip_docker_update = !options.update_docker;
        update_options.skip_manager_update = !options.update_manager;
        update_options.respect_stack_image_tags = options.respect_stack_image_tags;
        // Only for the PowerShell scripts: _update_script_args passes the manager arguments only
        // when shell scripts are not deployed.
        if (options.update_manager && !_deploys_shell_scripts() && QFileInfo::exists(manager_exe)) {
            // Hashed as staged from the verified package, in the protected installation root: the
            // replacement of the running manager later checks the file against it.
            QString unreadable;
            update_options.manager_sha256 = file_sha256(manager_exe, &unreadable);
            // An empty hash means file_sha256 could not read the file, and `unreadable` then holds
            // the reason shown in the error.
            if (update_options.manager_sha256.isEmpty()) {
                return previous.settle(
                    CommandResult::failure(QStringLiteral("Der bereitgestellte Manager kann nicht gelesen werden: %1")
                                               .arg(unreadable),
                                           1, staged.stdout_text),
                    false, output_callback);
            }
        }
        // The update takes its scripts from the package again before running them with root rights.
        if (const QString changed = changed_package_error(release_zip_path, options); !changed.isEmpty()) {
            return previous.settle(CommandResult::failure(changed, 1, staged.stdout_text), false,
                                   output_callback);
        }
        // The package path goes on so that _run_update can refresh the deploy scripts from it
        // before the script runs.
        const CommandResult ran = _run_update(update_options, output_callback, release_zip_path);
        // A result that only carries the network access marker still settles as installed, so the
        // release is kept even though ok may be false.
        const CommandResult updated = previous.settle(ran, update_counts_as_installed(ran), output_callback);
        QStringList out = {staged.stdout_text, updated.stdout_text};
        // The package is kept only after a component update that counts as installed. Failing to
        // keep it adds a warning to the output and the callback but leaves ok, stderr and code as
        // settle gave them.
        if (options.update_docker && update_counts_as_installed(updated)) {
            if (const QString error = keep_applied_release_zip(release_zip_path); !error.isEmpty()) {
                const QString warning =
                    QStringLiteral(
                        "Warnung: Das Release-Paket konnte nicht für Reparaturen aufbewahrt werden: %1")
                        .arg(error);
                if (output_callback) {
                    output_callback(warning);
                }
                out << warning;
            }
        }
        // The result's ok, stderr and code come from settle's result. Its stdout is the staging
        // text, the update text and any warning, each on its own line.
        return {updated.ok, join_lines(out), updated.stderr_text, updated.returncode};
    } catch (const std::exception& e) {
        // Any exception from the steps above becomes a failed result with its message, here and in
        // every other method of this file.
        return failure_from(e);
    }
}

// Installs from offline packages. It takes the release package from the configuration and stages
// its deploy files, then stages the offline packages into the deploy folder. After that it runs
// the prerequisites and the offline update through _continue_offline_install, all inside one begin
// and settle of the previous release copy.
CommandResult DockerBackendBase::install_offline_package_zips(const QStringList& package_paths,
                                                              bool skip_backup, bool compress_backup,
                                                              const OutputCallback& output_callback) {
    try {
        const QString zip_path = resolve_release_zip_path(config());
        PreviousReleaseCopy previous(config());
        if (const QString error = previous.begin(output_callback); !error.isEmpty()) {
            return CommandResult::failure(error);
        }
        const CommandResult staged = stage_deploy_files_from_release_zip(zip_path, output_callback);
        if (!staged.ok) {
            return previous.settle(staged, false, output_callback);
        }
        if (output_callback && !staged.stdout_text.isEmpty()) {
            output_callback(staged.stdout_text);
        }
        const CommandResult offline = stage_offline_package_zips(package_paths, output_callback);
        // Both staging outputs are joined before the offline result is checked, so a failed
        // offline step still reports what the release staging did.
        const QString out = join_lines({staged.stdout_text, offline.stdout_text});
        if (!offline.ok) {
            return previous.settle({false, out, offline.stderr_text, offline.returncode}, false,
                                   output_callback);
        }
        if (output_callback && !offline.stdout_text.isEmpty()) {
            output_callback(offline.stdout_text);
        }
        // The collected output goes in as previous_stdout, and _continue_offline_install puts it
        // in front of its own.
        const CommandResult continued =
            _continue_offline_install(skip_backup, compress_backup, output_callback, zip_path, out);
        // A result that stopped for a restart has ok set but settles as not installed, because
        // offline_update_installed excludes the restart code.
        return previous.settle(continued, offline_update_installed(continued), output_callback);
    } catch (const std::exception& e) {
        return failure_from(e);
    }
}

// Resumes an offline installation, for example after the restart that the prerequisites asked for.
// An empty release_zip_path falls back to the configured package. previous_stdout is put in front
// of every output of this call, including a failure from begin.
CommandResult DockerBackendBase::continue_staged_offline_install(bool skip_backup, bool compress_backup,
                                                                 const OutputCallback& output_callback,
                                                                 const QString& release_zip_path,
                                                                 const QString& previous_stdout) {
    try {
        const QString zip_path =
            release_zip_path.isEmpty() ? resolve_release_zip_path(config()) : release_zip_path;
        PreviousReleaseCopy previous(config());
        if (const QString error = previous.begin(output_callback); !error.isEmpty()) {
            return CommandResult::failure(error, 1, previous_stdout);
        }
        QString out = previous_stdout;
        if (previous.begun()) {
            // The copy is of what is deployed now: a release staged before a restart was put back
            // then, so it is staged again on top of the copy (the offline content stayed).
            const CommandResult staged = stage_deploy_files_from_release_zip(zip_path, output_callback);
            // The staging text is added even when staging fails, so the failed result shows it
            // after the earlier output.
            out = join_lines({out, staged.stdout_text});
            if (!staged.ok) {
                return previous.settle({false, out, staged.stderr_text, staged.returncode}, false,
                                       output_callback);
            }
        }
        const CommandResult continued =
            _continue_offline_install(skip_backup, compress_backup, output_callback, zip_path, out);
        return previous.settle(continued, offline_update_installed(continued), output_callback);
    } catch (const std::exception& e) {
        return failure_from(e);
    }
}

// Runs the prerequisites and then the update script in offline mode, with the earlier output first
// in stdout. It does no staging and no begin or settle of its own; its callers do both around it.
CommandResult DockerBackendBase::_continue_offline_install(bool skip_backup, bool compress_backup,
                                                           const OutputCallback& output_callback,
                                                           const QString& zip_path,
                                                           const QString& previous_stdout) {
    try {
        const CommandResult prepared = prepare_prerequisites(output_callback, true);
        // This is tested before the ok test. A restart result becomes ok with
        // WINDOWS_RESTART_EXIT_CODE whatever its own ok was, which offline_update_installed then
        // reads as not installed.
        if (is_restart_required_result(prepared)) {
            // The offline content stays staged for the call after the restart.
            return {true, join_lines({previous_stdout, prepared.stdout_text}), prepared.stderr_text,
                    WINDOWS_RESTART_EXIT_CODE};
        }
        if (!prepared.ok) {
            return {false, join_lines({previous_stdout, prepared.stdout_text}), prepared.stderr_text,
                    prepared.returncode};
        }
        UpdateOptions options;
        options.skip_backup = skip_backup;
        options.compress_backup = compress_backup;
        // With offline set, the script gets -Offline or --offline, and _run_update skips the stack
        // image tags.
        options.offline = true;
        const CommandResult updated = _run_update(options, output_callback, zip_path);
        return {updated.ok, join_lines({previous_stdout, prepared.stdout_text, updated.stdout_text}),
                updated.stderr_text, updated.returncode};
    } catch (const std::exception& e) {
        return failure_from(e);
    }
}

CommandResult DockerBackendBase::stage_offline_package_zips(const QStringList& package_paths,
                                                            const OutputCallback& output_callback) {
    // The offline packages are staged straight into the configured deploy folder.
    return stage_offline_packages(package_paths, config().deploy_dir, output_callback);
}

// Builds the update script's arguments in the form of the deployed scripts, either PowerShell
// switches or shell options. For example, PowerShell with compress_backup and a manager hash, and
// no skips, gives: -CompressBackup -ManagerProcessId <pid> -ManagerSha256 <hash> -ServiceList
// db,web -AutoRollbackOnFailure, then the backup arguments, then -LogPath <path>.
QStringList DockerBackendBase::_update_script_args(const UpdateOptions& options,
                                                   const QString& log_path) const {
    const bool shell = _deploys_shell_scripts();
    auto flag = [shell](const char* powershell_form, const char* shell_form) {
        return QString::fromLatin1(shell ? shell_form : powershell_form);
    };
    QStringList args;
    if (options.skip_backup) {
        args << flag("-SkipBackup", "--skip-backup");
    }
    if (options.compress_backup) {
        args << flag("-CompressBackup", "--compress-backup");
    }
    if (options.offline) {
        args << flag("-Offline", "--offline");
    }
    if (options.skip_docker_update) {
        args << flag("-SkipDockerUpdate", "--skip-docker-update");
    }
    // The manager and service list arguments exist only in the PowerShell form; the shell form
    // never receives them.
    if (!shell) {
        if (options.skip_manager_update) {
            args << QStringLiteral("-SkipManagerUpdate");
        } else {
            // This is the process id of the running manager itself, taken from QCoreApplication.
            args << QStringLiteral("-ManagerProcessId")
                 << QString::number(QCoreApplication::applicationPid());
            if (!options.manager_sha256.isEmpty()) {
                args << QStringLiteral("-ManagerSha256") << options.manager_sha256;
            }
        }
        if (!options.skip_docker_update) {
            // The desired services are joined with commas, for example {"db","web"} becomes
            // "db,web". They are passed only when the components are updated.
            args << QStringLiteral("-ServiceList") << desired_stack_services(config()).join(QLatin1Char(','));
        }
    }
    // Automatic rollback is asked for only when a backup is made and the components are updated.
    // Skipping either leaves the flag out.
    if (!options.skip_backup && !options.skip_docker_update) {
        args << flag("-AutoRollbackOnFailure", "--auto-rollback-on-failure");
    }
    // The update's backup (and the data copy a rollback restores) obeys what a backup from the
    // menu obeys: the configured folder, container, retention and database image.
    args << backup_script_arguments(config(), false, !shell);
    // The log path always comes last, so the script's log can be merged into the result
    // afterwards.
    args << flag("-LogPath", "--log-path") << log_path;
    return args;
}

// A plain update without staging. It begins the previous release copy, runs the update, and
// settles it as installed by the same rule as the package update.
CommandResult DockerBackendBase::update(const UpdateOptions& options, const OutputCallback& output_callback,
                                        const QString& release_zip_path) {
    try {
        PreviousReleaseCopy previous(config());
        if (const QString error = previous.begin(output_callback); !error.isEmpty()) {
            return CommandResult::failure(error);
        }
        const CommandResult ran = _run_update(options, output_callback, release_zip_path);
        return previous.settle(ran, update_counts_as_installed(ran), output_callback);
    } catch (const std::exception& e) {
        return failure_from(e);
    }
}

// Runs one update and gives the script's result with its log. The scripts are first refreshed from
// the package, and a refresh failure returns before any log or script. The stack image tags are
// applied only when asked for and online.
CommandResult DockerBackendBase::_run_update(const UpdateOptions& options,
                                             const OutputCallback& output_callback,
                                             const QString& release_zip_path) {
    try {
        const CommandResult refreshed = refresh_deploy_scripts_from_release_zip(release_zip_path);
        if (!refreshed.ok) {
            return refreshed;
        }
        if (options.respect_stack_image_tags && !options.offline) {
            if (const CommandResult tags = apply_stack_image_tags(); !tags.ok) {
                return tags;
            }
        }
        // Each run gets its own log file named after "update" with a time stamp. The same path
        // goes to the script and to the log merge.
        const QString log_path = _timestamped_log_path(QStringLiteral("update"));
        const CommandResult ran =
            run_script(QStringLiteral("update.ps1"), _update_script_args(options, log_path),
                       config().script_timeout_sec, output_callback);
        const CommandResult result = _with_persisted_command_log(ran, log_path);
        // Without the component update, or when the script failed, the network access step is not
        // run and the result goes back as the script left it.
        if (options.skip_docker_update || !result.ok) {
            return result;
        }
        CommandResult after = _with_web_lan_access(result, output_callback);
        // The update itself is done; the marker lets the bookkeeping tell this from a failed update.
        if (!after.ok && !after.stderr_text.startsWith(NETWORK_ACCESS_FAILED)) {
            after.stderr_text = join_lines({NETWORK_ACCESS_FAILED, after.stderr_text});
        }
        return after;
    } catch (const std::exception& e) {
        return failure_from(e);
    }
}

// Any exception while merging the log gives back the script's result unchanged. A failure to
// persist the log never turns a finished update into an error.
CommandResult DockerBackendBase::_with_persisted_command_log(const CommandResult& result,
                                                             const QString& log_path) {
    try {
        return with_persisted_command_log(result, log_path);
    } catch (const std::exception&) {
        return result;
    }
}

CommandResult DockerBackendBase::start_offline(const OutputCallback& output_callback) {
    try {
        const CommandResult started = run_script(QStringLiteral("start-offline.ps1"), {}, 0, output_callback);
        // The network access step runs only after a successful start; a failed start is returned
        // as it is.
        return started.ok ? _with_web_lan_access(started, output_callback) : started;
    } catch (const std::exception& e) {
        return failure_from(e);
    }
}

CommandResult DockerBackendBase::load_offline_images(const OutputCallback& output_callback) {
    try {
        // Loads the offline images through their script with no arguments, using the same timeout
        // value as start_offline.
        return run_script(QStringLiteral("load-offline-images.ps1"), {}, 0, output_callback);
    } catch (const std::exception& e) {
        return failure_from(e);
    }
}

} // namespace tarnis
