/*
 * Reads a Compose project's container status straight from the Docker Engine API over its local
 * Unix socket, using libcurl instead of the command line. EngineStatusReader::read holds its lock
 * and runs _read_locked. That method resolves the endpoint, checks the socket, finds the project
 * name, then fetches the container list and, where needed, each container's inspect record. Any
 * failure yields nothing plus a reason, which read logs only when the reason changes.
 * EngineApiConnection reuses one curl handle per socket path, and the project name and inspect
 * records are cached between reads.
 */
#include "backends/engine_api_status.h"

#include "backends/curl_library.h"
#include "backends/docker_endpoint.h"
#include "backends/engine_status_rows.h"

#include <QCryptographicHash>
#include <QLoggingCategory>

#include <utility>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarnis {

Q_LOGGING_CATEGORY(engine_status_log, "tarnis.status", QtWarningMsg)

namespace {

constexpr int REQUEST_TIMEOUT = 30;
constexpr long CONNECT_TIMEOUT_MS = 5000;
// A project's container list is a few kilobytes; anything near this is not an answer to use.
constexpr qsizetype MAX_ANSWER_BYTES = 16 * 1024 * 1024;

#ifndef Q_OS_WIN
// Why the socket cannot be used, or an empty text.
QString socket_problem(const QString& path) {
    const QByteArray native = path.toLocal8Bit();
    struct stat info {};
    // stat follows links, so a symbolic link to the socket passes; access then checks read and
    // write rights with the process's real ids.
    if (::stat(native.constData(), &info) != 0) {
        return QStringLiteral("socket %1 does not exist").arg(path);
    }
    if (!S_ISSOCK(info.st_mode)) {
        return QStringLiteral("%1 is not a socket").arg(path);
    }
    if (::access(native.constData(), R_OK | W_OK) != 0) {
        return QStringLiteral("no access to socket %1").arg(path);
    }
    return {};
}

// What identifies the files' current content cheaply: inode, size and modification time.
QString file_stamp(const QString& path) {
    // A missing file gives "<path>:-", so the file appearing later still changes the key.
    struct stat info {};
    if (::stat(path.toLocal8Bit().constData(), &info) != 0) {
        return path + QStringLiteral(":-");
    }
    return QStringLiteral("%1:%2:%3:%4.%5")
        .arg(path)
        .arg(qulonglong(info.st_ino))
        .arg(qlonglong(info.st_size))
        .arg(qlonglong(info.st_mtim.tv_sec))
        .arg(qlonglong(info.st_mtim.tv_nsec));
}
#else
QString socket_problem(const QString&) {
    return QStringLiteral("the Engine API is not used on Windows");
}
// On Windows the stamp is only the path, so edits to a file do not change the cache key there.
QString file_stamp(const QString& path) {
    return path;
}
#endif

} // namespace

EngineApiConnection::~EngineApiConnection() {
#ifndef Q_OS_WIN
    // The library's load error is not needed here; only a handle that was created is freed.
    if (_handle != nullptr) {
        QString error;
        curl_library(&error)->easy_cleanup(_handle);
    }
#endif
}

// libcurl's write callback. Returning fewer bytes than offered makes libcurl abort the transfer
// with an error, and _overflow lets get tell that abort apart from other errors; a chunk taking
// the buffer past 16 MiB triggers it.
std::size_t EngineApiConnection::_receive(char* data, std::size_t size, std::size_t count, void* self) {
    auto* connection = static_cast<EngineApiConnection*>(self);
    const std::size_t bytes = size * count;
    if (connection->_received.size() + qsizetype(bytes) > MAX_ANSWER_BYTES) {
        connection->_overflow = true;
        return 0;
    }
    connection->_received.append(data, qsizetype(bytes));
    return bytes;
}

