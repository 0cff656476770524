/*
 * Decides whether WSL-based commands may run and brings Docker up inside the configured
 * distribution. The decision draws on a JSON state record whose state value can block commands or
 * ask for a restart, a ready marker file, and a probe shell script run as root in the
 * distribution. _wsl_command_blocker and check_prerequisites check in the same order (state
 * record, Windows build, wsl.exe, installed distribution) before probing. A successful probe
 * writes the ready marker, so later blocker checks skip the probe. Boot-time and restart helpers
 * support the restart step that the preparation can require.
 */
#include "backends/wsl_docker_compose.h"

#include "backends/compose_version.h"
#include "config/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace tarnis {

namespace {

// The time-out of the start probe; Docker may need most of it to come up.
constexpr int START_PROBE_TIMEOUT_SEC = 90;
// Time limit for the PowerShell query of the last boot time.
constexpr int BOOT_TIME_TIMEOUT_SEC = 20;
// Time limit for starting the elevated shutdown.exe call.
constexpr int RESTART_TIMEOUT_SEC = 20;
// Time limit for the Compose version query run after a successful probe.
constexpr int COMPOSE_VERSION_TIMEOUT_SEC = 20;

// The version of the Compose that compose commands run, looked for in their order (plugin, plugin
// binary in the two usual folders, stand-alone program); like the start probe, free of "$",
// quotes and backslashes.
const QString COMPOSE_VERSION_SCRIPT = QStringLiteral(
    "docker compose version 2>/dev/null || /usr/libexec/docker/cli-plugins/docker-compose version "
    "2>/dev/null || "
    "/usr/lib/docker/cli-plugins/docker-compose version 2>/dev/null || docker-compose version");

const QString WSL_MISSING_MESSAGE = QStringLiteral("WSL fehlt oder wsl.exe ist nicht im PATH.");
const QString DISTRO_MISSING_MESSAGE = QStringLiteral("WSL-Distribution nicht installiert: ");
// Appended to the WSL and distribution messages when a command is refused, pointing to the
// preparation.
const QString PREPARE_FIRST_HINT = QStringLiteral("Bitte zuerst die Voraussetzungen vorbereiten.");

// Reads LastBootUpTime and prints it in UTC in the round-trip format ("...T08:15:30.1234567Z").
const QString BOOT_TIME_COMMAND = QStringLiteral(
    "$ErrorActionPreference = 'Stop'; "
    "$boot = (Get-CimInstance -ClassName Win32_OperatingSystem -ErrorAction Stop).LastBootUpTime; "
    "if (-not $boot) { throw 'Windows boot time is unavailable.' }; "
    "$boot.ToUniversalTime().ToString('o')");

// The state record as one line the way the preparation scripts' readers expect it: ", " between
// members, ": " after names, members in file order, non-ASCII characters as they are.
std::string one_line_json(const OrderedJson& value) {
    // Compact dump without ASCII escaping; invalid UTF-8 is replaced instead of throwing.
    const auto scalar = [](const OrderedJson& v) {
        return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) {
                out += ", ";
            }
            first = false;
            // Keys go through the same dump, so quotes and control characters in a key are escaped
            // as in a JSON string.
            out += scalar(OrderedJson(it.key()));
            out += ": ";
            // Recursion formats nested objects and arrays the same way. Example:
            // {"state":"blocked","n":[1,2]} becomes {"state": "blocked", "n": [1, 2]}.
            out += one_line_json(it.value());
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const OrderedJson& item : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            out += one_line_json(item);
        }
        return out + "]";
    }
    return scalar(value);
}

} // namespace

QString wsl_prerequisite_state_text(const OrderedJson& state) {
    // Anything but an object whose "state" member is a string gives an empty text, which callers
    // treat as no state.
    if (!state.is_object()) {
        return {};
    }
    const auto it = state.find("state");
    if (it == state.end() || !it->is_string()) {
        return {};
    }
    return QString::fromStdString(it->get<std::string>());
}

OrderedJson read_wsl_prerequisite_state_file(const QString& path) {
    // A missing file, unparsable JSON or a non-object all give an empty object, so a bad record
    // never blocks commands.
    if (!QFileInfo(path).isFile()) {
        return OrderedJson::object();
    }
    std::optional<OrderedJson> parsed = read_json_file(path, nullptr);
    if (!parsed || !parsed->is_object()) {
        return OrderedJson::object();
    }
    return *parsed;
}

