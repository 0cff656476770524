#pragma once

// The manager's side of the self-update handshake: a started manager tells the waiting
// self-update process that it is up by writing its process id into a ready file.

#include <QString>

namespace tarnis {

inline const char* const SELF_UPDATE_READY_ENVIRONMENT = "TARNIS_MANAGER_SELF_UPDATE_READY_PATH";
inline const QString SELF_UPDATE_READY_PREFIX = QStringLiteral("TarnisManager.exe.started.");

// Writes `pid` as decimal text to `ready_path`, but only when the path's folder resolves to
// `executable_folder` (resolved too) and its name begins with the ready prefix. The content goes
// to "<ready path>.<pid>.tmp", created exclusively, and is then renamed over the ready path, which
// must not be a link. True when the ready file was written; nothing is left behind otherwise.
bool write_self_update_ready_file(const QString& ready_path, const QString& executable_folder, qint64 pid);

// Called once at start, before the window is shown: takes the ready path from the environment
// (removing the variable there, so that no child inherits it) and answers the handshake. A refused
// path or a failed write is ignored silently; the start goes on.
void signal_self_update_startup();

} // namespace tarnis
