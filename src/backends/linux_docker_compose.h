#pragma once

#include "backends/docker_backend_base.h"

#include <QMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnis {

class EngineStatusReader;

// $XDG_STATE_HOME (or ~/.local/state)/Hollowmark/TarnisManager/logs.
QString linux_manager_log_dir();

// Deployment scripts are named by their Windows names everywhere and mapped to their shell twins.
const QMap<QString, QString>& SCRIPT_NAME_MAP();
QString linux_script_name(const QString& script_name);

// The marker file that the last prerequisite check or preparation succeeded.
QString linux_prerequisites_ready_marker();

inline const QString LINUX_MANAGER_PACKAGE_REQUIRED = QStringLiteral("TARNIS_LINUX_MANAGER_PACKAGE_REQUIRED");
// What a cancelled program reports on Linux: the termination signal's negative number.
inline constexpr int LINUX_CANCELLED_EXIT_CODE = -15;

// Gives `folder` and everything below it to the user and group: links are changed themselves and
// never followed or descended through, and nothing above the folder is touched. The error's text,
// or an empty text.
QString change_owner_without_following_links(const QString& folder, unsigned uid, unsigned gid);

// The Linux backend: the host's own Docker Engine and Compose, shell twins of the scripts.
class LinuxDockerCompose : public DockerBackendBase {
public:
    explicit LinuxDockerCompose(AppConfig config);

    CommandResult run_script(const QString& script_name, const QStringList& args = {}, int timeout = 0,
                             const OutputCallback& output_callback = {}) override;
    bool cancel_current() override;
    bool is_restart_required_result(const CommandResult&) const override { return false; }

    CommandResult run_compose(const QStringList& args, int timeout = 60,
                              const OutputCallback& output_callback = {}, bool auto_start_docker = true,
                              bool auto_track = true) override;
    // Asks the Docker Engine's API over its local Unix socket where it can, else compose and docker
    // inspect (linux_status_read.cpp).
    CommandResult ps() override;
    CommandResult ensure_wsl_docker_running(const OutputCallback& output_callback = {}) override;
    CommandResult wsl_default_gateway_ip() override;
    CommandResult check_prerequisites() override;
    // Runs the package's prepare-prerequisites.sh with root rights (log in the manager log folder)
    // and writes the ready marker when it succeeds; the marker is deleted first.
    CommandResult prepare_prerequisites(const OutputCallback& output_callback = {},
                                        bool offline = false) override;
    // With a backup the old deploy folder is moved aside and its root.env and .env carried into the
    // new one (root.env byte for byte, .env merged); a failed staging moves the old folder back.
    CommandResult repair_from_release_zip(bool backup_existing = true) override;
    CommandResult backup(bool compress = false, const OutputCallback& output_callback = {}) override;
    CommandResult restore_backup(const QString& backup_path, bool restore_config = false,
                                 const OutputCallback& output_callback = {}) override;
    CommandResult recover_interrupted_run(const QString& kind, const OutputCallback& output_callback = {}) override;
    // Refuses a package that must carry a new manager (LINUX_MANAGER_PACKAGE_REQUIRED), before
    // anything is staged: the Linux manager updates only through its distribution package.
    CommandResult apply_release_zip_update(const QString& release_zip_path,
                                           const ReleaseUpdateOptions& options = {},
                                           const OutputCallback& output_callback = {}) override;

    // Windows-only operations answer with a fixed marker on Linux and start nothing.
    CommandResult current_windows_boot_time() override;
    CommandResult restart_windows() override;

    // Storage report and clean-up (linux_storage.cpp); the disk compaction exists only on Windows.
    CommandResult storage_report() override;
    CommandResult docker_tarnis_prune(const OutputCallback& output_callback = {}) override;
    CommandResult docker_system_prune(const OutputCallback& output_callback = {}) override;
    CommandResult compact_wsl_disk(const OutputCallback& output_callback = {}) override;
    CommandResult docker_disk_usage() override;

    QString _script_path(const QString& script_name) const;
    // The compose program and its first argument: found by the first call and kept (see
    // _compose_program).
    QStringList _compose_base_command();
    // Runs the root helper (tarnis-root-helper beside the manager) with these arguments, a verb
    // first: directly as root, else through pkexec, else sudo -n; never through `env` or a shell.
    // A child that runs as root cannot be signalled by the manager, so with a log path a cancel
    // file "<log path>.cancel" is passed (--cancel-file=) and a cancel writes it; the helper's
    // script watches it.
    CommandResult _run_elevated_command(const QStringList& helper_args, int timeout,
                                        const OutputCallback& output_callback = {},
                                        const QString& log_path = {});

protected:
    // The Compose that runs the stack's commands and its answer to "version".
    struct ComposeProgram {
        QStringList base;
        QString version_output;
        // The run of "docker compose version", for the prerequisite check's report.
        CommandResult plugin_probe;
        bool found = false;
    };
    // Asks the system which Compose it has: the Docker plugin, else a stand-alone docker-compose.
    ComposeProgram _probe_compose_program();
    // The Compose found by an earlier call, or a fresh probe. Polling runs compose every few seconds
    // and the probe costs as much as the listing itself, so the answer is kept until a compose run
    // fails (the program may have been removed, replaced or upgraded).
    ComposeProgram _compose_program();
    void _forget_compose_program();

    QStringList _installed_script_names() const override;
    bool _checks_write_access() const override { return true; }
    bool _deploys_shell_scripts() const override { return true; }
    // Has the root helper stage the package with root rights.
    std::optional<CommandResult> _stage_with_root_rights(const QString& release_zip_path,
                                                         const OutputCallback& output_callback,
                                                         const QStringList& excluded_folders) override;
    // The root helper program; a test may point elsewhere.
    virtual QString _root_helper_program() const;
    OutputDecoding _output_decoding() const override { return OutputDecoding::Linux; }
    QString _manager_log_dir() const override { return linux_manager_log_dir(); }
    QStringList _docker_command(const QStringList& docker_args) const override;
    QString _compose_env_path() const override;
    void _prepare_process(QProcess& process) const override;
    CommandResult _cancelled_step_result() const override;
    void _signal_cancelled_process(qint64 pid) override;
    // The effective user id; a test can pretend not to be root.
    virtual unsigned _effective_uid() const;

private:
    std::mutex _compose_lock;
    std::optional<ComposeProgram> _known_compose;
    // The status read's connection and what it keeps between polls.
    const std::shared_ptr<EngineStatusReader> _engine_status;
};

} // namespace tarnis
