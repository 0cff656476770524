/*
 * Finds the Docker Engine endpoint the way the Docker command line would, using the environment
 * and the Docker configuration folder. resolve_docker_endpoint tries DOCKER_HOST, then
 * DOCKER_CONTEXT, then config.json's currentContext, and falls back to the default socket. A named
 * context is looked up in its metadata file. A failure comes back as an endpoint with an empty
 * host and an error text.
 */
#include "backends/docker_endpoint.h"

#include "config/json_file.h"

#include <QCryptographicHash>
#include <QDir>

namespace tarnis {

namespace {

const QString DEFAULT_CONTEXT = QStringLiteral("default");
const QString UNIX_SCHEME = QStringLiteral("unix://");

// Empty when the object is absent, is not a JSON object, lacks the key, or holds a non-string
// there.
QString string_member(const std::optional<OrderedJson>& object, const char* key) {
    if (!object || !object->is_object()) {
        return {};
    }
    const auto found = object->find(key);
    return found != object->end() && found->is_string() ? QString::fromStdString(found->get<std::string>())
                                                        : QString();
}

DockerEndpoint endpoint_of(const QString& host, const QString& origin) {
    return {host, unix_socket_path(host), origin, QString()};
}

DockerEndpoint context_endpoint(const QString& config_dir, const QString& name) {
    const QString origin = QStringLiteral("context ") + name;
    // Docker keeps each context's metadata under the SHA-256 of its name.
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex());
    // The metadata lives at contexts/meta/<hex digest>/meta.json under the configuration folder.
    const QString meta_path =
        QDir(config_dir).filePath(QStringLiteral("contexts/meta/%1/meta.json").arg(digest));
    const std::optional<OrderedJson> meta = read_json_file(meta_path, nullptr);
    if (!meta || !meta->is_object()) {
        return {QString(), QString(), origin,
                QStringLiteral("the metadata of context %1 cannot be read (%2)").arg(name, meta_path)};
    }
    const auto endpoints = meta->find("Endpoints");
    const QString host = endpoints != meta->end() && endpoints->is_object() && endpoints->contains("docker")
                             ? string_member(endpoints->at("docker"), "Host")
                             : QString();
    // A missing Endpoints.docker entry and a non-string Host both end here.
    if (host.isEmpty()) {
        return {QString(), QString(), origin,
                QStringLiteral("context %1 names no Docker endpoint").arg(name)};
    }
    return endpoint_of(host, origin);
}

} // namespace

QString docker_config_dir(const QProcessEnvironment& env) {
    const QString configured = env.value(QStringLiteral("DOCKER_CONFIG"));
    if (!configured.isEmpty()) {
        return configured;
    }
    QString home = env.value(QStringLiteral("HOME"));
    // An empty HOME falls back to Qt's home path.
    if (home.isEmpty()) {
        home = QDir::homePath();
    }
    return QDir(home).filePath(QStringLiteral(".docker"));
}

QString unix_socket_path(const QString& host) {
    if (!host.startsWith(UNIX_SCHEME)) {
        return {};
    }
    const QString path = host.mid(UNIX_SCHEME.size());
    if (path.isEmpty()) {
        return unix_socket_path(DEFAULT_DOCKER_HOST);
    }
    // A relative socket would depend on the working folder of whoever asks.
    return path.startsWith(QLatin1Char('/')) ? path : QString();
}

DockerEndpoint resolve_docker_endpoint(const QProcessEnvironment& env) {
    const QString docker_host = env.value(QStringLiteral("DOCKER_HOST"));
    if (!docker_host.isEmpty()) {
        return endpoint_of(docker_host, QStringLiteral("DOCKER_HOST"));
    }
    const QString config_dir = docker_config_dir(env);
    QString context = env.value(QStringLiteral("DOCKER_CONTEXT"));
    if (context.isEmpty()) {
        context =
            string_member(read_json_file(QDir(config_dir).filePath(QStringLiteral("config.json")), nullptr),
                          "currentContext");
    }
    // No context and the "default" context both mean the default socket, with no metadata read.
    if (context.isEmpty() || context == DEFAULT_CONTEXT) {
        return endpoint_of(DEFAULT_DOCKER_HOST, DEFAULT_CONTEXT);
    }
    return context_endpoint(config_dir, context);
}

} // namespace tarnis
