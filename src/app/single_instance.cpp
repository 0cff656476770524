#include "app/single_instance.h"

#include "app/main_window.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

namespace tarnis {

Q_LOGGING_CATEGORY(instance_log, "tarnis.instance", QtWarningMsg)

namespace {

void process_socket(MainWindow* window, QLocalSocket* socket) {
    if (socket->bytesAvailable() <= 0) {
        return;
    }
    const QString message = QString::fromUtf8(socket->readAll()).remove(QChar::ReplacementCharacter).trimmed();
    qCDebug(instance_log).noquote() << "received" << message;
    window->handle_instance_message(message);
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
}

bool listen(QLocalServer* server) {
    server->setSocketOptions(QLocalServer::UserAccessOption);
    return server->listen(INSTANCE_SERVER_NAME);
}

} // namespace

bool notify_running_instance(const QString& message) {
    QLocalSocket socket;
    socket.connectToServer(INSTANCE_SERVER_NAME);
    if (!socket.waitForConnected(350)) {
        return false;
    }
    socket.write((message + QLatin1Char('\n')).toUtf8());
    socket.flush();
    socket.waitForBytesWritten(350);
    socket.disconnectFromServer();
    return true;
}

QLocalServer* create_instance_server(MainWindow* window) {
    auto* server = new QLocalServer(window);
    if (!listen(server)) {
        if (notify_running_instance(QStringLiteral("show"))) {
            delete server;
            return nullptr;
        }
        // Left over from a process that died: take the name over.
        QLocalServer::removeServer(INSTANCE_SERVER_NAME);
        if (!listen(server)) {
            delete server;
            return nullptr;
        }
    }
    qCDebug(instance_log).noquote() << "listening on" << server->fullServerName();
    QObject::connect(server, &QLocalServer::newConnection, window, [server, window] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            socket->setParent(server);
            QObject::connect(socket, &QLocalSocket::readyRead, window, [window, socket] { process_socket(window, socket); });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            process_socket(window, socket);
        }
    });
    return server;
}

} // namespace tarnis
