/*
 * Serves canned HTTP answers on the loopback address from the event loop of the thread it lives
 * in. Each accepted socket, plain or TLS, feeds a per-socket buffer. read_requests cuts out each
 * complete head, records it and passes its target to answer. answer picks a preset response, a
 * file under the root folder or a 404, then sends it in one of four modes. Whole-file and endless
 * bodies are topped up on each bytesWritten signal, so only a bounded amount stays queued, and
 * every body byte handed to a socket is added to one shared counter.
 */
#include "support/http_test_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace tarnis::test {

namespace {

constexpr qint64 ENDLESS_CHUNK = 64 * 1024;
constexpr qint64 FILE_CHUNK = 256 * 1024;

QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

HttpTestServer::HttpTestServer(QObject* parent) : QTcpServer(parent) {}

// Both PEM files must parse, the key as RSA; otherwise TLS stays off and connections are served in
// plain text.
bool HttpTestServer::use_tls(const QString& certificate_file, const QString& key_file) {
    _certificate = QSslCertificate(read_file(certificate_file), QSsl::Pem);
    _key = QSslKey(read_file(key_file), QSsl::Rsa, QSsl::Pem);
    _tls = !_certificate.isNull() && !_key.isNull();
    return _tls;
}

bool HttpTestServer::start(quint16 port) {
    return listen(QHostAddress::LocalHost, port);
}

void HttpTestServer::set_response(const QString& target, const HttpResponse& response) {
    _responses.insert(target, response);
}

QString HttpTestServer::url(const QString& target) const {
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(_tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(serverPort())
        .arg(target);
}

// Lines are split on the bare line feed, so each keeps its carriage return until trimmed; the name
// is compared without case, and the first matching line wins.
QByteArray HttpTestServer::last_header(const QByteArray& name) const {
    if (_requests.isEmpty()) {
        return {};
    }
    const QList<QByteArray> lines = _requests.last().split('\n');
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return {};
}

void HttpTestServer::incomingConnection(qintptr descriptor) {
    QTcpSocket* socket = nullptr;
    if (_tls) {
        auto* tls_socket = new QSslSocket(this);
        tls_socket->setLocalCertificate(_certificate);
        tls_socket->setPrivateKey(_key);
        socket = tls_socket;
    } else {
        socket = new QTcpSocket(this);
    }
    // A descriptor that cannot be taken over leaves no socket behind; the handlers are connected
    // only after it succeeds, and encryption starts last so they are in place before any data
    // arrives.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read_requests(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        _buffers.remove(socket);
        socket->deleteLater();
    });
    if (_tls) {
        static_cast<QSslSocket*>(socket)->startServerEncryption();
    }
}

void HttpTestServer::read_requests(QTcpSocket* socket) {
    QByteArray& buffer = _buffers[socket];
    buffer.append(socket->readAll());
    // A read may hold part of a head or several pipelined heads, so the loop consumes every
    // complete head ending in a blank line and keeps the rest for the next read. For "GET /a?b
    // HTTP/1.1" the second word, /a?b, is the target.
    qsizetype end = buffer.indexOf("\r\n\r\n");
    while (end >= 0) {
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4);
        _requests.append(head);
        Q_EMIT request_received(head);
        const QList<QByteArray> request_line = head.left(head.indexOf("\r\n")).split(' ');
        answer(socket, request_line.value(1));
        end = buffer.indexOf("\r\n\r\n");
    }
}

