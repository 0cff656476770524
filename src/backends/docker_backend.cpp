/*
 * Picks the backend for the platform the build targets: WSL Compose over the native Windows host
 * on Windows, Linux Compose elsewhere.
 */
#include "backends/docker_backend.h"

#include "backends/linux_docker_compose.h"
#include "backends/wsl_docker_compose.h"

namespace tarnis {

std::shared_ptr<DockerBackend> create_docker_backend(const AppConfig& config) {
#ifdef Q_OS_WIN
    return std::make_shared<WslDockerCompose>(config, create_native_windows_host());
#else
    return std::make_shared<LinuxDockerCompose>(config);
#endif
}

} // namespace tarnis
