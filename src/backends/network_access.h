#pragma once

#include "backends/command_result.h"
#include "backends/script_bundle.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

namespace tarnis {

// Reaching the stack from outside WSL on Windows: the web front end from the local network (a
// release script checks and, elevated, configures it) and the database on the Windows loopback.

inline const QStringList NETWORK_ACCESS_SCRIPT_NAMES = {QStringLiteral("Configure-NetworkAccess.ps1"),
                                                        QStringLiteral("network-access-runtime.ps1")};
inline const QStringList NETWORK_ACCESS_ARCHIVE_DIRS = {QStringLiteral("Release/Tarnis-Deploy/scripts"),
                                                        QStringLiteral("Tarnis-Deploy/scripts")};
inline constexpr int NETWORK_ACCESS_CONFIGURATION_REQUIRED_EXIT_CODE = 10;
inline constexpr int NETWORK_ACCESS_CHECK_TIMEOUT_SECONDS = 150;
inline constexpr int NETWORK_ACCESS_CONFIGURE_TIMEOUT_SECONDS = 180;
inline const QString NETWORK_ACCESS_ERROR_PREFIX = QStringLiteral("TARNIS_NETWORK_ACCESS_FAILED");
inline const QString MONGODB_LOCAL_ACCESS_ERROR_PREFIX = QStringLiteral("TARNIS_MONGODB_LOCAL_ACCESS_FAILED");
// The probe looks at this container whatever `mongo_container_name` says: the compose file names it.
inline const QString MONGODB_CONTAINER_NAME = QStringLiteral("tarnis-mongodb");
inline constexpr int MONGODB_CONTAINER_PORT = 27017;
inline constexpr int MONGODB_LOOPBACK_READY_ATTEMPTS = 30;

// Reason codes of the JSON line {"ReasonCode": ...} that the scripts and the database step report.
inline const QString REASON_WSL_WEB_UNREACHABLE = QStringLiteral("WSL_WEB_UNREACHABLE");
inline const QString REASON_HYPERV_FIREWALL_RULE_NOT_OWNED = QStringLiteral("HYPERV_FIREWALL_RULE_NOT_OWNED");
inline const QString REASON_MONGODB_PORT_NOT_PUBLISHED = QStringLiteral("MONGODB_PORT_NOT_PUBLISHED");
inline const QString REASON_MONGODB_WINDOWS_LOOPBACK_UNREACHABLE =
    QStringLiteral("MONGODB_WINDOWS_LOOPBACK_UNREACHABLE");
inline const QString REASON_MONGODB_RECREATE_FAILED = QStringLiteral("MONGODB_RECREATE_FAILED");

const ScriptBundleSpec& NETWORK_ACCESS_BUNDLE();

// The last line of `text` that, trimmed, is a JSON object, as that trimmed text; empty when none.
QString last_json_object_line(const QString& text);

// The "ReasonCode" of the last JSON object line of a result's stdout and stderr (in this order),
// as text; empty when there is no such line or it has no code.
QString network_access_reason_code(const CommandResult& result);

// A failed web access step: stderr is the prefix and the last 80 non-blank lines of what went
// wrong; stdout is `earlier_output` followed by the failing result's output.
CommandResult network_access_failure(const CommandResult& failed, const QString& earlier_output);

// A failed database step: stderr is the prefix and one JSON line with `reason_code` and the last 40
// non-blank lines of what went wrong; stdout is `earlier_output` followed by the failing result's.
CommandResult mongodb_access_failure(const QString& reason_code, const CommandResult& failed,
                                     const QString& earlier_output);

// TARNIS_MONGO_PORT_PUBLIC of the compose .env at `env_path`, or 27017 when it is absent, not a
// whole number or no port.
int mongodb_host_port(const QString& env_path);

// Whether docker inspect's port map (the last JSON object line of `inspect_output`) binds the
// database port to 127.0.0.1 on `host_port`.
bool mongodb_published_on_loopback(const QString& inspect_output, int host_port);

// How long the database step waits for the published port to answer on 127.0.0.1.
struct LoopbackWait {
    int attempts = MONGODB_LOOPBACK_READY_ATTEMPTS;
    std::chrono::milliseconds connect_timeout{500};
    std::chrono::milliseconds delay{500};
    // Waits `delay` between two attempts; empty: the calling thread sleeps. Tests count the waits.
    std::function<void(std::chrono::milliseconds)> pause;
};

enum class LoopbackOutcome { Answered, Unreachable, Cancelled };

// Tries to connect to 127.0.0.1:`port` until a connection opens (it is closed at once) or the
// attempts are used up; `cancelled` is asked before every attempt.
LoopbackOutcome wait_for_loopback_port(int port, const LoopbackWait& wait,
                                       const std::function<bool()>& cancelled);

} // namespace tarnis
