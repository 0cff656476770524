// Storage report and clean-up of the Linux backend: the host's own Docker Engine, no virtual disk.

#include "backends/linux_docker_compose.h"
#include "backends/storage_operations.h"

namespace tarnis {

// Starts from the configuration's report skeleton and lets the probe add its figures, passing an
// empty second argument; whatever the probe manages to read is kept, and the result is success
// carrying the JSON dump.
CommandResult LinuxDockerCompose::storage_report() {
    OrderedJson report = storage_report_skeleton(config());
    try {
        add_storage_probe_figures(*this, {}, report);
    } catch (const std::exception&) {
        // The report never fails; what could not be read stays null.
    }
    return CommandResult::success(QString::fromStdString(report.dump()));
}

CommandResult LinuxDockerCompose::docker_disk_usage() {
    // Runs the disk usage read with the plain docker command; an exception turns into a failure
    // whose text is its message.
    try {
        return read_docker_disk_usage(*this, _docker_command({}));
    } catch (const std::exception& e) {
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

// When the configuration asks for the WSL Docker start, that step must succeed first; its failed
// result is returned unchanged and compose is not run.
CommandResult LinuxDockerCompose::docker_tarnis_prune(const OutputCallback& output_callback) {
    try {
        if (config().auto_start_wsl_docker) {
            const CommandResult started = ensure_wsl_docker_running(output_callback);
            if (!started.ok) {
                return started;
            }
        }
        return run_compose(TARNIS_PRUNE_COMPOSE_ARGS(), CLEANUP_TIMEOUT_SEC, output_callback, false);
    } catch (const std::exception& e) {
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

CommandResult LinuxDockerCompose::docker_system_prune(const OutputCallback& output_callback) {
    try {
        if (config().auto_start_wsl_docker) {
            const CommandResult started = ensure_wsl_docker_running(output_callback);
            if (!started.ok) {
                return started;
            }
        }
        // Order matters: the compose clean-up runs first, and when it fails the docker system
        // prune is skipped and the compose result returned; otherwise both results are joined into
        // one.
        const CommandResult compose =
            run_compose(TARNIS_PRUNE_COMPOSE_ARGS(), CLEANUP_TIMEOUT_SEC, output_callback, false);
        if (!compose.ok) {
            return compose;
        }
        const CommandResult prune = _run_command(_docker_command(DOCKER_SYSTEM_PRUNE_ARGS()),
                                                 CLEANUP_TIMEOUT_SEC, {.output_callback = output_callback});
        return join_system_prune_result(compose, prune);
    } catch (const std::exception& e) {
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

// Returns failure whatever the callback, with a code text instead of a sentence.
CommandResult LinuxDockerCompose::compact_wsl_disk(const OutputCallback&) {
    return CommandResult::failure(QStringLiteral("TARNIS_WSL_COMPACTION_UNAVAILABLE_ON_LINUX"));
}

} // namespace tarnis
