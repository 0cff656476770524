#pragma once

#include <QString>

class QLocalServer;

namespace tarnis {

class MainWindow;

inline const QString INSTANCE_SERVER_NAME = QStringLiteral("Hollowmark.Tarnis.Manager.SingleInstance");

// Sends "show" or "start-stack" to a running instance; true when one accepted the message.
bool notify_running_instance(const QString& message);

// Listens on INSTANCE_SERVER_NAME for the window; nullptr when another instance owns the name or
// listening failed. Only processes of the same user can connect.
QLocalServer* create_instance_server(MainWindow* window);

} // namespace tarnis
