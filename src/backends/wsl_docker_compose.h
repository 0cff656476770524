#pragma once

#include "backends/docker_backend_base.h"
#include "platform/windows_host.h"

#include <memory>

namespace tarnis {

// The fixed log folder of the Windows manager; it does not follow `hollowmark_root`.
inline const QString MANAGER_LOG_DIR = QStringLiteral("C:\\Hollowmark\\Tarnis Manager Logs");

// The Windows backend: Docker Engine and Compose inside a WSL 2 distribution, reached through
// wsl.exe; PowerShell deployment scripts. Windows facilities come only through the WindowsHost.
class WslDockerCompose : public DockerBackendBase {
public:
    WslDockerCompose(AppConfig config, std::shared_ptr<WindowsHost> host);

    CommandResult run_script(const QString& script_name, const QStringList& args = {}, int timeout = 0,
                             const OutputCallback& output_callback = {}) override;
    bool cancel_current() override;
    bool is_restart_required_result(const CommandResult& result) const override;
    QProcessEnvironment _command_env() const override;

    // A Windows system program ("wsl.exe", "WindowsPowerShell\v1.0\powershell.exe", ...): WINDIR's
    // "Sysnative", then "System32", then the bare file name for the program search path.
    QString _system_executable(const QString& relative) const;
    QString _wsl_exe() const;
    QString _powershell_exe() const;
    bool _is_wsl_available() const;

    // Ends a process tree with taskkill.exe; false on any failure or off Windows.
    bool _taskkill_tree(qint64 pid);

    // The host path of one of the manager's fixed Windows paths.
    QString _fixed_path(const QString& windows_path) const;

    WindowsHost& host() const { return *_host; }

protected:
    OutputDecoding _output_decoding() const override { return OutputDecoding::Windows; }
    QString _manager_log_dir() const override;
    void _on_tracked_run_started() override;
    bool _cancel_was_requested() override;
    void _prepare_process(QProcess& process) const override;

    // Set while the prerequisite preparation or an elevated process runs; guarded by _process_lock.
    void _set_current_cancel_file(const QString& path);
    void _set_current_elevated_pid(qint64 pid);

private:
    std::shared_ptr<WindowsHost> _host;
    // Guarded by _process_lock.
    bool _cancel_requested = false;
    QString _current_cancel_file;
    qint64 _current_elevated_pid = 0;
};

} // namespace tarnis
