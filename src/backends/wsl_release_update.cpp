// The Windows side of applying an update: the web access step after the stack came up.
#include "backends/wsl_docker_compose.h"

namespace tarnis {

CommandResult WslDockerCompose::_after_update(const CommandResult& result,
                                              const OutputCallback& output_callback) {
    // A started "web" service passes the web access step only, which is what an update needs.
    return result.ok ? _after_start(result, QStringLiteral("web"), output_callback) : result;
}

} // namespace tarnis
