#pragma once

#include "backends/command_result.h"
#include "config/app_config.h"

#include <QProcessEnvironment>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarnis {

// Options of one program run beyond the command and its time-out.
struct RunOptions {
    std::optional<QString> input_text = std::nullopt; // written to standard input as UTF-8
    OutputCallback output_callback = nullptr; // turns on line streaming (ignored when input is given)
    QString cwd = QString(); // working directory of the child; empty: the manager's own
    // False keeps the child out of the current-process slot, so a cancel never hits it and it never
    // clears a pending cancel of the operation (short probes and queries).
    bool auto_track = true;
    // At the time-out, the seconds the program may take to end after the termination signal
    // (see CommandRequest::terminate_grace_sec).
    int terminate_grace_sec = 0;
};

// What apply_release_zip_update does beside staging the package.
struct ReleaseUpdateOptions {
    bool skip_backup = false;
    bool compress_backup = false;
    bool update_docker = true;
    bool update_manager = true; // Windows only
    // The package must carry the new manager (manager/TarnisManager.exe); Linux refuses at once.
    bool require_manager_exe = false;
    bool respect_stack_image_tags = true;
    // The verified release's package hash: the package is hashed again right before it is staged and
    // before its scripts are taken, so a file changed after the download is refused. Empty for a
    // package that was never verified against a release (none is downloaded without one).
    QString expected_sha256;
};

// The update script's switches.
struct UpdateOptions {
    bool skip_backup = false;
    bool compress_backup = false;
    bool offline = false;
    bool skip_docker_update = false;
    bool skip_manager_update = false; // Windows only
    // Windows only: the SHA-256 (hex) of the manager executable as staged from the verified package.
    // The running manager is replaced only by a file with exactly this hash, checked right before
    // the copy; without it the manager is not replaced.
    QString manager_sha256;
    // The configured image tags are written into the compose .env first (never offline).
    bool respect_stack_image_tags = true;
};

// The operation set shared by the Windows (WSL) and the Linux backend. Every operation blocks the
// calling thread and returns a CommandResult; none throws. The window calls them only from
// background tasks.
class DockerBackend {
public:
    virtual ~DockerBackend() = default;

    virtual const AppConfig& config() const = 0;

    // The language of the deployment scripts' messages, handed to every script as TARNIS_LANGUAGE
    // (de, en, fr, es, it); empty leaves the scripts' own default, German. Any thread.
    virtual void set_message_language(const QString& code) = 0;

    // Runs one program (no shell in between) for at most `timeout` seconds.
    virtual CommandResult _run_command(const QStringList& command, int timeout, const RunOptions& options = {}) = 0;

    // Runs a deployment script of the installed release; `timeout` 0 means `script_timeout_sec`.
    virtual CommandResult run_script(const QString& script_name, const QStringList& args = {}, int timeout = 0,
                                     const OutputCallback& output_callback = {}) = 0;

    // Cancels the running operation: signals what it runs now and records the request, so that the
    // operation stops at its next step even when nothing could be signalled. True when something was
    // signalled.
    virtual bool cancel_current() = 0;
    // Forgets a recorded cancel request; the window calls it when an operation starts and ends.
    virtual void clear_cancel_request() = 0;

    // Whether the result asks for a Windows restart (never on Linux).
    virtual bool is_restart_required_result(const CommandResult& result) const = 0;

    // The environment every child gets: the manager's own plus the installation's settings.
    virtual QProcessEnvironment _command_env() const = 0;

    // A new, not yet existing log file path in the manager log folder (the folder is not created).
    virtual QString _timestamped_log_path(const QString& prefix) const = 0;

    // Compose operations. `auto_track` false keeps the run out of the current-process slot.
    virtual CommandResult run_compose(const QStringList& args, int timeout = 60, const OutputCallback& output_callback = {},
                                      bool auto_start_docker = true, bool auto_track = true) = 0;
    // The container list enriched with inspect details.
    virtual CommandResult ps() = 0;
    // One configured service name per line.
    virtual CommandResult compose_services() = 0;
    virtual CommandResult up(const OutputCallback& output_callback = {}) = 0;
    virtual CommandResult down(const OutputCallback& output_callback = {}) = 0;
    virtual CommandResult restart(const OutputCallback& output_callback = {}) = 0;
    // "start", "stop" or "restart" of one service, or of the stack when `service` is empty.
    virtual CommandResult service_action(const QString& action, const QString& service = QString(),
                                         const OutputCallback& output_callback = {}) = 0;
    // Log lines of the given services (all when empty), since a time or the last log_tail_lines.
    virtual CommandResult logs(const QStringList& services = {}, const QString& since = QString()) = 0;
    virtual CommandResult apply_remote_policy(const OutputCallback& output_callback = {}) = 0;
    virtual CommandResult ensure_root_env_secrets() = 0;
    virtual CommandResult apply_stack_image_tags() = 0;
    // Logs Docker in to the image registry; the token goes to the program's standard input only.
    virtual CommandResult ghcr_login(const QString& token) = 0;
    // The host's address as seen from the Docker host.
    virtual CommandResult wsl_default_gateway_ip() = 0;
    // Makes sure the Docker Engine answers, starting it where that is allowed.
    virtual CommandResult ensure_wsl_docker_running(const OutputCallback& output_callback = {}) = 0;

