#pragma once

#include "backends/command_result.h"
#include "config/json_records.h"

#include <QByteArray>
#include <QHash>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

namespace tarnis {

// The status read over the Docker Engine's own API on its local Unix socket. Polling through the
// command line starts compose and "docker inspect" every few seconds, which costs a noticeable share
// of a core for as long as the window watches; one request on a kept-alive connection costs a
// fraction of that. The answer has the same text as the command-line read, so the rows are the same.

// One GET request at a time on one kept-alive connection to a Unix socket (libcurl).
class EngineApiConnection {
public:
    struct Answer {
        long status = 0; // the HTTP status; 0 when no answer came
        QByteArray body;
        QString error; // why no answer came
    };

    EngineApiConnection() = default;
    ~EngineApiConnection();
    EngineApiConnection(const EngineApiConnection&) = delete;
    EngineApiConnection& operator=(const EngineApiConnection&) = delete;

    // GET `path` from the Engine behind `socket_path`; a different socket starts a new connection.
    // Not thread-safe: the caller serialises the requests.
    Answer get(const QString& socket_path, const QByteArray& path, int timeout_seconds);

private:
    void* _handle = nullptr;
    QString _socket_path;
    QByteArray _socket_path_bytes;
    QByteArray _received;
    bool _overflow = false;

    static std::size_t _receive(char* data, std::size_t size, std::size_t count, void* self);
};

// What one status read needs from its backend.
struct EngineStatusRequest {
    // The environment the Docker command line would get (DOCKER_HOST, DOCKER_CONTEXT, HOME, ...).
    QProcessEnvironment env;
    // Files whose change may change the compose project's name (the compose file, its .env).
    QStringList project_files;
    // Compose's "config --format json" of the stack: its "name" is the project name.
    std::function<CommandResult()> project_config;
};

// One backend's status reads over the Engine API: the connection, the project name and the inspect
// facts of the containers, which never change during a container's life.
class EngineStatusReader {
public:
    // The status over the Engine API, or nullopt where the command-line read has to answer (no local
    // socket, no access, no project name, an API error); each new reason goes once to the debug log.
    std::optional<CommandResult> read(const EngineStatusRequest& request);

private:
    std::optional<CommandResult> _read_locked(const EngineStatusRequest& request, QString* why);
    std::optional<QString> _project_name(const EngineStatusRequest& request, QString* why);

    std::mutex _lock; // one read at a time: guards the connection and everything below
    EngineApiConnection _connection;
    QString _project_key;
    QString _project;
    QString _project_error;
    QHash<QString, JsonRecord> _inspected;
    QString _reason; // why the last read could not use the API; empty after one that could
};

} // namespace tarnis
