/*
 * Runs programs with administrator rights through the host's runas launch and watches them by
 * polling the process handle. One runner serves PowerShell scripts and streams their log file into
 * the output callback; the other serves any executable and reports failures as machine-readable
 * tokens. Both check for a cancel before the security prompt, wrap the handle in
 * TrackedElevatedProcess so that cancel_current reaches the pid while it runs, poll at the
 * intervals in ElevationIntervals, and end the process through its handle on time-out. A script
 * gets cancel_grace to answer its cancel file before it is terminated; an executable is terminated
 * as soon as a cancel is seen.
 */
#include "backends/wsl_docker_compose.h"

#include "backends/output_decoding.h"
#include "config/atomic_file.h"
#include "platform/windows_command_line.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace tarnis {

namespace {

using Clock = std::chrono::steady_clock;

const QString PROMPT_DECLINED_MESSAGE =
    QStringLiteral("Die Windows-Administratorabfrage wurde abgebrochen. Bitte mit „Ja“ bestätigen, damit "
                   "Tarnis die Voraussetzungen vorbereiten kann.");

// A zero or negative interval is raised to 1 ms, so a poll never becomes a zero-length wait; for
// example, 0 ms becomes 1 and 400 ms stays 400.
std::uint32_t poll_ms(std::chrono::milliseconds interval) {
    return static_cast<std::uint32_t>(std::max<std::chrono::milliseconds::rep>(1, interval.count()));
}

// The error code of a failure result: the system's code, or 1 when it reported none.
int failure_code(std::uint32_t error) {
    return error == 0 ? COMMAND_FAILURE_EXIT_CODE : static_cast<int>(error);
}

} // namespace

void WslDockerCompose::_clear_current_elevated_pid_if(qint64 pid) {
    std::lock_guard guard(_process_lock);
    // Clears only its own pid, so a pid set by a later run in the meantime is kept.
    if (_current_elevated_pid == pid) {
        _current_elevated_pid = 0;
    }
}

WslDockerCompose::TrackedElevatedProcess::TrackedElevatedProcess(WslDockerCompose& backend, WindowsHost& host,
                                                                 HostProcessHandle process)
    : _backend(backend), _host(host), _process(process), _pid(host.process_id(process)) {
    _backend._set_current_elevated_pid(_pid);
}

WslDockerCompose::TrackedElevatedProcess::~TrackedElevatedProcess() {
    // Runs on every way out of a runner, including time-outs and failed waits, so no stale pid
    // stays behind for cancel_current.
    _backend._clear_current_elevated_pid_if(_pid);
    _host.close_handle(_process);
}

int WslDockerCompose::_emit_new_log_lines(const QString& log_path, int emitted,
                                          const OutputCallback& output_callback) {
    // Without a callback or a log file, the count stays as it is, so lines are passed on once they
    // appear.
    if (!output_callback || !QFileInfo::exists(log_path)) {
        return emitted;
    }
    QString error;
    const QByteArray bytes = read_file_bytes(log_path, &error);
    // A read error keeps the count; the next poll tries again.
    if (!error.isEmpty()) {
        return emitted;
    }
    static const QRegularExpression line_break(QStringLiteral("\\r\\n|\\r|\\n"));
    // Example: "a\r\nb\n" splits into "a", "b" and "", the empty tail is dropped, and 2 is
    // returned; the next call with emitted 2 starts at the third line.
    QStringList lines = clean_process_text(QString::fromUtf8(bytes)).split(line_break);
    // A line break at the very end ends the last line; it does not start another one.
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    for (qsizetype i = emitted; i < lines.size(); ++i) {
        // Blank lines are not passed on but still counted, so the indices keep matching the file's
        // lines.
        if (!lines.at(i).trimmed().isEmpty()) {
            output_callback(lines.at(i));
        }
    }
    return static_cast<int>(lines.size());
}