    // Whether Docker, Compose and the compose file are in place (marks the prerequisites ready).
    virtual CommandResult check_prerequisites() = 0;
    // Whether the deployment is in place: one "[OK|FEHLT|OPTIONAL FEHLT] label: path" line per item;
    // a missing required item fails with "Fehlende Komponenten: " and the missing labels.
    virtual CommandResult check_installation() = 0;
    // The installation check, then the prerequisite check; the host is ready when both pass.
    virtual CommandResult check_full_installation() = 0;
    // Prepares Docker and Compose with administrator or root rights (online, or from the offline
    // prerequisites of the deployment).
    virtual CommandResult prepare_prerequisites(const OutputCallback& output_callback = {},
                                                bool offline = false) = 0;

    // Release package. The package path defaults to resolve_release_zip_path where it may be empty.
    // Replaces the deployment scripts in scripts_dir with the package's; nothing to do without package.
    virtual CommandResult
    refresh_deploy_scripts_from_release_zip(const QString& release_zip_path = QString()) = 0;
    // Lays the package's deploy files out in deploy_dir, keeping the host's root.env and the
    // operator's lines of its .env.
    virtual CommandResult stage_deploy_files_from_release_zip(const QString& release_zip_path,
                                                              const OutputCallback& output_callback = {}) = 0;
    // Repairs what is missing (installation, then prerequisites); on Windows exit code 3010 with ok
    // true asks for a restart before it is called again.
    virtual CommandResult continue_installation(const OutputCallback& output_callback = {}) = 0;
    // Lays the package out again, after moving the old deploy folder to "repair-backups" when asked.
    virtual CommandResult repair_from_release_zip(bool backup_existing = true) = 0;

    // Offline packages and release update application.
    // Stages a downloaded package and runs the update script; stdout starts with the staging's.
    virtual CommandResult apply_release_zip_update(const QString& release_zip_path,
                                                   const ReleaseUpdateOptions& options = {},
                                                   const OutputCallback& output_callback = {}) = 0;
    // Stages the release package and the offline packages, then continues as below.
    virtual CommandResult install_offline_package_zips(const QStringList& package_paths,
                                                       bool skip_backup = true, bool compress_backup = false,
                                                       const OutputCallback& output_callback = {}) = 0;
    // The second half of an offline installation, run again after a Windows restart; exit code
    // 3010 with ok true asks for another restart. The package defaults to resolve_release_zip_path.
    virtual CommandResult continue_staged_offline_install(bool skip_backup = true,
                                                          bool compress_backup = false,
                                                          const OutputCallback& output_callback = {},
                                                          const QString& release_zip_path = QString(),
                                                          const QString& previous_stdout = QString()) = 0;
    // Copies the offline content of the packages into deploy_dir (OFFLINE_PACKAGES_STAGED on success).
    virtual CommandResult stage_offline_package_zips(const QStringList& package_paths,
                                                     const OutputCallback& output_callback = {}) = 0;
    // Runs the update script of the installed release (scripts refreshed from the package first).
    virtual CommandResult update(const UpdateOptions& options = {},
                                 const OutputCallback& output_callback = {},
                                 const QString& release_zip_path = QString()) = 0;
    virtual CommandResult start_offline(const OutputCallback& output_callback = {}) = 0;
    virtual CommandResult load_offline_images(const OutputCallback& output_callback = {}) = 0;
    // Runs the package's diagnostics script: a ZIP at `output_path` with container states, logs and
    // the manager's logs, every secret redacted.
    virtual CommandResult collect_diagnostics(const QString& output_path,
                                              const OutputCallback& output_callback = {}) = 0;

    // Backups, made and restored by the deployment's backup and restore scripts. A new backup below
    // backup_root, older ones removed as backup_retention_days says; packed as ZIP when asked.
    virtual CommandResult backup(bool compress = false, const OutputCallback& output_callback = {}) = 0;
    // Refreshes the deployment scripts from the release package, then restores the backup folder,
    // with root.env and .env when asked.
    virtual CommandResult restore_backup(const QString& backup_path, bool restore_config = false,
                                         const OutputCallback& output_callback = {}) = 0;
    // Rolls back (or finishes) a data-bearing run of `kind` ("restore", "update") that left its
    // journal behind; waits for a run that still holds it. The last output line names the outcome
    // (see recovery_outcome).
    virtual CommandResult recover_interrupted_run(const QString& kind, const OutputCallback& output_callback = {}) = 0;

    // Storage report and clean-up. The report is always ok: stdout holds one JSON object of
    // figures in bytes, null where a figure could not be read.
    virtual CommandResult storage_report() = 0;
    // Removes what the compose project owns: containers, networks, volumes and its images.
    virtual CommandResult docker_tarnis_prune(const OutputCallback& output_callback = {}) = 0;
    // The Tarnis clean-up, then Docker's prune of everything unused in the whole engine.
    virtual CommandResult docker_system_prune(const OutputCallback& output_callback = {}) = 0;
    // Stops the stack and compacts the WSL virtual disk with administrator rights (Windows only).
    virtual CommandResult compact_wsl_disk(const OutputCallback& output_callback = {}) = 0;
    // Docker's own disk-usage report ("docker system df"), plain and verbose, one JSON text a line,
    // read without starting Docker: what the clean-ups can free is estimated from it.
    virtual CommandResult docker_disk_usage() = 0;

    // Windows only; Linux answers with a fixed marker and starts nothing.
    virtual CommandResult current_windows_boot_time() = 0;
    virtual CommandResult restart_windows() = 0;
};

// The backend of the running system: LinuxDockerCompose on Linux, WslDockerCompose elsewhere.
std::shared_ptr<DockerBackend> create_docker_backend(const AppConfig& config);

} // namespace tarnis
