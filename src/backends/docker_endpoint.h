#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace tarnis {

// Where the Docker command line would reach the Engine, found the way it finds it: DOCKER_HOST, else
// the context named by DOCKER_CONTEXT, else the current context of the Docker configuration, else the
// default socket.
struct DockerEndpoint {
    QString host;        // as Docker names it, such as "unix:///var/run/docker.sock" or "tcp://host:2376"
    QString socket_path; // the local Unix socket; empty when the endpoint is none
    QString origin;      // "DOCKER_HOST", "context <name>" or "default"
    QString error;       // why the endpoint could not be found; then host is empty

    bool is_unix_socket() const { return !socket_path.isEmpty(); }
};

inline const QString DEFAULT_DOCKER_HOST = QStringLiteral("unix:///var/run/docker.sock");

// The Docker configuration folder: DOCKER_CONFIG, else ".docker" in HOME.
QString docker_config_dir(const QProcessEnvironment& env);

// The absolute socket path of a "unix://" host ("unix://" alone is the default socket); empty for
// every other kind of host and for a relative path.
QString unix_socket_path(const QString& host);

// The endpoint the Docker command line uses in the environment `env`.
DockerEndpoint resolve_docker_endpoint(const QProcessEnvironment& env);

} // namespace tarnis