EngineApiConnection::Answer EngineApiConnection::get(const QString& socket_path, const QByteArray& path,
                                                     int timeout_seconds) {
    Answer answer;
#ifdef Q_OS_WIN
    Q_UNUSED(socket_path);
    Q_UNUSED(path);
    Q_UNUSED(timeout_seconds);
    answer.error = QStringLiteral("the Engine API is not used on Windows");
#else
    QString error;
    const CurlLibrary* curl = curl_library(&error);
    if (curl == nullptr) {
        answer.error = error;
        return answer;
    }
    // The socket path is set only when a handle is created, so a handle bound to another socket is
    // dropped and rebuilt.
    if (_handle != nullptr && socket_path != _socket_path) {
        curl->easy_cleanup(_handle);
        _handle = nullptr;
    }
    if (_handle == nullptr) {
        _handle = curl->easy_init();
        if (_handle == nullptr) {
            answer.error = QStringLiteral("libcurl could not create a handle");
            return answer;
        }
        _socket_path = socket_path;
        // libcurl keeps a pointer to the path, so the bytes live as long as the handle.
        _socket_path_bytes = socket_path.toLocal8Bit();
        curl->easy_setopt(_handle, CURLOPT_UNIX_SOCKET_PATH, _socket_path_bytes.constData());
        // Signals for time-outs are unsafe on the pool's threads.
        curl->easy_setopt(_handle, CURLOPT_NOSIGNAL, 1L);
        curl->easy_setopt(_handle, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
        curl->easy_setopt(_handle, CURLOPT_WRITEFUNCTION, &EngineApiConnection::_receive);
        curl->easy_setopt(_handle, CURLOPT_WRITEDATA, static_cast<void*>(this));
    }
    // The host name only fills the Host header; the socket decides where the request goes.
    const QByteArray url = QByteArrayLiteral("http://localhost") + path;
    curl->easy_setopt(_handle, CURLOPT_URL, url.constData());
    curl->easy_setopt(_handle, CURLOPT_TIMEOUT, long(timeout_seconds));
    // Cleared before each transfer so bytes from an earlier answer cannot mix in.
    _received.clear();
    _overflow = false;
    const CURLcode code = curl->easy_perform(_handle);
    if (code != CURLE_OK) {
        answer.error = _overflow ? QStringLiteral("the answer to %1 is larger than %2 bytes")
                                       .arg(QString::fromLatin1(path))
                                       .arg(MAX_ANSWER_BYTES)
                                 : QString::fromUtf8(curl->easy_strerror(code));
        // Partial data from a failed transfer is discarded.
        _received.clear();
        return answer;
    }
    // Any HTTP status counts as an answer here; the caller judges the status.
    curl->easy_getinfo(_handle, CURLINFO_RESPONSE_CODE, &answer.status);
    // The body is handed over and the buffer is left empty for the next request.
    answer.body = std::exchange(_received, QByteArray());
#endif
    return answer;
}

// _reason holds the last reason for falling back, so a fallback is logged once per change of
// reason, and a return to the API is logged once.
std::optional<CommandResult> EngineStatusReader::read(const EngineStatusRequest& request) {
    std::lock_guard guard(_lock);
    QString why;
    std::optional<CommandResult> result = _read_locked(request, &why);
    if (result) {
        if (!_reason.isEmpty()) {
            qCDebug(engine_status_log) << "status read through the Docker Engine API again";
        }
        _reason.clear();
        return result;
    }
    if (why != _reason) {
        qCDebug(engine_status_log).noquote() << "status read through the command line:" << why;
        _reason = why;
    }
    return std::nullopt;
}

std::optional<QString> EngineStatusReader::_project_name(const EngineStatusRequest& request, QString* why) {
    QStringList stamps;
    for (const QString& file : request.project_files) {
        stamps << file_stamp(file);
    }
    // The name may come from the environment too (COMPOSE_PROJECT_NAME, a variable in "name:").
    const QByteArray environment = request.env.toStringList().join(QChar(0)).toUtf8();
    // The file stamps plus a SHA-256 of the whole environment form the key. A change to any
    // project file or variable reruns request.project_config; otherwise the cached name or cached
    // error is reused, a failure included.
    const QString key =
        stamps.join(QLatin1Char('\n')) + QLatin1Char('\n') +
        QString::fromLatin1(QCryptographicHash::hash(environment, QCryptographicHash::Sha256).toHex());
    if (key != _project_key) {
        _project_key = key;
        _project.clear();
        _project_error.clear();
        const CommandResult config = request.project_config();
        const JsonRecords records = parse_json_records(config.stdout_text);
        // A name is taken only when the config output parses to exactly one record whose "name" is
        // a non-empty string.
        const JsonRecord* name = records.size() == 1 ? json_field(records.front(), "name") : nullptr;
        if (!config.ok) {
            _project_error =
                QStringLiteral("compose could not read the project (exit code %1)").arg(config.returncode);
        } else if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
            _project_error = QStringLiteral("compose named no project");
        } else {
            _project = QString::fromStdString(name->get<std::string>());
        }
    }
    if (_project.isEmpty()) {
        *why = _project_error;
        return std::nullopt;
    }
    return _project;
}

