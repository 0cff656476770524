#pragma once

#include <QString>

class QThreadPool;

namespace tarnis {

// How long quitting waits for background work (a cancelled step ending) before it ends the
// children, and how long it then waits for the pool to notice.
inline constexpr int QUIT_GRACE_MS = 3000;
inline constexpr int FINISH_AFTER_KILL_MS = 1000;

inline const QString APP_USER_MODEL_ID = QStringLiteral("Hollowmark.Tarnis.Manager");

struct JsonFileError;

// Tells the user that config.json cannot be used (file, line and column) and offers to open its
// folder; the file is not touched. Returns the exit code of the manager.
int report_invalid_config(const JsonFileError& error);

// The program: single instance, main window, event loop. Returns the process exit code.
int run_app(int argc, char** argv);

// Waits up to `grace_ms` for the pool's work; then ends every child the command runner started.
// True when the pool is idle, so the application may be torn down normally.
bool finish_background_work(QThreadPool* pool, int grace_ms);

} // namespace tarnis