QString wsl_prerequisite_state_path(const QString& hollowmark_root) {
    return join_native_path(hollowmark_root, QStringLiteral("Tarnis/Cache/wsl-prerequisites-state.json"));
}

QString WslDockerCompose::_wsl_prerequisite_state_file() const {
    return wsl_prerequisite_state_path(config().hollowmark_root);
}

QString WslDockerCompose::_prerequisite_runtime_root() const {
    return join_native_path(config().hollowmark_root, QStringLiteral("Tarnis/Cache/prerequisite-runtime"));
}

OrderedJson WslDockerCompose::wsl_prerequisite_state() const {
    // Off Windows there is never a state record, so nothing is blocked on other hosts.
    if (!_host->is_windows()) {
        return OrderedJson::object();
    }
    return read_wsl_prerequisite_state_file(_wsl_prerequisite_state_file());
}

bool WslDockerCompose::_wsl_state_blocks_commands(const OrderedJson& state) {
    const QString value = wsl_prerequisite_state_text(state);
    // An empty state never blocks, even if the blocking set were to contain an empty entry.
    return !value.isEmpty() && WSL_PREREQUISITE_BLOCKING_STATES.contains(value);
}

int WslDockerCompose::_wsl_state_returncode(const OrderedJson& state) {
    const QString value = wsl_prerequisite_state_text(state);
    // Restart states map to the restart exit code and "blocked" to the blocked code; any other
    // blocking state gets the generic failure code.
    if (WSL_PREREQUISITE_RESTART_STATES.contains(value)) {
        return WINDOWS_RESTART_EXIT_CODE;
    }
    if (value == QLatin1String("blocked")) {
        return PREREQUISITES_BLOCKED_EXIT_CODE;
    }
    return COMMAND_FAILURE_EXIT_CODE;
}

CommandResult WslDockerCompose::_prerequisite_state_blocked_result(const OrderedJson& state) {
    // Stdout carries the whole record on one line; stderr starts with
    // WSL_PREREQUISITE_STATE_MARKER, which is how ensure_wsl_docker_running tells a state block
    // apart from other refusals.
    return {false, QString::fromStdString(one_line_json(state)),
            WSL_PREREQUISITE_STATE_MARKER + wsl_prerequisite_state_text(state), _wsl_state_returncode(state)};
}

bool WslDockerCompose::_is_restart_required_result(int returncode, const QString&, const QString&) {
    // Only the return code decides; the output texts are ignored. Both restart codes count.
    return returncode == WINDOWS_RESTART_EXIT_CODE || returncode == WINDOWS_RESTART_ALT_EXIT_CODE;
}

bool WslDockerCompose::_is_blocking_prerequisite_result(const CommandResult& result) {
    // A failed result and one that asks for a restart both block further steps.
    return !result.ok || _is_restart_required_result(result.returncode);
}

QString WslDockerCompose::_windows_wsl2_compatibility_error() const {
    if (!_host->is_windows()) {
        return {};
    }
    const std::optional<std::uint32_t> build = _host->os_build_number();
    // An unknown build is allowed; only a build known to be below the minimum gives the message.
    if (!build || *build >= static_cast<std::uint32_t>(MIN_WSL2_WINDOWS_BUILD)) {
        return {};
    }
    return QStringLiteral("Dieses Windows ist für den Tarnis WSL2/Docker-Stack zu alt (Build %1).\n\n"
                          "Der Manager installiert und startet Docker direkt in WSL2. Dafür wird Windows "
                          "10/11 Build 19041 oder neuer beziehungsweise Windows Server 2022 oder neuer "
                          "benötigt.\n\nAuf diesem IPC muss das Betriebssystem aktualisiert werden. Ein "
                          "Neustart allein reicht bei Build 17763 / Windows 10 1809 / Server 2019 nicht aus.")
        .arg(*build);
}

QStringList WslDockerCompose::installed_wsl_distros() const {
    if (!_host->is_windows()) {
        return {};
    }
    // Each current-user subkey under the WSL registry key is one distribution; a key that cannot
    // be read gives an empty list.
    const auto subkeys = _host->current_user_subkeys(LXSS_REGISTRY_KEY.toStdString());
    if (!subkeys) {
        return {};
    }
    QStringList names;
    for (const std::string& subkey : *subkeys) {
        const auto name = _host->current_user_string_value(
            QString(LXSS_REGISTRY_KEY + QLatin1Char('\\') + QString::fromStdString(subkey)).toStdString(),
            "DistributionName");
        // Subkeys without a non-empty DistributionName are skipped.
        if (name && !name->empty()) {
            names << QString::fromStdString(*name);
        }
    }
    return names;
}

