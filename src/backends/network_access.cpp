#include "backends/network_access.h"

#include "backends/docker_backend_base.h"
#include "config/env_file.h"
#include "config/json_file.h"
#include "config/text_lines.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <thread>

namespace tarnis {

namespace {

constexpr int WEB_FAILURE_DETAIL_LINES = 80;
constexpr int DATABASE_FAILURE_DETAIL_LINES = 40;

// Parse errors, arrays, strings and numbers all give nullopt, so a value here is always a JSON
// object.
std::optional<OrderedJson> json_object(const QString& line) {
    std::optional<OrderedJson> parsed = parse_json_text(line.toUtf8(), QString(), nullptr);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return parsed;
}

// The error output, else the output, else `fallback`; trimmed.
QString failure_detail(const CommandResult& failed, const QString& fallback) {
    const QString err = failed.stderr_text.trimmed();
    if (!err.isEmpty()) {
        return err;
    }
    const QString out = failed.stdout_text.trimmed();
    return out.isEmpty() ? fallback : out;
}

// Cancellation and time-out keep their codes so that the window reports them as such.
int failure_code(const CommandResult& failed) {
    // Example: a cancelled run keeps COMMAND_CANCELLED_EXIT_CODE, while a script exit of 3, or
    // even 0, becomes COMMAND_FAILURE_EXIT_CODE.
    return failed.returncode == COMMAND_CANCELLED_EXIT_CODE || failed.returncode == COMMAND_TIMEOUT_EXIT_CODE
               ? failed.returncode
               : COMMAND_FAILURE_EXIT_CODE;
}

} // namespace

const ScriptBundleSpec& NETWORK_ACCESS_BUNDLE() {
    // Built once on the first call; every call returns the same object. Its messages are the
    // German texts shown to the user.
    static const ScriptBundleSpec spec{
        NETWORK_ACCESS_SCRIPT_NAMES,
        NETWORK_ACCESS_ARCHIVE_DIRS,
        QStringLiteral("Configure-NetworkAccess.ps1 und network-access-runtime.ps1 wurden nicht gemeinsam im "
                       "selben Scriptverzeichnis gefunden."),
        QStringLiteral("Leere Netzwerk-Bundle-Dateien: "),
        QStringLiteral("Das temporär extrahierte Netzwerk-Bundle konnte nicht validiert werden."),
        QStringLiteral("Eingebettetes Netzwerk-Bundle ist ungültig: "),
        QStringLiteral("Installiertes Netzwerk-Bundle ist unvollständig; es fehlt: "),
    };
    return spec;
}

QString last_json_object_line(const QString& text) {
    // Walks backwards so the last matching line wins, and tests the braces before parsing.
    // Example: for "{\"a\":1}", "log" and "{\"ReasonCode\":\"X\"}" it returns the third line.
    const QList<QStringView> lines = split_lines(text);
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QString trimmed = line->trimmed().toString();
        if (trimmed.startsWith(QLatin1Char('{')) && trimmed.endsWith(QLatin1Char('}')) &&
            json_object(trimmed)) {
            return trimmed;
        }
    }
    return QString();
}

QString network_access_reason_code(const CommandResult& result) {
    // Stderr is joined after stdout, so a JSON line in stderr beats one in stdout.
    const QString line =
        last_json_object_line(join_non_empty({result.stdout_text, result.stderr_text}, QStringLiteral("\n")));
    if (line.isEmpty()) {
        return QString();
    }
    // The line is non-empty only when it parsed as an object, so this parse yields a value.
    const OrderedJson object = *json_object(line);
    const auto code = object.find("ReasonCode");
    // A JSON line without the key gives an empty text, the same as no line at all.
    return code == object.end() ? QString() : json_to_qstring(*code);
}

