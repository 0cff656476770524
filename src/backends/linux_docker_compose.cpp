/*
 * Implements the Linux backend on the host's own Docker Engine and Compose. Deployment scripts are
 * looked up by their Windows names, mapped to shell scripts and run through bash. Compose commands
 * use a Compose program that is probed once and then kept under `_compose_lock`. Root work goes to
 * the root helper, either directly when already root, or through pkexec and then `sudo -n`. A
 * cancel reaches children in two ways: each non-pkexec child is made a process group leader, so
 * SIGTERM can be sent to its whole group, and a root child, which cannot be signalled, watches a
 * cancel file that `cancel_current` writes.
 */
#include "backends/linux_docker_compose.h"

#include "backends/compose_version.h"
#include "backends/engine_api_status.h"
#include "backends/interrupted_runs.h"
#include "backends/root_helper.h"
#include "config/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>

#include <unistd.h>

#include <csignal>

namespace tarnis {

// `qEnvironmentVariable` gives an empty string both when XDG_STATE_HOME is unset and when it is
// empty, so both fall back to ~/.local/state. Nothing is created here; callers such as
// `check_prerequisites` run mkpath before writing.
QString linux_manager_log_dir() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty()) {
        base = QDir::home().filePath(QStringLiteral(".local/state"));
    }
    return QDir(base).filePath(QStringLiteral("Hollowmark/TarnisManager/logs"));
}

// The function-local static is built once, on the first call, and C++ makes that initialisation
// thread-safe; every later call returns the same map.
const QMap<QString, QString>& SCRIPT_NAME_MAP() {
    static const QMap<QString, QString> map = {
        {QStringLiteral("Ensure-RootEnvSecrets.ps1"), QStringLiteral("ensure-root-env-secrets.sh")},
        {QStringLiteral("Test-DeploymentHealth.ps1"), QStringLiteral("test-deployment-health.sh")},
        {QStringLiteral("backup.ps1"), QStringLiteral("backup.sh")},
        {QStringLiteral("collect-diagnostics.ps1"), QStringLiteral("collect-diagnostics.sh")},
        {QStringLiteral("load-offline-images.ps1"), QStringLiteral("load-offline-images.sh")},
        {QStringLiteral("prepare-prerequisites.ps1"), QStringLiteral("prepare-prerequisites.sh")},
        {QStringLiteral("restore.ps1"), QStringLiteral("restore.sh")},
        {QStringLiteral("start-offline.ps1"), QStringLiteral("start-offline.sh")},
        {QStringLiteral("start.ps1"), QStringLiteral("start.sh")},
        {QStringLiteral("stop.ps1"), QStringLiteral("stop.sh")},
        {QStringLiteral("update.ps1"), QStringLiteral("update.sh")},
    };
    return map;
}

// The map is needed for names whose shell twin differs by more than the suffix:
// "Test-DeploymentHealth.ps1" gives "test-deployment-health.sh", where the suffix rule alone would
// give "Test-DeploymentHealth.sh". An unmapped "foo.ps1" becomes "foo.sh". Any other name,
// including "foo.PS1" (the match is case-sensitive), passes through unchanged.
QString linux_script_name(const QString& script_name) {
    if (SCRIPT_NAME_MAP().contains(script_name)) {
        return SCRIPT_NAME_MAP().value(script_name);
    }
    if (script_name.endsWith(QStringLiteral(".ps1"))) {
        return script_name.chopped(4) + QStringLiteral(".sh");
    }
    return script_name;
}

LinuxDockerCompose::LinuxDockerCompose(AppConfig config)
    : DockerBackendBase(std::move(config)), _engine_status(std::make_shared<EngineStatusReader>()) {}

QString LinuxDockerCompose::_script_path(const QString& script_name) const {
    return join_native_path(config().scripts_dir, linux_script_name(script_name));
}

