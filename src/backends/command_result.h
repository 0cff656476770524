#pragma once

#include <QMetaType>
#include <QString>

#include <functional>

namespace tarnis {

// The result of every backend operation. For a program run, `ok` is true exactly when the exit
// code is 0; results the manager makes itself may be ok with another code (3010).
struct CommandResult {
    bool ok = false;
    QString stdout_text;
    QString stderr_text;
    int returncode = 1;

    static CommandResult success(const QString& out = QString()) { return {true, out, QString(), 0}; }
    static CommandResult failure(const QString& err, int code = GENERIC_FAILURE_EXIT_CODE,
                                 const QString& out = QString()) {
        return {false, out, err, code};
    }

    static constexpr int GENERIC_FAILURE_EXIT_CODE = 1;
};

inline constexpr int COMMAND_SUCCESS_EXIT_CODE = 0;
inline constexpr int COMMAND_FAILURE_EXIT_CODE = 1;
inline constexpr int WSL_DOCKER_MISSING_EXIT_CODE = 10;
inline constexpr int WSL_DOCKER_NOT_RUNNING_EXIT_CODE = 11;
inline constexpr int WSL_COMPOSE_MISSING_EXIT_CODE = 12;
inline constexpr int PREREQUISITES_BLOCKED_EXIT_CODE = 20;
inline constexpr int COMMAND_TIMEOUT_EXIT_CODE = 124;
inline constexpr int WINDOWS_RESTART_EXIT_CODE = 3010;
inline constexpr int WINDOWS_RESTART_ALT_EXIT_CODE = 194;
inline constexpr int COMMAND_CANCELLED_EXIT_CODE = 1223;

inline const QString CANCELLED_MESSAGE = QStringLiteral("Aktion wurde abgebrochen.");

// Receives one non-empty output line; called from background threads, so it must be thread-safe.
using OutputCallback = std::function<void(const QString& line)>;

bool is_cancelled_result(const CommandResult& result);

} // namespace tarnis

Q_DECLARE_METATYPE(tarnis::CommandResult)
