#pragma once

#include "backends/docker_backend_base.h"

#include <QMap>

namespace tarnis {

// $XDG_STATE_HOME (or ~/.local/state)/Hollowmark/TarnisManager/logs.
QString linux_manager_log_dir();

// Deployment scripts are named by their Windows names everywhere and mapped to their shell twins.
const QMap<QString, QString>& SCRIPT_NAME_MAP();
QString linux_script_name(const QString& script_name);

// The Linux backend: the host's own Docker Engine and Compose, shell twins of the scripts.
class LinuxDockerCompose : public DockerBackendBase {
public:
    explicit LinuxDockerCompose(AppConfig config);

    CommandResult run_script(const QString& script_name, const QStringList& args = {}, int timeout = 0,
                             const OutputCallback& output_callback = {}) override;
    bool cancel_current() override;
    bool is_restart_required_result(const CommandResult&) const override { return false; }

    QString _script_path(const QString& script_name) const;

protected:
    OutputDecoding _output_decoding() const override { return OutputDecoding::Linux; }
    QString _manager_log_dir() const override { return linux_manager_log_dir(); }
};

} // namespace tarnis
