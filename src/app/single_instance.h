#pragma once

#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

namespace tarnis {

class MainWindow;

inline const QString INSTANCE_SERVER_NAME = QStringLiteral("Hollowmark.Tarnis.Manager.SingleInstance");

// Who runs the manager: the user id on Linux, a digest of the user's account name on Windows.
QString current_user_key();

// The name the instance server listens on for one user. Socket names are shared between the users
// of a machine (/tmp on Linux, the pipe namespace on Windows), so each user gets a name of its own;
// on Linux it is a path in the user's private runtime folder.
QString instance_server_name(const QString& user_key = current_user_key());

// Sends "show" or "start-stack" to a running instance of this user; true when one accepted it.
bool notify_running_instance(const QString& message);

// The per-user lock that makes this process the one manager. Listening with the user-only option
// replaces a live socket of the same name, so two launches at the same moment decide through this
// lock: the loser hands `message` to the winner, waiting while the winner is still starting, and
// gets nothing back (the caller ends). The lock is held for the life of the process.
std::unique_ptr<QLockFile> claim_single_instance(const QString& message, int wait_ms = 15000);

// Listens on instance_server_name() for the window; nullptr when another instance owns the name or
// listening failed. Only processes of the same user can connect.
QLocalServer* create_instance_server(MainWindow* window);

} // namespace tarnis
