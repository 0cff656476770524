#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include <optional>
#include <utility>

class QTcpSocket;

namespace tarnis::test {

struct HttpResponse {
    enum class Body {
        Whole,   // status line, headers and the body at once
        Stall,   // accepts the request and never answers
        Drip,    // headers at once, then the body one byte per `drip_interval_ms`
        Endless, // headers, then data until the client goes away
    };
    int status = 200;
    QByteArray reason = "OK";
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Body mode = Body::Whole;
    int drip_interval_ms = 100;
    // Content-Length sent with an endless body; none (the body ends with the connection) when < 0.
    qint64 declared_length = -1;
    // Whole and file bodies: false sends no Content-Length and closes the connection after the body.
    bool send_length = true;
    // Whole and file bodies: the connection is cut after this many body bytes (none when < 0),
    // while the Content-Length still announces the whole body.
    qint64 drop_after = -1;
    // Serves the file's content as the body, read piece by piece as the socket drains, so that a
    // large body needs no memory (Whole mode only; `body` is then ignored).
    QString body_file;
};

// A small HTTP/1.1 server on 127.0.0.1 for tests of the update client, plain or with TLS. It lives
// in the test's main thread; the client under test runs on another thread.
class HttpTestServer : public QTcpServer {
    Q_OBJECT

public:
    explicit HttpTestServer(QObject* parent = nullptr);

    // Serves HTTPS with this certificate and key; call before `start`.
    bool use_tls(const QString& certificate_file, const QString& key_file);
    // Listens on 127.0.0.1, on a free port unless one is given.
    bool start(quint16 port = 0);

    // The answer for a request target (path and query); unknown targets get 404.
    void set_response(const QString& target, const HttpResponse& response);
    // Targets without a response of their own are served from the files under `folder`.
    void set_root_folder(const QString& folder) { _root_folder = folder; }
    QString url(const QString& target) const;

    // The request heads received so far (request line and headers), in order.
    const QList<QByteArray>& requests() const { return _requests; }
    // The value of a header in the last request, or empty.
    QByteArray last_header(const QByteArray& name) const;
    // Body bytes handed to the sockets, over all connections.
    qint64 body_bytes_sent() const { return _body_bytes_sent; }

Q_SIGNALS:
    // The request line and headers of each request, as it arrives.
    void request_received(const QByteArray& head);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void read_requests(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const QByteArray& target);
    void send_endless(QTcpSocket* socket);
    void send_whole(QTcpSocket* socket, const HttpResponse& response);
    std::optional<HttpResponse> file_response(const QByteArray& target) const;

    bool _tls = false;
    QSslCertificate _certificate;
    QSslKey _key;
    QHash<QString, HttpResponse> _responses;
    QString _root_folder;
    QHash<QTcpSocket*, QByteArray> _buffers;
    QList<QByteArray> _requests;
    qint64 _body_bytes_sent = 0;
};

} // namespace tarnis::test