// A missing script fails before any process starts. Running it as `bash <path>` means it needs no
// executable bit. A timeout of zero or less falls back to `config().script_timeout_sec`, and the
// grace period is looked up by the Windows name the caller passed.
CommandResult LinuxDockerCompose::run_script(const QString& script_name, const QStringList& args, int timeout,
                                             const OutputCallback& output_callback) {
    const QString script_path = _script_path(script_name);
    if (!QFileInfo::exists(script_path)) {
        return CommandResult::failure(QStringLiteral("Script nicht gefunden: %1").arg(script_path));
    }
    QStringList command = {QStringLiteral("bash"), script_path};
    command += args;
    return _run_command(command, timeout > 0 ? timeout : config().script_timeout_sec,
                        {.output_callback = output_callback, .terminate_grace_sec = script_stop_grace_sec(script_name)});
}

namespace {

// The whole process group first: see _prepare_process.
bool terminate_process_group(qint64 pid) {
    // `kill` with 0 signals the caller's own process group, and with -1 every process it may
    // signal. Refusing pid <= 0 keeps a missing pid from hitting the manager itself.
    if (pid <= 0) {
        return false;
    }
    const auto id = static_cast<pid_t>(pid);
    // A negative id addresses the group led by the child. When that fails, for instance because a
    // pkexec child leads no group of its own, only the process itself is signalled. A successful
    // group kill skips the second call.
    return ::kill(-id, SIGTERM) == 0 || ::kill(id, SIGTERM) == 0;
}

} // namespace

// The cancel file, set only while a root helper runs, is written first. The process group is then
// always signalled, because it sits on the left of `||`. The result is true when either of the two
// reached something.
bool LinuxDockerCompose::cancel_current() {
    const CancelTargets targets = _record_cancel_request();
    bool signalled = false;
    if (!targets.cancel_file.isEmpty()) {
        signalled = _write_cancel_file(targets.cancel_file);
    }
    return terminate_process_group(targets.pid) || signalled;
}

CommandResult LinuxDockerCompose::_cancelled_step_result() const {
    return CommandResult::failure(CANCELLED_MESSAGE, LINUX_CANCELLED_EXIT_CODE);
}

// The return value is dropped here; whether the signal landed does not change the cancelled
// result.
void LinuxDockerCompose::_signal_cancelled_process(qint64 pid) {
    terminate_process_group(pid);
}

void LinuxDockerCompose::_prepare_process(QProcess& process) const {
    // Each child leads its own process group, so that a cancel also reaches what it started: the
    // Docker command line hands compose to a plugin process, and older versions of it ignore the
    // termination signal, expecting the plugin to get it from the group. pkexec stays in the
    // manager's group, where its text agent may need the terminal.
    if (QFileInfo(process.program()).fileName() != QLatin1String("pkexec")) {
        // The modifier runs in the child between fork and exec, so `setpgid(0, 0)` makes the
        // child's pid its group id. That is the group `kill(-pid)` in `terminate_process_group`
        // addresses.
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
    }
}

} // namespace tarnis

