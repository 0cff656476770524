/*
 * Adapts the Docker backend base to Windows, with Docker and Compose running inside a WSL
 * distribution, and gets every Windows facility through the shared WindowsHost: fixed paths,
 * window-less process creation, process termination and the restart exit codes. System programs
 * are looked up under WINDIR's Sysnative folder, then System32, and otherwise left as a bare name
 * for the search path. Scripts run through PowerShell under the configured time-out. Cancelling
 * writes the cancel file, then ends the current process tree and the elevated process tree on pool
 * threads, so the caller never waits on taskkill.
 */
#include "backends/wsl_docker_compose.h"

#include "config/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThreadPool>

namespace tarnis {

WslDockerCompose::WslDockerCompose(AppConfig config, std::shared_ptr<WindowsHost> host)
    : DockerBackendBase(std::move(config)), _host(std::move(host)) {}

QString WslDockerCompose::_manager_log_dir() const {
    return _fixed_path(MANAGER_LOG_DIR);
}

QString WslDockerCompose::_fixed_path(const QString& windows_path) const {
    return QString::fromStdString(_host->fixed_path(windows_path.toStdString()));
}

bool WslDockerCompose::_cancel_was_requested() {
    return _operation_cancel_requested();
}

CommandResult WslDockerCompose::_cancelled_step_result() const {
    return cancelled_result(QString(), QString());
}

void WslDockerCompose::_signal_cancelled_process(qint64 pid) {
    _end_process_tree_in_background(pid, true);
}

void WslDockerCompose::_prepare_process(QProcess& process) const {
#ifdef Q_OS_WIN
    // The host's flags are OR-ed into whatever QProcess already passes to process creation, for
    // every process the base class starts.
    const auto flags = _host->no_window_creation_flags();
    process.setCreateProcessArgumentsModifier(
        [flags](QProcess::CreateProcessArguments* args) { args->flags |= flags; });
#else
    Q_UNUSED(process);
#endif
}

void WslDockerCompose::_set_current_elevated_pid(qint64 pid) {
    // The same lock guards _clear_current_elevated_pid_if, so setting and clearing the pid never
    // interleave.
    std::lock_guard guard(_process_lock);
    _current_elevated_pid = pid;
}

bool WslDockerCompose::is_restart_required_result(const CommandResult& result) const {
    // Either of the two restart codes counts; every other code, including 0, does not.
    return result.returncode == WINDOWS_RESTART_EXIT_CODE || result.returncode == WINDOWS_RESTART_ALT_EXIT_CODE;
}

QProcessEnvironment WslDockerCompose::_command_env() const {
    QProcessEnvironment env = DockerBackendBase::_command_env();
    // Added on top of the base environment, so scripts and commands learn the configured
    // distribution.
    env.insert(QStringLiteral("TARNIS_WSL_DISTRO"), config().wsl_distribution);
    return env;
}

QString WslDockerCompose::_system_executable(const QString& relative) const {
    QString bare = relative;
    // Example: "WindowsPowerShell\v1.0\powershell.exe" becomes the bare name "powershell.exe"; off
    // Windows that bare name is returned at once.
    bare.replace(QLatin1Char('/'), QLatin1Char('\\'));
    bare = bare.section(QLatin1Char('\\'), -1);
    if (!_host->is_windows()) {
        return bare;
    }
    QString windir = qEnvironmentVariable("WINDIR");
    if (windir.isEmpty()) {
        windir = QStringLiteral("C:\\Windows");
    }
    // Sysnative comes first because a 32-bit process sees the 64-bit system folder only under that
    // name; in a 64-bit process it does not exist and System32 matches.
    for (const QString& folder : {QStringLiteral("Sysnative"), QStringLiteral("System32")}) {
        const QString candidate = join_native_path(join_native_path(windir, folder), relative);
        if (QFileInfo::exists(candidate)) {
            return candidate;
        }
    }
    // When neither candidate exists, the bare name leaves the lookup to the program search path.
    return bare;
}

QString WslDockerCompose::_wsl_exe() const {
    return _system_executable(QStringLiteral("wsl.exe"));
}

QString WslDockerCompose::_powershell_exe() const {
    return _system_executable(QStringLiteral("WindowsPowerShell\\v1.0\\powershell.exe"));
}

bool WslDockerCompose::_is_wsl_available() const {
    const QString wsl = _wsl_exe();
    // The resolved path may be a bare name, so the search path is checked as a second way to find
    // wsl.exe.
    return QFileInfo::exists(wsl) || !QStandardPaths::findExecutable(QStringLiteral("wsl.exe")).isEmpty();
}

CommandResult WslDockerCompose::run_script(const QString& script_name, const QStringList& args, int timeout,
                                           const OutputCallback& output_callback) {
    const QString script_path = join_native_path(config().scripts_dir, script_name);
    // A missing script fails without starting PowerShell.
    if (!QFileInfo::exists(script_path)) {
        return CommandResult::failure(QStringLiteral("Script nicht gefunden: %1").arg(script_path));
    }
    QStringList command = {_powershell_exe(), QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"),
                           QStringLiteral("Bypass"), QStringLiteral("-File"), script_path};
    command += args;
    // A time-out of zero or less falls back to the configured script time-out.
    return _run_command(command, timeout > 0 ? timeout : config().script_timeout_sec,
                        {.output_callback = output_callback});
}

namespace {

// taskkill.exe /PID <pid> /T /F: ends the process and everything it started.
bool run_taskkill(const QString& taskkill, const QProcessEnvironment& env, qint64 pid) {
    CommandRequest request;
    request.command = {taskkill, QStringLiteral("/PID"), QString::number(pid), QStringLiteral("/T"),
                       QStringLiteral("/F")};
    request.timeout_sec = 10;
    request.environment = env;
    request.decoding = OutputDecoding::Windows;
    const CommandOutcome outcome = run_process(request);
    // A crash, a time-out or a non-zero exit all count as failure.
    return outcome.kind == CommandOutcome::Kind::Exited && outcome.exit_code == 0;
}

} // namespace

bool WslDockerCompose::_taskkill_tree(qint64 pid) {
    // Off Windows, or for a non-positive pid, nothing is run.
    if (!_host->is_windows() || pid <= 0) {
        return false;
    }
    return run_taskkill(_system_executable(QStringLiteral("taskkill.exe")), _command_env(), pid);
}

bool WslDockerCompose::_end_process_tree_in_background(qint64 pid, bool terminate_directly) {
    if (pid <= 0) {
        return false;
    }
    // The tree first: taskkill finds the children through their living parent.
    const QString taskkill =
        _host->is_windows() ? _system_executable(QStringLiteral("taskkill.exe")) : QString();
    // The task captures its own shared_ptr to the host and copies of the path and environment, so
    // it does not touch this object once it is queued.
    QThreadPool::globalInstance()->start([host = _host, taskkill, env = _command_env(), pid, terminate_directly] {
        if (!taskkill.isEmpty()) {
            run_taskkill(taskkill, env, pid);
        }
        if (terminate_directly) {
            host->terminate_process(pid, COMMAND_CANCELLED_EXIT_CODE);
        }
    });
    // True only means that the work was queued, not that the process has ended.
    return true;
}

bool WslDockerCompose::cancel_current() {
    const CancelTargets targets = _record_cancel_request();
    bool signalled = false;
    if (!targets.cancel_file.isEmpty()) {
        signalled = _write_cancel_file(targets.cancel_file);
    }
    // The call stands before the ||, so it runs even when the cancel file was already written.
    signalled = _end_process_tree_in_background(targets.pid, true) || signalled;
    // The elevated process is left to its cancel file and the runner's grace period.
    signalled = _end_process_tree_in_background(targets.elevated_pid, false) || signalled;
    return signalled;
}

} // namespace tarnis