CommandResult WslDockerCompose::_run_elevated_powershell_script_with_log_polling(
    const QString& script_path, const QStringList& script_args, int timeout, const QString& log_path,
    const OutputCallback& output_callback) {
    WindowsHost& host = *_host;
    if (!host.is_windows()) {
        return CommandResult::failure(
            QStringLiteral("Administratorabfrage ist nur unter Windows verfügbar."));
    }
    // Copied once, so one run uses the same intervals throughout.
    const ElevationIntervals intervals = _intervals;
    QStringList args = hidden_powershell_file_args(script_path);
    args += script_args;
    // A cancelled operation raises no security prompt; a cancel during the prompt is honoured at
    // the first poll.
    if (_cancel_was_requested()) {
        return CommandResult::failure(CANCELLED_MESSAGE, COMMAND_CANCELLED_EXIT_CODE);
    }
    // The working folder is the script's own folder, in native separators.
    const std::optional<HostProcessHandle> launched = host.shell_execute_runas(
        _powershell_exe().toStdString(), windows_command_line(args).toStdString(),
        QDir::toNativeSeparators(QFileInfo(script_path).absolutePath()).toStdString());
    const auto started = Clock::now();
    if (!launched) {
        const std::uint32_t error = host.last_error();
        // A declined prompt is reported as a cancel, with a message asking the user to confirm it.
        if (error == HOST_ERROR_CANCELLED) {
            return CommandResult::failure(PROMPT_DECLINED_MESSAGE, COMMAND_CANCELLED_EXIT_CODE);
        }
        const QString message = QString::fromStdString(host.error_message(error)).trimmed();
        return CommandResult::failure(
            QStringLiteral("Die Windows-Administratorabfrage konnte nicht gestartet werden (Fehler %1: %2).")
                .arg(error)
                .arg(message),
            failure_code(error));
    }
    const HostProcessHandle process = *launched;
    // Lives until the function returns, so every return below clears the pid and closes the
    // handle.
    const TrackedElevatedProcess tracked(*this, host, process);

    int emitted = 0;
    std::optional<Clock::time_point> cancel_seen;
    // Example: with the default unit of 1,000,000 µs and a timeout of 300, the limit is 300 s; a
    // timeout of 0 gives a limit of 0, which ends the run after the first poll that times out.
    const auto limit = intervals.timeout_unit * timeout;
    while (true) {
        // The log is read before each wait, so output appears while the script is still running.
        emitted = _emit_new_log_lines(log_path, emitted, output_callback);
        const std::uint32_t waited = host.wait_for_process(process, poll_ms(intervals.script_poll));
        if (waited == HOST_WAIT_OBJECT_0) {
            break;
        }
        if (waited == HOST_WAIT_TIMEOUT) {
            if (_cancel_was_requested()) {
                const auto now = Clock::now();
                // The first poll after the cancel only notes the time; once cancel_grace (10 s by
                // default) has passed, the handle is terminated and the clock restarts, so
                // termination repeats each grace period while the process lives.
                if (!cancel_seen) {
                    cancel_seen = now;
                } else if (now - *cancel_seen > intervals.cancel_grace) {
                    // The script did not answer its cancel file; end it through the handle.
                    host.terminate_handle(process, COMMAND_CANCELLED_EXIT_CODE);
                    cancel_seen = now;
                }
            }
            // The time-out is checked even while a cancel is pending.
            if (Clock::now() - started > limit) {
                host.terminate_handle(process, COMMAND_TIMEOUT_EXIT_CODE);
                return CommandResult::failure(QStringLiteral("Timeout nach %1s").arg(timeout),
                                                     COMMAND_TIMEOUT_EXIT_CODE);
            }
            continue;
        }
        if (waited == HOST_WAIT_FAILED) {
            const std::uint32_t error = host.last_error();
            return CommandResult::failure(
                QStringLiteral("Warten auf Administratorprozess fehlgeschlagen (Fehler %1: %2).")
                    .arg(error)
                    .arg(QString::fromStdString(host.error_message(error)).trimmed()),
                failure_code(error));
        }
        // Any other wait value ends the run as a failure.
        return CommandResult::failure(
            QStringLiteral("Unerwartetes Ergebnis beim Warten auf Administratorprozess: %1").arg(waited));
    }

    // A last read catches the lines written between the final poll and the exit.
    _emit_new_log_lines(log_path, emitted, output_callback);
    const std::optional<std::uint32_t> exit_code = host.process_exit_code(process);
    if (!exit_code) {
        const std::uint32_t error = host.last_error();
        return CommandResult::failure(
            QStringLiteral("Exitcode des Administratorprozesses konnte nicht gelesen werden (Fehler %1: %2).")
                .arg(error)
                .arg(QString::fromStdString(host.error_message(error)).trimmed()),
            failure_code(error));
    }
    // A cancel seen during the run wins over the exit code, also after a forced termination.
    if (_cancel_was_requested()) {
        return CommandResult::failure(CANCELLED_MESSAGE, COMMAND_CANCELLED_EXIT_CODE);
    }
    const int code = static_cast<int>(*exit_code);
    // The script's output has already gone to the callback, so both output texts stay empty.
    return {code == 0, QString(), QString(), code};
}