QString WslDockerCompose::_prerequisites_ready_marker() const {
    return _fixed_path(PREREQUISITES_READY_MARKER);
}

void WslDockerCompose::_mark_prerequisites_ready() {
    const QString marker = _prerequisites_ready_marker();
    QDir().mkpath(QFileInfo(marker).absolutePath());
    // Written atomically; readiness depends only on the file existing, and its content is never
    // read here.
    write_file_atomically(marker, QByteArrayLiteral("ready\n"));
}

void WslDockerCompose::_clear_prerequisites_ready() {
    QFile::remove(_prerequisites_ready_marker());
}

bool WslDockerCompose::_prerequisites_ready() const {
    return QFileInfo::exists(_prerequisites_ready_marker());
}

// The script stops with exit 10 when docker is missing; when docker info fails it tries service,
// init.d and systemctl, and starts dockerd in the background only when no dockerd process runs. It
// then polls docker info once a second for up to 30 tries and exits 11 with the last 40 lines of
// the dockerd log. Its lines are joined with "; " into one command.
QString WslDockerCompose::_wsl_docker_start_probe_script(bool with_compose_check) {
    // One line without "$", quotes or backslashes, so that it reaches the shell inside the
    // distribution unchanged however wsl.exe passes its command line on.
    QStringList lines = {
        QStringLiteral("if ! command -v docker >/dev/null 2>&1; then echo MISSING_DOCKER; exit 10; fi"),
        QStringLiteral(
            "tarnis_wait_for_docker() { for tarnis_try in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 "
            "19 20 21 22 23 24 25 26 27 28 29 30; do if docker info >/dev/null 2>&1; then return 0; fi; "
            "sleep 1; done; return 1; }"),
        QStringLiteral(
            "if ! docker info >/dev/null 2>&1; then "
            "service docker start >/dev/null 2>&1; "
            "/etc/init.d/docker start >/dev/null 2>&1; "
            "if command -v systemctl >/dev/null 2>&1; then "
            "systemctl restart docker.socket docker >/dev/null 2>&1; fi; "
            "if ! pgrep -x dockerd >/dev/null 2>&1 && command -v dockerd >/dev/null 2>&1; then "
            "nohup dockerd >/tmp/tarnis-dockerd.log 2>&1 </dev/null & fi; "
            "if ! tarnis_wait_for_docker; then echo DOCKER_NOT_RUNNING; "
            "if [ -s /tmp/tarnis-dockerd.log ]; then tail -n 40 /tmp/tarnis-dockerd.log; fi; exit 11; fi; "
            "fi"),
    };
    // Without the Compose check the script ends with success once Docker answers.
    if (!with_compose_check) {
        lines << QStringLiteral("exit 0");
        return lines.join(QStringLiteral("; "));
    }
    // Compose is looked for as plugin, stand-alone program and plugin binary in two folders; the
    // first that answers ends with exit 0, otherwise exit 12 with its marker.
    lines << QStringLiteral("if docker compose version >/dev/null 2>&1; then exit 0; fi")
          << QStringLiteral(
                 "if command -v docker-compose >/dev/null 2>&1 && docker-compose version >/dev/null 2>&1; "
                 "then exit 0; fi")
          << QStringLiteral(
                 "if /usr/libexec/docker/cli-plugins/docker-compose version >/dev/null 2>&1; then exit 0; fi")
          << QStringLiteral(
                 "if /usr/lib/docker/cli-plugins/docker-compose version >/dev/null 2>&1; then exit 0; fi")
          << QStringLiteral("echo MISSING_DOCKER_COMPOSE; exit 12");
    return lines.join(QStringLiteral("; "));
}