namespace tarnis {

namespace {

// Seconds allowed for each Compose version run during a probe.
constexpr int COMPOSE_PROBE_TIMEOUT = 20;

// Only PATH is searched, so a program outside PATH counts as absent.
bool on_path(const QString& program) {
    return !QStandardPaths::findExecutable(program).isEmpty();
}

// pkexec's own exit codes: the user dismissed the prompt (126); no authorisation could be obtained
// (127: no authentication agent, the account is not allowed, or polkit failed otherwise).
constexpr int PKEXEC_DISMISSED_EXIT_CODE = 126;
constexpr int PKEXEC_REFUSED_EXIT_CODE = 127;

// What pkexec's outcome means and what to do about it, from its exit code and its own message.
QString pkexec_refusal_text(const CommandResult& run) {
    // The exit code is checked first; only then is stderr matched, case-insensitively. Any other
    // outcome, such as a 127 with unknown text, gets the general text with its exit code.
    if (run.returncode == PKEXEC_DISMISSED_EXIT_CODE) {
        return QStringLiteral("Die Abfrage der Administratorrechte wurde abgebrochen; es wurde nichts geändert. "
                              "Starte die Aktion erneut und bestätige die Abfrage.");
    }
    if (run.stderr_text.contains(QStringLiteral("No authentication agent"), Qt::CaseInsensitive)) {
        return QStringLiteral("pkexec kann nicht nach dem Passwort fragen, weil in dieser Sitzung kein "
                              "Authentifizierungsagent läuft (etwa über SSH oder ohne Desktop). Starte den "
                              "Manager in einer Desktop-Sitzung oder aus einem Terminal mit sudo-Rechten.");
    }
    if (run.stderr_text.contains(QStringLiteral("Not authorized"), Qt::CaseInsensitive)) {
        return QStringLiteral("Dieses Benutzerkonto darf die Aktion nicht mit Administratorrechten ausführen "
                              "(pkexec: nicht berechtigt). Ein Administrator muss das Konto dafür berechtigen, "
                              "etwa durch die Gruppe sudo.");
    }
    return QStringLiteral("pkexec hat keine Administratorrechte erhalten (Exit-Code %1). Starte den Manager "
                          "aus einem Terminal mit sudo-Rechten.")
        .arg(run.returncode);
}

} // namespace

QString linux_prerequisites_ready_marker() {
    return QDir(linux_manager_log_dir()).filePath(QStringLiteral("prerequisites-ready"));
}

QStringList LinuxDockerCompose::_docker_command(const QStringList& docker_args) const {
    return QStringList{QStringLiteral("docker")} + docker_args;
}

QString LinuxDockerCompose::_compose_env_path() const {
    return join_native_path(config().compose_project_dir, QStringLiteral(".env"));
}

// The effective uid, not the real one, decides what the process may do, so 0 here lets the helper
// run without pkexec or sudo.
unsigned LinuxDockerCompose::_effective_uid() const {
    return static_cast<unsigned>(::geteuid());
}

// The plugin is tried first. If it fails and docker-compose is on PATH, the stand-alone program is
// used with its own version output. If neither is found, `base` still holds "docker compose" with
// `found` false, so `run_compose` has a command to build while `check_prerequisites` stops on
// `found`.
LinuxDockerCompose::ComposeProgram LinuxDockerCompose::_probe_compose_program() {
    ComposeProgram program;
    program.plugin_probe =
        _run_command({QStringLiteral("docker"), QStringLiteral("compose"), QStringLiteral("version")},
                     COMPOSE_PROBE_TIMEOUT, {.auto_track = false});
    if (program.plugin_probe.ok) {
        program.base = {QStringLiteral("docker"), QStringLiteral("compose")};
        program.version_output = program.plugin_probe.stdout_text;
        program.found = true;
    } else if (on_path(QStringLiteral("docker-compose"))) {
        program.base = {QStringLiteral("docker-compose")};
        const CommandResult version =
            _run_command({QStringLiteral("docker-compose"), QStringLiteral("version")}, COMPOSE_PROBE_TIMEOUT,
                         {.auto_track = false});
        program.version_output = version.stdout_text;
        program.found = true;
    } else {
        program.base = {QStringLiteral("docker"), QStringLiteral("compose")};
    }
    return program;
}

// Only a found program is kept, so a missing Compose is probed again on each call. The value is
// returned as a copy, so a later `_forget_compose_program` does not change what a caller already
// holds.
LinuxDockerCompose::ComposeProgram LinuxDockerCompose::_compose_program() {
    {
        std::lock_guard guard(_compose_lock);
        if (_known_compose) {
            return *_known_compose;
        }
    }
    // Probed without the lock: no lock is held while a child runs. Two callers racing here both
    // probe, which costs time but gives the same answer.
    ComposeProgram program = _probe_compose_program();
    if (program.found) {
        std::lock_guard guard(_compose_lock);
        _known_compose = program;
    }
    return program;
}

void LinuxDockerCompose::_forget_compose_program() {
    std::lock_guard guard(_compose_lock);
    _known_compose.reset();
}

QStringList LinuxDockerCompose::_compose_base_command() {
    return _compose_program().base;
}

CommandResult LinuxDockerCompose::run_compose(const QStringList& args, int timeout, const OutputCallback& output_callback,
                                              bool auto_start_docker, bool auto_track) {
    if (auto_start_docker && config().auto_start_wsl_docker) {
        const CommandResult docker = ensure_wsl_docker_running(output_callback);
        if (!docker.ok) {
            return docker;
        }
    }
    const QString compose_dir = config().compose_project_dir;
    if (!QFileInfo(compose_dir).isDir()) {
        return CommandResult::failure(QStringLiteral("Compose-Projektordner nicht gefunden: %1").arg(compose_dir));
    }
    const ComposeProgram compose = _compose_program();
    if (const QString problem = compose_version_problem(compose.version_output); !problem.isEmpty()) {
        // Asked again next time, so that an upgrade is noticed without a restart of the manager.
        _forget_compose_program();
        return CommandResult::failure(problem);
    }
    const QStringList command =
        compose.base + QStringList{QStringLiteral("-f"), config().compose_file} + args;
    CommandResult result = _run_command(
        command, timeout, {.output_callback = output_callback, .cwd = compose_dir, .auto_track = auto_track});
    // A time-out or a signal (a cancel) says nothing about Compose itself; any other failure may
    // come from a Compose that was removed or replaced since the probe.
    if (!result.ok && result.returncode != COMMAND_TIMEOUT_EXIT_CODE && result.returncode >= 0) {
        _forget_compose_program();
    }
    return result;
}

CommandResult LinuxDockerCompose::_run_elevated_command(const QStringList& helper_args, int timeout,
                                                        const OutputCallback& output_callback,
                                                        const QString& log_path) {
    const QString helper = _root_helper_program();
    // `isExecutable` is false for a missing file too, so both cases get the reinstall message
    // before anything is run.
    if (!QFileInfo(helper).isExecutable()) {
        return CommandResult::failure(
            QStringLiteral("Programm nicht gefunden: %1. Installiere Tarnis Manager neu.").arg(helper));
    }
    QStringList command = QStringList{helper} + helper_args;
    QString cancel_file;
    // Only runs given a log path get a cancel file. A stale file left by an earlier run is removed
    // before the file is registered, so a new run is not cancelled at once; registering it is what
    // lets `cancel_current` write it.
    if (!log_path.isEmpty()) {
        cancel_file = log_path + QStringLiteral(".cancel");
        QFile::remove(cancel_file);
        _set_current_cancel_file(cancel_file);
        // The option text and the helper path of the cancel file are joined into one argument.
        command << ROOT_HELPER_CANCEL_FILE_OPTION + root_helper_path(cancel_file);
    }
    // The guard fires on every return from here on, including the early ones inside the lambda
    // below. It unregisters the file only if it is still the current one, so a newer run's file
    // stays registered.
    const auto release = qScopeGuard([&] {
        if (!cancel_file.isEmpty()) {
            _clear_current_cancel_file_if(cancel_file);
            QFile::remove(cancel_file);
        }
    });

    // The lambda is invoked at once so that every way of gaining rights yields one result, and the
    // cancel handling below applies to all of them.
    CommandResult result = [&] {
        // Why pkexec gave no rights, in words with what to do; empty when it was not tried.
        QString pkexec_refusal;
        if (_effective_uid() == 0) {
            return _run_command(command, timeout, {.output_callback = output_callback});
        }
        if (on_path(QStringLiteral("pkexec"))) {
            // pkexec starts the helper with a clean environment; the package's polkit action names
            // it, so the desktop's agent asks with that action's message.
            const CommandResult run =
                _run_command(QStringList{QStringLiteral("pkexec")} + command, timeout, {.output_callback = output_callback});
            // Any other exit code, success or the helper's own failure, is returned as it came.
            // Only 126 and 127 are read as pkexec giving no rights.
            if (run.returncode != PKEXEC_DISMISSED_EXIT_CODE && run.returncode != PKEXEC_REFUSED_EXIT_CODE) {
                return run;
            }
            // The explanation comes first, then pkexec's own stderr. Trimming keeps an empty
            // stderr from leaving blank lines at the end.
            pkexec_refusal = QString(pkexec_refusal_text(run) + QStringLiteral("\n\n") + run.stderr_text).trimmed();
            if (run.returncode == PKEXEC_DISMISSED_EXIT_CODE) {
                // Asking again through sudo would overrule the user's answer.
                return CommandResult{false, run.stdout_text, pkexec_refusal, run.returncode};
            }
        }
        // This is reached when pkexec is absent or answered 127. `-n` makes sudo fail instead of
        // asking for a password, since no terminal prompt is available here.
        if (on_path(QStringLiteral("sudo"))) {
            const CommandResult run = _run_command(QStringList{QStringLiteral("sudo"), QStringLiteral("-n")} + command,
                                                   timeout, {.output_callback = output_callback});
            // A cancelled sudo run keeps its own result, so no rights message is laid over it.
            if (run.ok || run.returncode == LINUX_CANCELLED_EXIT_CODE) {
                return run;
            }
            if (!pkexec_refusal.isEmpty()) {
                // pkexec is installed: its own reason counts, and sudo's answer follows it.
                return CommandResult{false, run.stdout_text,
                                     QString(pkexec_refusal + QStringLiteral("\n\nsudo: ") + run.stderr_text).trimmed(),
                                     run.returncode};
            }
            const QString error = QString(QStringLiteral("Für die Vorbereitung werden Administratorrechte "
                                                         "benötigt. Installiere `policykit-1` für "
                                                         "die grafische Abfrage oder starte den Manager aus "
                                                         "einem Terminal mit sudo-Rechten.") +
                                          QStringLiteral("\n\n") + run.stderr_text)
                                      .trimmed();
            return CommandResult{false, run.stdout_text, error, run.returncode};
        }
        // This point is reached only after a 127 from pkexec with no sudo on PATH, so the refusal
        // keeps that code.
        if (!pkexec_refusal.isEmpty()) {
            return CommandResult::failure(pkexec_refusal, PKEXEC_REFUSED_EXIT_CODE);
        }
        return CommandResult::failure(QStringLiteral("Für die Vorbereitung werden Administratorrechte "
                                                     "benötigt, aber pkexec/sudo wurde nicht gefunden."));
    }();
    // The script answered its cancel file with an exit code of its own; the step was cancelled.
    if (!result.ok && _operation_cancel_requested()) {
        result.returncode = LINUX_CANCELLED_EXIT_CODE;
        if (result.stderr_text.isEmpty()) {
            result.stderr_text = CANCELLED_MESSAGE;
        }
    }
    return result;
}

// `docker info` tells whether the engine answers, with 30 seconds allowed. Only with systemctl on
// PATH is the helper asked to start Docker, with 90 seconds and no log path, so that run gets no
// cancel file; the check is then repeated. Without systemctl, the first check's output and code
// are reported.
CommandResult LinuxDockerCompose::ensure_wsl_docker_running(const OutputCallback& output_callback) {
    const QStringList info = {QStringLiteral("docker"), QStringLiteral("info")};
    CommandResult running = _run_command(info, 30, {.auto_track = false});
    if (running.ok) {
        return running;
    }
    if (on_path(QStringLiteral("systemctl"))) {
        const CommandResult started = _run_elevated_command({ROOT_HELPER_START_DOCKER}, 90, output_callback);
        if (!started.ok) {
            return {false, started.stdout_text,
                    QString(QStringLiteral("Docker läuft nicht und konnte nicht gestartet werden.\n") + started.stderr_text)
                        .trimmed(),
                    started.returncode};
        }
        running = _run_command(info, 30, {.auto_track = false});
        if (running.ok) {
            return running;
        }
    }
    return {false, running.stdout_text,
            QString(QStringLiteral("Docker läuft nicht oder ist für den aktuellen Benutzer nicht erreichbar.\n") +
                    running.stderr_text)
                .trimmed(),
            running.returncode};
}

// The checks run in order: docker on PATH, a fresh Compose probe, the Compose version, an engine
// that answers, the Compose file, and finally the ready marker. Each failure returns at once,
// before the marker is written.
CommandResult LinuxDockerCompose::check_prerequisites() {
    if (!on_path(QStringLiteral("docker"))) {
        return CommandResult::failure(QStringLiteral("Docker ist nicht installiert oder nicht im PATH."));
    }
    // Always asked afresh: the check runs when the user starts the stack, perhaps after installing
    // a newer Compose; the answer then serves the compose calls that follow.
    _forget_compose_program();
    const ComposeProgram compose = _compose_program();
    if (!compose.found) {
        // The plugin was tried first, so its output and exit code are reported.
        return {false, compose.plugin_probe.stdout_text,
                QStringLiteral("Docker Compose ist nicht installiert."), compose.plugin_probe.returncode};
    }
    if (const QString problem = compose_version_problem(compose.version_output); !problem.isEmpty()) {
        _forget_compose_program();
        // No process failed here; the version was only judged unsuitable, so the general failure
        // code is used.
        return {false, compose.version_output, problem, COMMAND_FAILURE_EXIT_CODE};
    }
    const CommandResult info = _run_command({QStringLiteral("docker"), QStringLiteral("info")}, 30, {.auto_track = false});
    if (!info.ok) {
        return {false, info.stdout_text,
                QStringLiteral("Docker ist installiert, aber nicht erreichbar. Starte die Vorbereitung oder füge den Benutzer "
                               "zur Docker-Gruppe hinzu."),
                info.returncode};
    }
    const QString compose_file = join_native_path(config().compose_project_dir, config().compose_file);
    if (!QFileInfo::exists(compose_file)) {
        return CommandResult::failure(QStringLiteral("Docker Compose Datei fehlt: %1").arg(compose_file));
    }
    const QString marker = linux_prerequisites_ready_marker();
    // The manager creates the folder itself, so the folder belongs to the user and the atomic
    // write has somewhere to go.
    QDir().mkpath(QFileInfo(marker).absolutePath());
    if (const QString error = write_file_atomically(marker, QByteArrayLiteral("ready\n")); !error.isEmpty()) {
        return CommandResult::failure(error);
    }
    // The report is the engine's info followed by the Compose version text; trimming drops the
    // newline when one of them is empty.
    return CommandResult::success(
        QString(info.stdout_text + QLatin1Char('\n') + compose.version_output).trimmed());
}

// Both Windows-only calls return a fixed marker text as their error and run nothing.
CommandResult LinuxDockerCompose::current_windows_boot_time() {
    return CommandResult::failure(QStringLiteral("TARNIS_WINDOWS_BOOT_TIME_UNAVAILABLE_ON_LINUX"));
}

CommandResult LinuxDockerCompose::restart_windows() {
    return CommandResult::failure(QStringLiteral("TARNIS_WINDOWS_RESTART_UNAVAILABLE_ON_LINUX"));
}

CommandResult LinuxDockerCompose::wsl_default_gateway_ip() {
    // "ip route get" only consults the routing table; nothing is sent to the address.
    const QString script = QStringLiteral(
        "ip route get 1.1.1.1 2>/dev/null | awk '{for (i = 1; i < NF; i++) if ($i == \"src\") {print $(i + 1); exit}}'");
    const CommandResult result =
        _run_command({QStringLiteral("sh"), QStringLiteral("-lc"), script}, 20, {.auto_track = false});
    // Only the first non-empty line counts, so extra output cannot bleed into the address.
    const QString address = result.stdout_text.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    if (!result.ok || address.isEmpty()) {
        // A successful run that printed nothing is reported with code 1, so a failure never
        // carries exit code 0.
        return {false, result.stdout_text, QStringLiteral("Keine lokale Host-IP ermittelbar."), result.ok ? 1 : result.returncode};
    }
    return CommandResult::success(address);
}

} // namespace tarnis
