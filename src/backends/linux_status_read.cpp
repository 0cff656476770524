// The Linux status read: the Docker Engine's API where the Engine is reached through a local Unix
// socket, compose and docker inspect everywhere else.
#include "backends/engine_api_status.h"
#include "backends/linux_docker_compose.h"

#include <QDir>

namespace tarnis {

namespace {

constexpr int PROJECT_CONFIG_TIMEOUT = 30;

} // namespace

CommandResult LinuxDockerCompose::ps() {
    const QDir project_dir(config().compose_project_dir);
    EngineStatusRequest request;
    request.env = _command_env();
    request.project_files = {project_dir.filePath(config().compose_file),
                             project_dir.filePath(QStringLiteral(".env"))};
    request.project_config = [this] {
        return run_compose({QStringLiteral("config"), QStringLiteral("--format"), QStringLiteral("json")},
                           PROJECT_CONFIG_TIMEOUT, {}, false, false);
    };
    if (std::optional<CommandResult> result = _engine_status->read(request)) {
        return *result;
    }
    return DockerBackendBase::ps();
}

} // namespace tarnis
