#include "backends/wsl_docker_compose.h"

#include "config/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace tarnis {

WslDockerCompose::WslDockerCompose(AppConfig config, std::shared_ptr<WindowsHost> host)
    : DockerBackendBase(std::move(config)), _host(std::move(host)) {}

QString WslDockerCompose::_manager_log_dir() const {
    return _fixed_path(MANAGER_LOG_DIR);
}

QString WslDockerCompose::_fixed_path(const QString& windows_path) const {
    return QString::fromStdString(_host->fixed_path(windows_path.toStdString()));
}

void WslDockerCompose::_on_tracked_run_started() {
    _cancel_requested = false;
}

bool WslDockerCompose::_cancel_was_requested() {
    std::lock_guard guard(_process_lock);
    return _cancel_requested;
}

void WslDockerCompose::_prepare_process(QProcess& process) const {
#ifdef Q_OS_WIN
    const auto flags = _host->no_window_creation_flags();
    process.setCreateProcessArgumentsModifier(
        [flags](QProcess::CreateProcessArguments* args) { args->flags |= flags; });
#else
    Q_UNUSED(process);
#endif
}

void WslDockerCompose::_set_current_cancel_file(const QString& path) {
    std::lock_guard guard(_process_lock);
    _current_cancel_file = path;
}

void WslDockerCompose::_set_current_elevated_pid(qint64 pid) {
    std::lock_guard guard(_process_lock);
    _current_elevated_pid = pid;
}

bool WslDockerCompose::is_restart_required_result(const CommandResult& result) const {
    return result.returncode == WINDOWS_RESTART_EXIT_CODE || result.returncode == WINDOWS_RESTART_ALT_EXIT_CODE;
}

QProcessEnvironment WslDockerCompose::_command_env() const {
    QProcessEnvironment env = DockerBackendBase::_command_env();
    env.insert(QStringLiteral("TARNIS_WSL_DISTRO"), config().wsl_distribution);
    return env;
}

QString WslDockerCompose::_system_executable(const QString& relative) const {
    QString bare = relative;
    bare.replace(QLatin1Char('/'), QLatin1Char('\\'));
    bare = bare.section(QLatin1Char('\\'), -1);
    if (!_host->is_windows()) {
        return bare;
    }
    QString windir = qEnvironmentVariable("WINDIR");
    if (windir.isEmpty()) {
        windir = QStringLiteral("C:\\Windows");
    }
    for (const QString& folder : {QStringLiteral("Sysnative"), QStringLiteral("System32")}) {
        const QString candidate = join_native_path(join_native_path(windir, folder), relative);
        if (QFileInfo::exists(candidate)) {
            return candidate;
        }
    }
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
    return QFileInfo::exists(wsl) || !QStandardPaths::findExecutable(QStringLiteral("wsl.exe")).isEmpty();
}

CommandResult WslDockerCompose::run_script(const QString& script_name, const QStringList& args, int timeout,
                                           const OutputCallback& output_callback) {
    const QString script_path = join_native_path(config().scripts_dir, script_name);
    if (!QFileInfo::exists(script_path)) {
        return CommandResult::failure(QStringLiteral("Script nicht gefunden: %1").arg(script_path));
    }
    QStringList command = {_powershell_exe(), QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"),
                           QStringLiteral("Bypass"), QStringLiteral("-File"), script_path};
    command += args;
    return _run_command(command, timeout > 0 ? timeout : config().script_timeout_sec,
                        {.output_callback = output_callback});
}

bool WslDockerCompose::_taskkill_tree(qint64 pid) {
    if (!_host->is_windows() || pid <= 0) {
        return false;
    }
    const CommandResult result =
        _run_command({_system_executable(QStringLiteral("taskkill.exe")), QStringLiteral("/PID"), QString::number(pid),
                      QStringLiteral("/T"), QStringLiteral("/F")},
                     10, {.auto_track = false});
    return result.returncode == 0 && result.ok;
}

bool WslDockerCompose::cancel_current() {
    qint64 pid = 0;
    qint64 elevated_pid = 0;
    QString cancel_file;
    {
        std::lock_guard guard(_process_lock);
        pid = _current_pid;
        elevated_pid = _current_elevated_pid;
        cancel_file = _current_cancel_file;
        _cancel_requested = true;
    }
    bool signalled = false;
    if (!cancel_file.isEmpty()) {
        QDir().mkpath(QFileInfo(cancel_file).absolutePath());
        signalled = write_file_atomically(cancel_file, QByteArrayLiteral("cancelled\n")).isEmpty() || signalled;
    }
    if (pid > 0) {
        const bool tree = _taskkill_tree(pid);
        const bool direct = _host->terminate_process(pid, COMMAND_CANCELLED_EXIT_CODE);
        signalled = tree || direct || signalled;
    }
    if (elevated_pid > 0) {
        signalled = _taskkill_tree(elevated_pid) || signalled;
    }
    return signalled;
}

} // namespace tarnis
