#pragma once

#include "backends/docker_backend_base.h"
#include "backends/network_access.h"
#include "backends/script_bundle.h"
#include "config/json_file.h"
#include "platform/windows_host.h"

#include <QRegularExpression>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnis {

// The fixed log folder of the Windows manager; it does not follow `hollowmark_root`.
inline const QString MANAGER_LOG_DIR = QStringLiteral("C:\\Hollowmark\\Tarnis Manager Logs");

// Present once the prerequisites were confirmed ready on this system; fixed like the log folder.
inline const QString PREREQUISITES_READY_MARKER = QStringLiteral("C:\\Hollowmark\\Tarnis\\Cache\\prerequisites-ready");
inline constexpr int MIN_WSL2_WINDOWS_BUILD = 19041;
// wsl.exe's option that runs a program with its arguments as given. After "--" wsl.exe hands the
// rest of its command line to the distribution's default shell, which would expand "$" and
// backticks inside the double quotes of the Windows command line a second time.
inline const QString WSL_EXEC_OPTION = QStringLiteral("--exec");
// The preparation bundle; the first script is the one started.
inline const QStringList PREREQUISITE_SCRIPT_NAMES = {QStringLiteral("prepare-prerequisites.ps1"),
                                                      QStringLiteral("prerequisite-runtime.ps1")};
inline const QStringList PREREQUISITE_ARCHIVE_DIRS = {QStringLiteral("Release/Tarnis-Deploy/scripts"),
                                                      QStringLiteral("Tarnis-Deploy/scripts")};
inline const QStringList WSL_PREREQUISITE_RESTART_STATES = {QStringLiteral("feature_restart_required"),
                                                            QStringLiteral("engine_restart_required")};
inline const QStringList WSL_PREREQUISITE_BLOCKING_STATES = {
    QStringLiteral("feature_restart_required"), QStringLiteral("engine_restart_required"),
    QStringLiteral("preflight"), QStringLiteral("downloading"), QStringLiteral("importing"),
    QStringLiteral("blocked"), QStringLiteral("failed")};
// The gate's answer while a preparation is pending, followed by the state value.
inline const QString WSL_PREREQUISITE_STATE_MARKER = QStringLiteral("TARNIS_WSL_PREREQUISITE_STATE:");
// The current user's registered WSL distributions, under HKEY_CURRENT_USER.
inline const QString LXSS_REGISTRY_KEY = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Lxss");

const ScriptBundleSpec& PREREQUISITE_BUNDLE();

// The prerequisite state record the preparation scripts write: a JSON object, or an empty object
// when the file is missing, unreadable, not JSON or not an object.
OrderedJson read_wsl_prerequisite_state_file(const QString& path);
// The record's "state" member as written; empty when absent or not text.
QString wsl_prerequisite_state_text(const OrderedJson& state);
// Where the preparation scripts keep that record, under the installation root.
QString wsl_prerequisite_state_path(const QString& hollowmark_root);

// Polling and grace intervals of the elevated runners. `timeout_unit` is the length of one second
// of a run's time-out, so that tests can run long time-outs quickly.
struct ElevationIntervals {
    std::chrono::milliseconds script_poll{400};
    std::chrono::milliseconds program_poll{250};
    std::chrono::milliseconds cancel_grace{10000};
    std::chrono::microseconds timeout_unit{1000000};
};

// The only containers the manager removes on its own.
const QStringList& TARNIS_CONTAINER_NAMES();
// Docker's message for a container whose read-write layer is missing; group 1 is the id.
const QRegularExpression& DOCKER_RW_LAYER_PATTERN();