std::optional<CommandResult> EngineStatusReader::_read_locked(const EngineStatusRequest& request,
                                                              QString* why) {
    // Endpoint, socket kind, socket access and project are checked in that order, and the first
    // failure becomes the reason.
    const DockerEndpoint endpoint = resolve_docker_endpoint(request.env);
    if (!endpoint.error.isEmpty()) {
        *why = endpoint.error;
        return std::nullopt;
    }
    if (!endpoint.is_unix_socket()) {
        *why = QStringLiteral("the Docker endpoint %1 (%2) is not a local Unix socket")
                   .arg(endpoint.host, endpoint.origin);
        return std::nullopt;
    }
    if (const QString problem = socket_problem(endpoint.socket_path); !problem.isEmpty()) {
        *why = problem;
        return std::nullopt;
    }
    const std::optional<QString> project = _project_name(request, why);
    if (!project) {
        return std::nullopt;
    }

    const auto request_json = [&](const QByteArray& path) -> std::optional<QByteArray> {
        const EngineApiConnection::Answer answer =
            _connection.get(endpoint.socket_path, path, REQUEST_TIMEOUT);
        if (!answer.error.isEmpty()) {
            *why = QStringLiteral("the Engine API at %1 gave no answer: %2")
                       .arg(endpoint.socket_path, answer.error);
            return std::nullopt;
        }
        // Only status 200 is used; the path is cut at '?' so the reason omits the query string.
        if (answer.status != 200) {
            *why = QStringLiteral("the Engine API answered %1 with HTTP status %2")
                       .arg(QString::fromLatin1(path.split('?').constFirst()))
                       .arg(answer.status);
            return std::nullopt;
        }
        return answer.body;
    };

    const std::optional<QByteArray> list = request_json(engine_container_list_path(*project));
    if (!list) {
        return std::nullopt;
    }
    const std::optional<std::vector<EngineContainer>> containers =
        engine_containers(std::string_view(list->constData(), std::size_t(list->size())));
    if (!containers) {
        *why = QStringLiteral("the Engine API's container list is not a JSON array");
        return std::nullopt;
    }
    QHash<QString, JsonRecord> inspected;
    // Only containers that need an inspect are fetched, and cached records are reused, so only
    // containers new since the last read cost a request.
    for (const EngineContainer& container : *containers) {
        if (!container.needs_inspect) {
            continue;
        }
        auto known = _inspected.constFind(container.id);
        if (known == _inspected.constEnd()) {
            const std::optional<QByteArray> body = request_json(engine_container_inspect_path(container.id));
            if (!body) {
                // Returning here leaves _inspected untouched, so an aborted read keeps the earlier
                // cache.
                return std::nullopt;
            }
            std::optional<JsonRecord> record =
                engine_inspect_record(std::string_view(body->constData(), std::size_t(body->size())));
            if (!record) {
                *why = QStringLiteral("the Engine API's inspect answer is not a JSON object");
                return std::nullopt;
            }
            known = _inspected.insert(container.id, std::move(*record));
        }
        inspected.insert(container.id, *known);
    }
    // Containers that are gone never come back under their ID.
    _inspected = inspected;
    // The cache now holds only records for containers in this list.
    return CommandResult::success(engine_status_output(*containers, inspected));
}

} // namespace tarnis