CommandResult WslDockerCompose::_run_wsl_docker_start_probe(bool with_compose_check) {
    // Runs as root through a login shell (sh -lc), so PATH comes from the distribution's profile.
    const QStringList command = {
        _wsl_exe(),           QStringLiteral("-d"),   config().wsl_distribution,
        QStringLiteral("-u"), QStringLiteral("root"), WSL_EXEC_OPTION,
        QStringLiteral("sh"), QStringLiteral("-lc"),  _wsl_docker_start_probe_script(with_compose_check)};
    // A probe is a short query: it never takes the operation's slot for cancelling.
    return _run_command(command, START_PROBE_TIMEOUT_SEC, {.auto_track = false});
}

CommandResult WslDockerCompose::_probe_wsl_docker_stack() {
    const CommandResult probe = _run_wsl_docker_start_probe(true);
    if (probe.ok) {
        return probe;
    }
    // Both streams are joined because the script prints its markers and the dockerd log on stdout.
    QString error = QString(probe.stdout_text + QLatin1Char('\n') + probe.stderr_text).trimmed();
    if (error.isEmpty()) {
        // An empty output means the distribution itself gave no answer, so the message names the
        // distribution.
        error = QStringLiteral("WSL-Distribution nicht erreichbar: ") + config().wsl_distribution;
    }
    return {false, probe.stdout_text, error, probe.returncode};
}

QString WslDockerCompose::_wsl_command_blocker(OrderedJson* state) {
    const OrderedJson record = wsl_prerequisite_state();
    // The record is handed out before any check, so a caller can build the blocked result from the
    // same record.
    if (state) {
        *state = record;
    }
    if (_wsl_state_blocks_commands(record)) {
        return WSL_PREREQUISITE_STATE_MARKER + wsl_prerequisite_state_text(record);
    }
    const QString compatibility = _windows_wsl2_compatibility_error();
    if (!compatibility.isEmpty()) {
        return compatibility;
    }
    if (!_is_wsl_available()) {
        return WSL_MISSING_MESSAGE + QLatin1Char(' ') + PREPARE_FIRST_HINT;
    }
    if (!installed_wsl_distros().contains(config().wsl_distribution)) {
        return DISTRO_MISSING_MESSAGE + config().wsl_distribution + QStringLiteral("\n\n") +
               PREPARE_FIRST_HINT;
    }
    // A ready marker skips the probe; without one, a probe that finds Docker and Compose writes
    // the marker, so the probe runs at most until it first succeeds.
    if (_prerequisites_ready()) {
        return {};
    }
    if (_probe_wsl_docker_stack().ok) {
        _mark_prerequisites_ready();
        return {};
    }
    return QStringLiteral(
        "Die Tarnis-Voraussetzungen wurden noch nicht bestätigt vorbereitet.\n\n"
        "Bitte starte den Stack über Tarnis Manager. Der Manager fragt dann nach und führt die "
        "Vorbereitung kontrolliert aus.");
}

