/*
 * Keeps one manager process per user and lets later launches hand a command to it.
 * claim_single_instance takes a per-user lock file in the runtime folder; a process that cannot
 * take it keeps offering its message to the owner's local server until one connection succeeds or
 * the wait ends. create_instance_server listens for the main window and passes each received
 * message to MainWindow::handle_instance_message, answering "ok". Lock file and socket names both
 * carry current_user_key, so different users never share them.
 */
#include "app/single_instance.h"

#include "app/main_window.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QThread>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace tarnis {

Q_LOGGING_CATEGORY(instance_log, "tarnis.instance", QtWarningMsg)

namespace {

// Called both right after a connection is accepted and on each readyRead, so it returns early when
// nothing has arrived yet.
void process_socket(MainWindow* window, QLocalSocket* socket) {
    if (socket->bytesAvailable() <= 0) {
        return;
    }
    // Invalid UTF-8 becomes replacement characters, which are dropped; trimming removes the
    // newline the sender appends.
    const QString message = QString::fromUtf8(socket->readAll()).remove(QChar::ReplacementCharacter).trimmed();
    qCDebug(instance_log).noquote() << "received" << message;
    window->handle_instance_message(message);
    // The sender does not read this reply; it disconnects after writing.
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
}

bool listen(QLocalServer* server) {
    server->setSocketOptions(QLocalServer::UserAccessOption);
    return server->listen(instance_server_name());
}

// The user's private runtime folder (XDG_RUNTIME_DIR on Linux; Qt creates a private fallback).
QString runtime_folder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Falls back to the shared temp folder when Qt reports no runtime location.
    return folder.isEmpty() ? QDir::tempPath() : folder;
}

} // namespace

QString current_user_key() {
#ifdef Q_OS_WIN
    const QString account =
        qEnvironmentVariable("USERDOMAIN") + QLatin1Char('\\') + qEnvironmentVariable("USERNAME");
    // First 16 hex digits of the SHA-256 of "DOMAIN\USER".
    return QString::fromLatin1(
        QCryptographicHash::hash(account.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
#else
    return QString::number(::getuid());
#endif
}

QString instance_server_name(const QString& user_key) {
    const QString name = INSTANCE_SERVER_NAME + QLatin1Char('.') + user_key;
#ifdef Q_OS_WIN
    return name;
#else
    // On Linux the name is a socket path in the runtime folder; on Windows it stays a bare pipe
    // name.
    return QDir(runtime_folder()).filePath(name);
#endif
}

std::unique_ptr<QLockFile> claim_single_instance(const QString& message, int wait_ms) {
    auto lock = std::make_unique<QLockFile>(QDir(runtime_folder())
                                                .filePath(INSTANCE_SERVER_NAME + QLatin1Char('.') +
                                                          current_user_key() + QStringLiteral(".lock")));
    // Only a lock whose owner has died is stale, however old it is.
    lock->setStaleLockTime(0);
    const QDeadlineTimer deadline(wait_ms);
    while (true) {
        // A zero timeout never blocks; the loop sets the pace.
        if (lock->tryLock(0)) {
            return lock;
        }
        if (lock->error() != QLockFile::LockFailedError) {
            // No lock can be taken at all (an unwritable folder): run unguarded rather than not at all.
            qCWarning(instance_log).noquote() << "instance lock unavailable:" << lock->fileName();
            return lock;
        }
        // The owner is starting up and listens once its window is built.
        if (notify_running_instance(message) || deadline.hasExpired()) {
            // nullptr both after a successful hand-over and when the deadline passes; the caller
            // ends in either case.
            return nullptr;
        }
        // Each round also spends up to 350 ms in the connection attempt, so the default 15 s wait
        // gives fewer than 150 rounds.
        QThread::msleep(100);
    }
}

bool notify_running_instance(const QString& message) {
    QLocalSocket socket;
    socket.connectToServer(instance_server_name());
    // No server within 350 ms counts as no running instance, and the caller may try again.
    if (!socket.waitForConnected(350)) {
        return false;
    }
    socket.write((message + QLatin1Char('\n')).toUtf8());
    socket.flush();
    socket.waitForBytesWritten(350);
    socket.disconnectFromServer();
    // True once connected and written; nothing confirms the message was handled.
    return true;
}

QLocalServer* create_instance_server(MainWindow* window) {
    auto* server = new QLocalServer(window);
    if (!listen(server)) {
        // A live instance was told to show itself, so this one gives up its server.
        if (notify_running_instance(QStringLiteral("show"))) {
            delete server;
            return nullptr;
        }
        // Left over from a process that died: take the name over.
        QLocalServer::removeServer(instance_server_name());
        if (!listen(server)) {
            delete server;
            return nullptr;
        }
    }
    qCDebug(instance_log).noquote() << "listening on" << server->fullServerName();
    QObject::connect(server, &QLocalServer::newConnection, window, [server, window] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            // Parenting to the server frees sockets with it; deleteLater frees each one as soon as
            // it disconnects.
            socket->setParent(server);
            QObject::connect(socket, &QLocalSocket::readyRead, window, [window, socket] { process_socket(window, socket); });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // Bytes may already be buffered before readyRead was connected, so the socket is read
            // once right away.
            process_socket(window, socket);
        }
    });
    return server;
}

} // namespace tarnis
