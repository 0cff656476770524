// The diagnostics ZIP for support: the package's script does the collecting and the redaction; the
// manager decides where the ZIP goes, so that it can show the folder afterwards.
#include "backends/diagnostics.h"

#include "backends/docker_backend_base.h"

namespace tarnis {

QString diagnostics_zip_path(const QString& hollowmark_root, const QDateTime& now) {
    const QString folder = join_native_path(hollowmark_root, QStringLiteral("diagnostics"));
    return join_native_path(
        folder,
        QStringLiteral("tarnis-diagnostics-%1.zip").arg(now.toString(QStringLiteral("yyyyMMdd-HHmmss"))));
}

QStringList diagnostics_script_arguments(const QString& output_path, const QString& manager_log_dir,
                                         bool shell) {
    QStringList args = {shell ? QStringLiteral("--output-path") : QStringLiteral("-OutputPath"), output_path};
    if (!manager_log_dir.isEmpty()) {
        args << (shell ? QStringLiteral("--manager-log-dir") : QStringLiteral("-ManagerLogDir"))
             << manager_log_dir;
    }
    return args;
}

CommandResult DockerBackendBase::collect_diagnostics(const QString& output_path,
                                                     const OutputCallback& output_callback) {
    try {
        return run_script(
            QStringLiteral("collect-diagnostics.ps1"),
            diagnostics_script_arguments(output_path, _manager_log_dir(), _deploys_shell_scripts()), 0,
            output_callback);
    } catch (const std::exception& e) {
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

} // namespace tarnis