CommandResult network_access_failure(const CommandResult& failed, const QString& earlier_output) {
    // The detail is stderr, else stdout, else the fixed sentence, cut to its last lines.
    const QString detail = DockerBackendBase::_tail_text(
        failure_detail(failed, QStringLiteral("Network access configuration failed.")),
        WEB_FAILURE_DETAIL_LINES);
    // Fields in order: ok, stdout, stderr, exit code. The earlier steps' output stays in stdout,
    // separated from the failing step's output by a blank line.
    return {false, join_non_empty({earlier_output, failed.stdout_text}, QStringLiteral("\n\n")),
            NETWORK_ACCESS_ERROR_PREFIX + QLatin1Char('\n') + detail, failure_code(failed)};
}

CommandResult mongodb_access_failure(const QString& reason_code, const CommandResult& failed,
                                     const QString& earlier_output) {
    // Here the fallback detail is the reason code itself.
    const QString detail =
        DockerBackendBase::_tail_text(failure_detail(failed, reason_code), DATABASE_FAILURE_DETAIL_LINES);
    OrderedJson reason = OrderedJson::object();
    reason["ReasonCode"] = reason_code.toStdString();
    reason["Detail"] = detail.toStdString();
    // Dumped without indentation, so the object stays on one line after the prefix. The replace
    // handler substitutes bytes that are not valid UTF-8 instead of throwing.
    const QString line =
        QString::fromStdString(reason.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    return {false, join_non_empty({earlier_output, failed.stdout_text}, QStringLiteral("\n\n")),
            MONGODB_LOCAL_ACCESS_ERROR_PREFIX + QLatin1Char('\n') + line, failure_code(failed)};
}

int mongodb_host_port(const QString& env_path) {
    bool whole = false;
    // Example: "28017" gives 28017; a missing key, "abc", "0" or "70000" gives 27017.
    const int port = read_env_file(env_path).value(QStringLiteral("TARNIS_MONGO_PORT_PUBLIC")).toInt(&whole);
    return whole && port >= 1 && port <= 65535 ? port : MONGODB_CONTAINER_PORT;
}

bool mongodb_published_on_loopback(const QString& inspect_output, int host_port) {
    const QString line = last_json_object_line(inspect_output);
    if (line.isEmpty()) {
        return false;
    }
    const OrderedJson ports = *json_object(line);
    const auto bindings = ports.find(QStringLiteral("%1/tcp").arg(MONGODB_CONTAINER_PORT).toStdString());
    if (bindings == ports.end() || !bindings->is_array()) {
        return false;
    }
    const std::string expected_port = std::to_string(host_port);
    for (const OrderedJson& binding : *bindings) {
        if (!binding.is_object()) {
            continue;
        }
        const auto ip = binding.find("HostIp");
        const auto port = binding.find("HostPort");
        if (ip != binding.end() && port != binding.end() && ip->is_string() && port->is_string() &&
            ip->get<std::string>() == "127.0.0.1" && port->get<std::string>() == expected_port) {
            return true;
        }
    }
    return false;
}

LoopbackOutcome wait_for_loopback_port(int port, const LoopbackWait& wait,
                                       const std::function<bool()>& cancelled) {
    // With the defaults there are 30 tries of up to 500 ms plus 29 pauses of 500 ms, so at most
    // about 29.5 s. Cancellation is only noticed between tries.
    for (int attempt = 1; attempt <= wait.attempts; ++attempt) {
        if (cancelled && cancelled()) {
            return LoopbackOutcome::Cancelled;
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port));
        // Only reachability matters, so an opened connection is dropped at once.
        if (socket.waitForConnected(static_cast<int>(wait.connect_timeout.count()))) {
            socket.abort();
            return LoopbackOutcome::Answered;
        }
        socket.abort();
        // No pause after the last try, so Unreachable comes without an extra delay.
        if (attempt < wait.attempts) {
            if (wait.pause) {
                wait.pause(wait.delay);
            } else {
                std::this_thread::sleep_for(wait.delay);
            }
        }
    }
    return LoopbackOutcome::Unreachable;
}

} // namespace tarnis