CommandResult WslDockerCompose::_run_elevated_executable(const QString& program, const QStringList& args,
                                                         int timeout) {
    WindowsHost& host = *_host;
    if (!host.is_windows()) {
        return CommandResult::failure(QStringLiteral("TARNIS_ELEVATED_PROCESS_WINDOWS_ONLY"));
    }
    const ElevationIntervals intervals = _intervals;
    QString normalized = program;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const qsizetype separator = normalized.lastIndexOf(QLatin1Char('/'));
    // The folder is cut from the original text at the index found in the normalized copy, which
    // works because the replacement keeps the length; "C:\Tools\run.exe" gives "C:\Tools", and a
    // bare name gives no folder.
    QString directory = separator >= 0 ? program.left(separator) : QString();
    if (directory.isEmpty() || !QFileInfo(directory).isDir()) {
        directory.clear();
    }

    if (_cancel_was_requested()) {
        return CommandResult::failure(QStringLiteral("TARNIS_WINDOWS_RESTART_CANCELED"),
                                      COMMAND_CANCELLED_EXIT_CODE);
    }
    const std::optional<HostProcessHandle> launched = host.shell_execute_runas(
        program.toStdString(), windows_command_line(args).toStdString(), directory.toStdString());
    const auto started = Clock::now();
    if (!launched) {
        const std::uint32_t error = host.last_error();
        if (error == HOST_ERROR_CANCELLED) {
            return CommandResult::failure(QStringLiteral("TARNIS_WINDOWS_RESTART_UAC_CANCELED"),
                                          COMMAND_CANCELLED_EXIT_CODE);
        }
        return CommandResult::failure(QStringLiteral("TARNIS_ELEVATED_PROCESS_START_FAILED:%1:%2")
                                          .arg(error)
                                          .arg(QString::fromStdString(host.error_message(error)).trimmed()),
                                      failure_code(error));
    }
    // A launch that reports a zero handle cannot be waited on, so it fails before tracking starts.
    if (*launched == 0) {
        return CommandResult::failure(QStringLiteral("TARNIS_ELEVATED_PROCESS_HANDLE_MISSING"));
    }
    const HostProcessHandle process = *launched;
    const TrackedElevatedProcess tracked(*this, host, process);
    const CommandResult cancelled = CommandResult::failure(QStringLiteral("TARNIS_WINDOWS_RESTART_CANCELED"),
                                                           COMMAND_CANCELLED_EXIT_CODE);

    // The user may have cancelled while the security prompt was shown.
    if (_cancel_was_requested()) {
        // Unlike the script runner, there is no grace period: a cancel terminates at once.
        host.terminate_handle(process, COMMAND_CANCELLED_EXIT_CODE);
        return cancelled;
    }
    const auto limit = intervals.timeout_unit * timeout;
    while (true) {
        const std::uint32_t waited = host.wait_for_process(process, poll_ms(intervals.program_poll));
        if (waited == HOST_WAIT_OBJECT_0) {
            break;
        }
        if (waited == HOST_WAIT_TIMEOUT) {
            if (_cancel_was_requested()) {
                host.terminate_handle(process, COMMAND_CANCELLED_EXIT_CODE);
                return cancelled;
            }
            if (Clock::now() - started > limit) {
                host.terminate_handle(process, COMMAND_TIMEOUT_EXIT_CODE);
                return 
                    CommandResult::failure(QStringLiteral("TARNIS_ELEVATED_PROCESS_TIMEOUT:%1").arg(timeout),
                                           COMMAND_TIMEOUT_EXIT_CODE);
            }
            continue;
        }
        if (waited == HOST_WAIT_FAILED) {
            const std::uint32_t error = host.last_error();
            return 
                CommandResult::failure(QStringLiteral("TARNIS_ELEVATED_PROCESS_WAIT_FAILED:%1:%2")
                                           .arg(error)
                                           .arg(QString::fromStdString(host.error_message(error)).trimmed()),
                                       failure_code(error));
        }
        return 
            CommandResult::failure(QStringLiteral("TARNIS_ELEVATED_PROCESS_WAIT_UNEXPECTED:%1").arg(waited));
    }

    const std::optional<std::uint32_t> exit_code = host.process_exit_code(process);
    if (!exit_code) {
        const std::uint32_t error = host.last_error();
        return 
            CommandResult::failure(QStringLiteral("TARNIS_ELEVATED_PROCESS_EXIT_FAILED:%1:%2")
                                       .arg(error)
                                       .arg(QString::fromStdString(host.error_message(error)).trimmed()),
                                   failure_code(error));
    }
    if (_cancel_was_requested()) {
        return cancelled;
    }
    const int code = static_cast<int>(*exit_code);
    if (code == 0) {
        return CommandResult::success();
    }
    // A non-zero exit keeps its code as returncode and names it in the error token.
    return {false, QString(), QStringLiteral("TARNIS_ELEVATED_PROCESS_EXIT_CODE:%1").arg(code), code};
}

QStringList hidden_powershell_file_args(const QString& script_path) {
    // The script path comes last, so the caller appends the script's own arguments after it, which
    // PowerShell passes to the script.
    return {QStringLiteral("-NoProfile"),
            QStringLiteral("-ExecutionPolicy"),
            QStringLiteral("Bypass"),
            QStringLiteral("-WindowStyle"),
            QStringLiteral("Hidden"),
            QStringLiteral("-File"),
            script_path};
}

} // namespace tarnis
