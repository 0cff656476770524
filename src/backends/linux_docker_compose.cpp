#include "backends/linux_docker_compose.h"

#include <QDir>
#include <QFileInfo>

#include <csignal>

namespace tarnis {

QString linux_manager_log_dir() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty()) {
        base = QDir::home().filePath(QStringLiteral(".local/state"));
    }
    return QDir(base).filePath(QStringLiteral("Hollowmark/TarnisManager/logs"));
}

const QMap<QString, QString>& SCRIPT_NAME_MAP() {
    static const QMap<QString, QString> map = {
        {QStringLiteral("Ensure-RootEnvSecrets.ps1"), QStringLiteral("ensure-root-env-secrets.sh")},
        {QStringLiteral("Test-DeploymentHealth.ps1"), QStringLiteral("test-deployment-health.sh")},
        {QStringLiteral("backup.ps1"), QStringLiteral("backup.sh")},
        {QStringLiteral("collect-diagnostics.ps1"), QStringLiteral("collect-diagnostics.sh")},
        {QStringLiteral("load-offline-images.ps1"), QStringLiteral("load-offline-images.sh")},
        {QStringLiteral("prepare-prerequisites.ps1"), QStringLiteral("prepare-prerequisites.sh")},
        {QStringLiteral("restore.ps1"), QStringLiteral("restore.sh")},
        {QStringLiteral("start-offline.ps1"), QStringLiteral("start-offline.sh")},
        {QStringLiteral("start.ps1"), QStringLiteral("start.sh")},
        {QStringLiteral("stop.ps1"), QStringLiteral("stop.sh")},
        {QStringLiteral("update.ps1"), QStringLiteral("update.sh")},
    };
    return map;
}

QString linux_script_name(const QString& script_name) {
    if (SCRIPT_NAME_MAP().contains(script_name)) {
        return SCRIPT_NAME_MAP().value(script_name);
    }
    if (script_name.endsWith(QStringLiteral(".ps1"))) {
        return script_name.chopped(4) + QStringLiteral(".sh");
    }
    return script_name;
}

LinuxDockerCompose::LinuxDockerCompose(AppConfig config) : DockerBackendBase(std::move(config)) {}

QString LinuxDockerCompose::_script_path(const QString& script_name) const {
    return join_native_path(config().scripts_dir, linux_script_name(script_name));
}

CommandResult LinuxDockerCompose::run_script(const QString& script_name, const QStringList& args, int timeout,
                                             const OutputCallback& output_callback) {
    const QString script_path = _script_path(script_name);
    if (!QFileInfo::exists(script_path)) {
        return CommandResult::failure(QStringLiteral("Script nicht gefunden: %1").arg(script_path));
    }
    QStringList command = {QStringLiteral("bash"), script_path};
    command += args;
    return _run_command(command, timeout > 0 ? timeout : config().script_timeout_sec,
                        {.output_callback = output_callback});
}

bool LinuxDockerCompose::cancel_current() {
    std::lock_guard guard(_process_lock);
    return _current_pid > 0 && ::kill(static_cast<pid_t>(_current_pid), SIGTERM) == 0;
}

} // namespace tarnis