void HttpTestServer::answer(QTcpSocket* socket, const QByteArray& target) {
    HttpResponse response;
    const auto found = _responses.constFind(QString::fromUtf8(target));
    const std::optional<HttpResponse> from_file =
        found == _responses.constEnd() ? file_response(target) : std::nullopt;
    if (found != _responses.constEnd()) {
        response = found.value();
    } else if (from_file) {
        response = *from_file;
    } else {
        response.status = 404;
        response.reason = "Not Found";
        response.body = "not found";
    }
    // A stalled response writes nothing and leaves the socket open until the client gives up.
    if (response.mode == HttpResponse::Body::Stall) {
        return;
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    if (response.mode == HttpResponse::Body::Endless) {
        if (response.declared_length >= 0) {
            head += "Content-Length: " + QByteArray::number(response.declared_length) + "\r\n";
        }
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        // Each time written bytes leave the socket, more data is queued, until the socket is no
        // longer connected.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { send_endless(socket); });
        send_endless(socket);
        return;
    }
    if (response.mode == HttpResponse::Body::Whole) {
        qint64 length = response.body.size();
        if (!response.body_file.isEmpty()) {
            length = QFileInfo(response.body_file).size();
        }
        if (response.send_length) {
            head += "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
        } else {
            head += "Connection: close\r\n\r\n";
        }
        socket->write(head);
        send_whole(socket, response);
        return;
    }
    // Drip mode announces the whole body's length; the timer, owned by the socket, writes one byte
    // per tick and stops once its copy of the body is empty.
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
    socket->write(head);

    auto* timer = new QTimer(socket);
    auto remaining = std::make_shared<QByteArray>(response.body);
    connect(timer, &QTimer::timeout, socket, [this, socket, timer, remaining] {
        if (remaining->isEmpty()) {
            timer->stop();
            return;
        }
        socket->write(remaining->left(1));
        remaining->remove(0, 1);
        ++_body_bytes_sent;
    });
    timer->start(response.drip_interval_ms);
}

void HttpTestServer::send_whole(QTcpSocket* socket, const HttpResponse& response) {
    // Ends the body as the response asks: cut off early, closed to mark its end, or left open.
    const auto finish = [socket, response](bool complete) {
        if (!complete || !response.send_length) {
            socket->disconnectFromHost();
        }
    };
    if (response.body_file.isEmpty()) {
        const QByteArray body =
            response.drop_after >= 0 ? response.body.left(response.drop_after) : response.body;
        socket->write(body);
        _body_bytes_sent += body.size();
        // The body counts as complete when nothing was held back: with a 10-byte body and
        // drop_after 4, only 4 bytes are written and the connection is closed.
        finish(body.size() == response.body.size());
        return;
    }
    auto file = std::make_shared<QFile>(response.body_file);
    if (!file->open(QIODevice::ReadOnly)) {
        socket->abort();
        return;
    }
    const qint64 limit = response.drop_after >= 0 ? response.drop_after : file->size();
    auto sent = std::make_shared<qint64>(0);
    const auto pump = [this, socket, file, limit, sent, finish] {
        // At most four chunks, 1 MiB, are kept queued; the next bytesWritten signal runs the pump
        // again to top the queue up.
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() < 4 * FILE_CHUNK && *sent < limit) {
            const QByteArray chunk = file->read(std::min(FILE_CHUNK, limit - *sent));
            if (chunk.isEmpty()) {
                break;
            }
            socket->write(chunk);
            *sent += chunk.size();
            _body_bytes_sent += chunk.size();
        }
        // Closing the file marks the end, so finish runs once even though later bytesWritten
        // signals still run the pump.
        if (*sent >= limit && file->isOpen()) {
            file->close();
            finish(limit == file->size());
        }
    };
    connect(socket, &QTcpSocket::bytesWritten, this, pump);
    pump();
}

std::optional<HttpResponse> HttpTestServer::file_response(const QByteArray& target) const {
    if (_root_folder.isEmpty()) {
        return std::nullopt;
    }
    const QString path =
        QUrl::fromPercentEncoding(target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')));
    // Only files inside the folder: no way up, no hidden names, no links out.
    if (!path.startsWith(u'/') || path.split(u'/').contains(QStringLiteral("..")) ||
        path.contains(QStringLiteral("/."))) {
        return std::nullopt;
    }
    const QString file = QDir(_root_folder).filePath(path.mid(1));
    const QFileInfo info(file);
    // Only a regular file that is not itself a symbolic link is served; its content becomes the
    // body in Whole mode.
    if (!info.isFile() || info.isSymLink()) {
        return std::nullopt;
    }
    HttpResponse response;
    response.body_file = file;
    return response;
}

void HttpTestServer::send_endless(QTcpSocket* socket) {
    // Keeps a little queued at a time, so the count says what the client could have read.
    if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() >= ENDLESS_CHUNK) {
        return;
    }
    // Queues 64 KiB of the letter x only when less than that is still waiting to be written.
    socket->write(QByteArray(ENDLESS_CHUNK, 'x'));
    _body_bytes_sent += ENDLESS_CHUNK;
}

} // namespace tarnis::test