// The Windows backend: Docker Engine and Compose inside a WSL 2 distribution, reached through
// wsl.exe; PowerShell deployment scripts. Windows facilities come only through the WindowsHost.
// PowerShell's arguments that run a script file without profile, execution policy or window.
QStringList hidden_powershell_file_args(const QString& script_path);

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

    // Compose inside the distribution.
    CommandResult run_compose(const QStringList& args, int timeout = 60, const OutputCallback& output_callback = {},
                              bool auto_start_docker = true, bool auto_track = true) override;
    CommandResult wsl_default_gateway_ip() override;
    // wsl.exe -d <distribution> -u root --exec bash -lc <script>: compose as plugin, plugin binary or
    // stand-alone program, in the compose project folder.
    QStringList _compose_cmd(const QStringList& args) const;
    QStringList _wsl_root_command(const QStringList& args) const;
    QStringList _docker_command(const QStringList& docker_args) const override;
    QString _compose_env_path() const override;
    CommandResult _prepare_prerequisites_for_compose(const OutputCallback& output_callback);
    // Removes a stack container whose read-write layer Docker lost; never a foreign container.
    CommandResult _remove_corrupt_tarnis_container(const QString& container_id, const OutputCallback& output_callback = {});

    // Ends a process tree with taskkill.exe; false on any failure or off Windows.
    bool _taskkill_tree(qint64 pid);
    // Ends a process tree with taskkill.exe and, with `terminate_directly`, then the process itself,
    // on a pool thread, so that a hung taskkill never holds up the caller (the window). False when
    // there is nothing to end.
    bool _end_process_tree_in_background(qint64 pid, bool terminate_directly);

    // The host path of one of the manager's fixed Windows paths.
    QString _fixed_path(const QString& windows_path) const;

    WindowsHost& host() const { return *_host; }

    // Prerequisites and elevated execution.
    CommandResult check_prerequisites() override;
    CommandResult prepare_prerequisites(const OutputCallback& output_callback = {},
                                        bool offline = false) override;
    // Lays the package out again, the host's root.env and .env kept byte for byte; with a backup the
    // old deploy folder is moved into "repair-backups" first and moved back when the repair fails.
    CommandResult repair_from_release_zip(bool backup_existing = true) override;
    CommandResult backup(bool compress = false, const OutputCallback& output_callback = {}) override;
    // The restore also writes a log file (prefix "restore") and shows it in the output.
    CommandResult restore_backup(const QString& backup_path, bool restore_config = false,
                                 const OutputCallback& output_callback = {}) override;
    CommandResult recover_interrupted_run(const QString& kind, const OutputCallback& output_callback = {}) override;
    CommandResult ensure_wsl_docker_running(const OutputCallback& output_callback = {}) override;
    CommandResult current_windows_boot_time() override;
    CommandResult restart_windows() override;
    OrderedJson wsl_prerequisite_state() const;
    QStringList installed_wsl_distros() const;

    // The gate every WSL command passes: empty when commands may run, otherwise why not. When the
    // prerequisite state blocks, the text starts with WSL_PREREQUISITE_STATE_MARKER and `state`
    // receives the record for _prerequisite_state_blocked_result.
    QString _wsl_command_blocker(OrderedJson* state = nullptr);
    // The result of a command refused by a blocking state: the record as one JSON line, the marker
    // with the state, and the state's code.
    static CommandResult _prerequisite_state_blocked_result(const OrderedJson& state);
    static bool _wsl_state_blocks_commands(const OrderedJson& state);
    static int _wsl_state_returncode(const OrderedJson& state);
    static bool _is_blocking_prerequisite_result(const CommandResult& result);
    static bool _is_restart_required_result(int returncode, const QString& out = {}, const QString& err = {});
    // Empty when Windows can run the stack (or the build is unknown, or this is not Windows).
    QString _windows_wsl2_compatibility_error() const;

    // The POSIX shell script that makes sure Docker runs inside the distribution (exit codes 10,
    // 11, 12 for Docker missing, not running, Compose missing).
    static QString _wsl_docker_start_probe_script(bool with_compose_check);
    CommandResult _run_wsl_docker_start_probe(bool with_compose_check);
    CommandResult _probe_wsl_docker_stack();

    QString _wsl_prerequisite_state_file() const;
    QString _prerequisite_runtime_root() const;
    QString _prerequisites_ready_marker() const;
    void _mark_prerequisites_ready();
    void _clear_prerequisites_ready();
    bool _prerequisites_ready() const;

    ScriptBundleResult _resolve_prerequisite_script_path();
    // Creates a folder that scripts are started from with administrator rights and leaves it to the
    // user, the administrators and the system (on Windows); empty when done, otherwise why not.
    QString _secure_elevated_script_folder(const QString& folder);
    QString _secure_installation_root() override;
    void _cleanup_legacy_manager_log_dir();

    CommandResult _run_elevated_powershell_script_with_log_polling(const QString& script_path,
                                                                   const QStringList& script_args, int timeout,
                                                                   const QString& log_path,
                                                                   const OutputCallback& output_callback = {});
    CommandResult _run_elevated_executable(const QString& program, const QStringList& args, int timeout);
    // Passes the log lines after the first `emitted` ones on; gives the new number of lines passed.
    static int _emit_new_log_lines(const QString& log_path, int emitted, const OutputCallback& output_callback);

    const ElevationIntervals& _elevation_intervals() const { return _intervals; }
    void _set_elevation_intervals(const ElevationIntervals& intervals) { _intervals = intervals; }

