#pragma once

#include "backends/docker_backend_base.h"

#include <QMap>

namespace tarnis {

// $XDG_STATE_HOME (or ~/.local/state)/Hollowmark/TarnisManager/logs.
QString linux_manager_log_dir();

// Deployment scripts are named by their Windows names everywhere and mapped to their shell twins.
const QMap<QString, QString>& SCRIPT_NAME_MAP();
QString linux_script_name(const QString& script_name);

// The marker file that the last prerequisite check or preparation succeeded.
QString linux_prerequisites_ready_marker();

inline const QString LINUX_MANAGER_PACKAGE_REQUIRED = QStringLiteral("TARNIS_LINUX_MANAGER_PACKAGE_REQUIRED");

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
    CommandResult ensure_wsl_docker_running(const OutputCallback& output_callback = {}) override;
    CommandResult wsl_default_gateway_ip() override;
    CommandResult check_prerequisites() override;
    // Runs the package's prepare-prerequisites.sh with root rights (log in the manager log folder)
    // and writes the ready marker when it succeeds; the marker is deleted first.
    CommandResult prepare_prerequisites(const OutputCallback& output_callback = {}, bool offline = false);

    // Windows-only operations answer with a fixed marker on Linux and start nothing.
    CommandResult current_windows_boot_time() override;
    CommandResult restart_windows() override;
    CommandResult compact_wsl_disk();

    QString _script_path(const QString& script_name) const;
    // The compose program and its first argument, chosen on every call.
    QStringList _compose_base_command();
    // Runs a command with root rights: directly as root, else through pkexec, else sudo -n.
    CommandResult _run_elevated_command(const QStringList& command, int timeout,
                                        const OutputCallback& output_callback = {});

protected:
    QStringList _installed_script_names() const override;
    OutputDecoding _output_decoding() const override { return OutputDecoding::Linux; }
    QString _manager_log_dir() const override { return linux_manager_log_dir(); }
    QStringList _docker_command(const QStringList& docker_args) const override;
    QString _compose_env_path() const override;
    void _prepare_process(QProcess& process) const override;
    // The effective user id; a test can pretend not to be root.
    virtual unsigned _effective_uid() const;
};

} // namespace tarnis