CommandResult WslDockerCompose::ensure_wsl_docker_running(const OutputCallback&) {
    try {
        OrderedJson state;
        // An empty blocker means commands may run; the probe below then only starts Docker and
        // skips the Compose check.
        const QString blocker = _wsl_command_blocker(&state);
        if (!blocker.isEmpty()) {
            // A pending preparation is reported like every other refused command, with its code.
            if (blocker.startsWith(WSL_PREREQUISITE_STATE_MARKER)) {
                return _prerequisite_state_blocked_result(state);
            }
            return CommandResult::failure(blocker);
        }
        const CommandResult probe = _run_wsl_docker_start_probe(false);
        if (probe.ok) {
            return probe;
        }
        // Stderr is preferred, then stdout, then a fixed text, so the error always has a detail
        // line.
        QString detail = probe.stderr_text;
        if (detail.isEmpty()) {
            detail = probe.stdout_text;
        }
        if (detail.isEmpty()) {
            detail = QStringLiteral("Docker konnte in WSL nicht gestartet werden.");
        }
        return {false, probe.stdout_text,
                QStringLiteral("Docker läuft in WSL nicht und konnte nicht automatisch gestartet werden.\n") +
                    detail,
                probe.returncode};
    } catch (const std::exception& e) {
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

// Unlike _wsl_command_blocker, this always probes, even when the ready marker exists, and then
// checks the Compose version. The marker is written only when both pass.
CommandResult WslDockerCompose::check_prerequisites() {
    try {
        const OrderedJson state = wsl_prerequisite_state();
        if (_wsl_state_blocks_commands(state)) {
            return _prerequisite_state_blocked_result(state);
        }
        const QString compatibility = _windows_wsl2_compatibility_error();
        if (!compatibility.isEmpty()) {
            return CommandResult::failure(compatibility);
        }
        if (!_is_wsl_available()) {
            return CommandResult::failure(WSL_MISSING_MESSAGE);
        }
        if (!installed_wsl_distros().contains(config().wsl_distribution)) {
            return CommandResult::failure(
                DISTRO_MISSING_MESSAGE + config().wsl_distribution +
                QStringLiteral(
                    "\n\nDer Manager kann WSL und Ubuntu vorbereiten, wenn du die Vorbereitung startest."));
        }
        const CommandResult probe = _probe_wsl_docker_stack();
        if (probe.ok) {
            const CommandResult version = _run_command(
                _wsl_root_command({QStringLiteral("sh"), QStringLiteral("-lc"), COMPOSE_VERSION_SCRIPT}),
                COMPOSE_VERSION_TIMEOUT_SEC, {.auto_track = false});
            // A probe that succeeds but finds an unsuitable Compose version is still a failure,
            // with the version output as stdout.
            if (const QString problem = compose_version_problem(version.stdout_text); !problem.isEmpty()) {
                return {false, version.stdout_text, problem, COMMAND_FAILURE_EXIT_CODE};
            }
            _mark_prerequisites_ready();
            return probe;
        }
        // When the marker exists the probe failure is returned as it is, without the hint to run
        // the preparation.
        if (_prerequisites_ready()) {
            return probe;
        }
        QString detail = probe.stderr_text.trimmed();
        if (detail.isEmpty()) {
            detail = probe.stdout_text.trimmed();
        }
        QString error = QStringLiteral(
            "Die Tarnis-Voraussetzungen wurden auf diesem System noch nicht vollständig vorbereitet.\n\n"
            "Bitte bestätige die Vorbereitung. Der Manager aktualisiert WSL dabei ohne interaktives "
            "wsl.exe-Fenster und richtet Ubuntu/Docker ein.");
        // The details section is added only when the probe gave stderr or stdout text.
        if (!detail.isEmpty()) {
            error += QStringLiteral("\n\nDetails:\n") + detail;
        }
        return {false, probe.stdout_text, error, probe.returncode};
    } catch (const std::exception& e) {
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

CommandResult WslDockerCompose::current_windows_boot_time() {
    if (!_host->is_windows()) {
        return CommandResult::failure(QStringLiteral("Windows boot time is only available on Windows."));
    }
    const QStringList command = {_powershell_exe(),
                                 QStringLiteral("-NoProfile"),
                                 QStringLiteral("-NonInteractive"),
                                 QStringLiteral("-ExecutionPolicy"),
                                 QStringLiteral("Bypass"),
                                 QStringLiteral("-WindowStyle"),
                                 QStringLiteral("Hidden"),
                                 QStringLiteral("-Command"),
                                 BOOT_TIME_COMMAND};
    const CommandResult run = _run_command(command, BOOT_TIME_TIMEOUT_SEC, {.auto_track = false});
    if (!run.ok) {
        return run;
    }
    static const QRegularExpression line_break(QStringLiteral("\\r\\n|\\r|\\n"));
    // Only the first line of the trimmed output is used; split always gives at least one element,
    // so constFirst has one to read.
    const QString boot_time = run.stdout_text.trimmed().split(line_break).constFirst().trimmed();
    // Empty output with a zero exit code is still a failure, so callers never get an empty boot
    // time.
    if (boot_time.isEmpty()) {
        return {false, run.stdout_text, QStringLiteral("Windows boot time is empty."),
                COMMAND_FAILURE_EXIT_CODE};
    }
    return CommandResult::success(boot_time);
}

CommandResult WslDockerCompose::restart_windows() {
    if (!_host->is_windows()) {
        return CommandResult::failure(QStringLiteral("Windows restart is only available on Windows."));
    }
    // shutdown.exe is started elevated with /r /t 0, so Windows restarts without delay once the
    // call is accepted.
    return _run_elevated_executable(_system_executable(QStringLiteral("shutdown.exe")),
                                    {QStringLiteral("/r"), QStringLiteral("/t"), QStringLiteral("0"),
                                     QStringLiteral("/d"), QStringLiteral("p:4:2"), QStringLiteral("/c"),
                                     QStringLiteral("Tarnis prerequisite installation")},
                                    RESTART_TIMEOUT_SEC);
}

} // namespace tarnis