protected:
    QStringList _installed_script_names() const override;
    bool _deploys_shell_scripts() const override { return false; }
    OutputDecoding _output_decoding() const override { return OutputDecoding::Windows; }
    QString _manager_log_dir() const override;
    bool _cancel_was_requested() override;
    CommandResult _cancelled_step_result() const override;
    void _signal_cancelled_process(qint64 pid) override;
    void _prepare_process(QProcess& process) const override;

    // Set while an elevated process runs; guarded by _process_lock.
    void _set_current_elevated_pid(qint64 pid);
    void _clear_current_elevated_pid_if(qint64 pid);

    // While it lives, a launched elevated process is the one a cancel reaches; when it ends, however
    // the run returns, the process no longer is and its handle is closed.
    class TrackedElevatedProcess {
    public:
        TrackedElevatedProcess(WslDockerCompose& backend, WindowsHost& host, HostProcessHandle process);
        ~TrackedElevatedProcess();
        TrackedElevatedProcess(const TrackedElevatedProcess&) = delete;
        TrackedElevatedProcess& operator=(const TrackedElevatedProcess&) = delete;

    private:
        WslDockerCompose& _backend;
        WindowsHost& _host;
        HostProcessHandle _process;
        qint64 _pid;
    };

private:
    std::shared_ptr<WindowsHost> _host;
    // Serialises the extraction of the prerequisite bundle.
    std::mutex _prerequisite_bundle_lock;
    // The installation root got its protected access list in this process: each release operation
    // stages and refreshes scripts, and the list (set on the whole tree) is set once.
    std::mutex _installation_root_lock;
    bool _installation_root_secured = false;
    // Set before runs start (tests only); read by the runners.
    ElevationIntervals _intervals;

public:
    // Network access after a start: the database on the Windows loopback, the web front end from
    // the local network. Each step repairs what it can before it fails with its error prefix.
    CommandResult ensure_web_lan_access(const OutputCallback& output_callback = {});
    CommandResult ensure_mongodb_local_access(const OutputCallback& output_callback = {});
    // The previous result when it failed; otherwise the step's ok, stderr and code, both outputs
    // joined by an empty line.
    CommandResult _with_web_lan_access(const CommandResult& result,
                                       const OutputCallback& output_callback) override;
    CommandResult _with_mongodb_local_access(const CommandResult& result,
                                             const OutputCallback& output_callback);
    // The database step, then the web step.
    CommandResult _with_managed_network_access(const CommandResult& result,
                                               const OutputCallback& output_callback);
    // The whole stack passes both steps, "web" and "mongodb" their own, other services none.
    CommandResult _after_start(const CommandResult& result, const QString& service,
                               const OutputCallback& output_callback) override;
    // The network-access scripts, extracted into a folder only the user and the administrators can
    // write, or the installed ones; serialised by the network-bundle lock.
    ScriptBundleResult _resolve_network_access_script_path();
    QString _network_access_runtime_root() const;
    // Configure-NetworkAccess.ps1 -CheckOnly, not elevated, output captured.
    CommandResult _run_network_access_check(const QString& script_path);
    // docker inspect of the database container's ports: ok when bound to 127.0.0.1 on `host_port`.
    CommandResult _probe_mongodb_publication(int host_port);
    void _set_loopback_wait(const LoopbackWait& wait) { _loopback_wait = wait; }

public:
    // Storage report and clean-up (wsl_storage.cpp).
    CommandResult storage_report() override;
    CommandResult docker_tarnis_prune(const OutputCallback& output_callback = {}) override;
    CommandResult docker_system_prune(const OutputCallback& output_callback = {}) override;
    CommandResult compact_wsl_disk(const OutputCallback& output_callback = {}) override;
    CommandResult docker_disk_usage() override;
    // The distribution's virtual disk: the registered one, else the one below the installation
    // root; when none exists, the first candidate as the expected location.
    struct WslVhdx {
        QString path;
        bool exists = false;
    };
    WslVhdx _wsl_vhdx_location() const;
    // Where the compaction script is written: a folder only the user and administrators can write.
    QString _wsl_compaction_runtime_root() const;

protected:
    // The compaction script's text; tests put a shell stand-in in its place.
    virtual QString _wsl_compaction_script_text() const;

private:
    // Whether WSL commands may run now (no pending preparation, wsl.exe present).
    bool _storage_commands_allowed();
    // Starts the distribution again after a compaction shut WSL down; a line for the output.
    QString _restart_wsl_after_compaction(const OutputCallback& output_callback);
    // A clean-up inside WSL: starts Docker there when automatic start is on, runs `clean` with the
    // virtual disk's size before it, and keeps the command log; `clean` gets the disk's location.
    CommandResult _run_wsl_cleanup(
        const OutputCallback& output_callback,
        const std::function<CommandResult(const WslVhdx& vhdx, std::optional<qint64> before)>& clean);

private:
    QStringList _network_access_script_args() const;

    // Serialises the extraction of the network-access bundle.
    std::mutex _network_bundle_lock;
    // Set before runs start (tests only).
    LoopbackWait _loopback_wait;
};

} // namespace tarnis
