#pragma once

#include <QString>

namespace tarnis {

inline const QString APP_USER_MODEL_ID = QStringLiteral("Hollowmark.Tarnis.Manager");
inline const char* const SELF_UPDATE_READY_ENVIRONMENT = "TARNIS_MANAGER_SELF_UPDATE_READY_PATH";

struct JsonFileError;

// Tells the user that config.json cannot be used (file, line and column) and offers to open its
// folder; the file is not touched. Returns the exit code of the manager.
int report_invalid_config(const JsonFileError& error);

// The program: single instance, main window, event loop. Returns the process exit code.
int run_app(int argc, char** argv);

// Tells a waiting self-update process that this manager is up, by writing its process id to the
// ready file named in the environment (only inside the executable's own folder).
void signal_self_update_startup();

} // namespace tarnis
