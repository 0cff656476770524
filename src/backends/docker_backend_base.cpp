/*
 * Shared machinery for the Docker backends: turning a command list into a runner request, tracking
 * the running child so a cancel can reach it, building the environment every script sees, and
 * naming log files. A cancel is recorded under _process_lock and stays set until
 * clear_cancel_request. _run_command checks it before a tracked step starts and again after the
 * step ends, and its process-change callback ends a child that registered after the cancel was
 * recorded. The message language has its own lock, so building the environment takes only that
 * lock and never the process lock.
 */
#include "backends/docker_backend_base.h"

#include "config/atomic_file.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace tarnis {

// A result counts as cancelled by its exit code alone, whatever its texts say.
bool is_cancelled_result(const CommandResult& result) {
    return result.returncode == COMMAND_CANCELLED_EXIT_CODE;
}

QString join_native_path(const QString& folder, const QString& name) {
    // The folder counts as a Windows path only when it has backslashes and no forward slash:
    // "C:\deploy" with "logs/a.log" gives "C:\deploy\logs\a.log", while "/opt/x" with "logs\a.log"
    // gives "/opt/x/logs/a.log".
    const bool windows_style = folder.contains(QLatin1Char('\\')) && !folder.contains(QLatin1Char('/'));
    const QChar sep = windows_style ? QLatin1Char('\\') : QLatin1Char('/');
    QString relative = name;
    relative.replace(windows_style ? QLatin1Char('/') : QLatin1Char('\\'), sep);
    if (folder.isEmpty()) {
        return relative;
    }
    // A folder that already ends in the separator gets no second one.
    return folder.endsWith(sep) ? QString(folder + relative) : QString(folder + sep + relative);
}

CommandResult cancelled_result(const QString& out, const QString& err) {
    const QString error = err.trimmed();
    // An error that is blank after trimming becomes CANCELLED_MESSAGE, so a cancelled result never
    // carries an empty error.
    return {false, out.trimmed(), error.isEmpty() ? CANCELLED_MESSAGE : error, COMMAND_CANCELLED_EXIT_CODE};
}

DockerBackendBase::DockerBackendBase(AppConfig config) : _config(std::move(config)) {}

void DockerBackendBase::clear_cancel_request() {
    std::lock_guard guard(_process_lock);
    _cancel_requested = false;
}

DockerBackendBase::CancelTargets DockerBackendBase::_record_cancel_request() {
    std::lock_guard guard(_process_lock);
    _cancel_requested = true;
    // The targets are read in the same locked section that sets the flag. A process that registers
    // later finds the flag in on_process_change, and one that registered earlier is among these
    // targets, so no child falls between the two.
    return {_current_pid, _current_cancel_file, _current_elevated_pid};
}

bool DockerBackendBase::_operation_cancel_requested() {
    std::lock_guard guard(_process_lock);
    return _cancel_requested;
}

bool DockerBackendBase::_write_cancel_file(const QString& path) {
    AtomicWriteOptions options;
    options.create_folder = true;
    // write_file_atomically reports a failure as a non-empty text, so an empty text means the file
    // was written; a missing folder is created first.
    return write_file_atomically(path, QByteArrayLiteral("cancelled\n"), options).isEmpty();
}

void DockerBackendBase::_set_current_cancel_file(const QString& path) {
    std::lock_guard guard(_process_lock);
    _current_cancel_file = path;
}

void DockerBackendBase::_clear_current_cancel_file_if(const QString& path) {
    std::lock_guard guard(_process_lock);
    // Clears only while the path is still the current one, so a script that finishes late cannot
    // erase the cancel file of a script started after it.
    if (_current_cancel_file == path) {
        _current_cancel_file.clear();
    }
}

// A start failure, including an exception thrown by the runner, becomes a failure result. With
// auto_track, a recorded cancel outranks the exit code. A time-out gets COMMAND_TIMEOUT_EXIT_CODE,
// and any other run is ok only on exit code 0.
CommandResult DockerBackendBase::_run_command(const QStringList& command, int timeout, const RunOptions& options) {
    CommandRequest request;
    request.command = command;
    request.timeout_sec = timeout;
    request.input_text = options.input_text;
    request.output_callback = options.output_callback;
    request.cwd = options.cwd;
    request.environment = _command_env();
    request.decoding = _output_decoding();
    request.terminate_grace_sec = options.terminate_grace_sec;
    request.prepare = [this](QProcess& process) { _prepare_process(process); };
    if (options.auto_track) {
        // A cancel that arrived while no tracked step ran (a probe, the gap between two steps)
        // stops the operation here.
        if (_operation_cancel_requested()) {
            return _cancelled_step_result();
        }
        // `started` remembers the pid this run registered. On the end report (pid 0), the current
        // pid is reset only when it still equals that one, so a later run's pid is not wiped.
        request.on_process_change = [this, started = qint64(0)](qint64 pid) mutable {
            bool cancelled = false;
            {
                std::lock_guard guard(_process_lock);
                if (pid != 0) {
                    started = pid;
                    _current_pid = pid;
                    cancelled = _cancel_requested;
                } else if (_current_pid == started) {
                    _current_pid = 0;
                }
            }
            // The cancel came after the start but before the id was recorded: it found nothing to
            // signal, so the child is ended now.
            if (cancelled) {
                _signal_cancelled_process(pid);
            }
        };
    }

    CommandOutcome outcome;
    try {
        outcome = run_process(request);
    } catch (const std::exception& e) {
        outcome.kind = CommandOutcome::Kind::FailedToStart;
        outcome.failure = QString::fromUtf8(e.what());
    }
    if (outcome.kind == CommandOutcome::Kind::FailedToStart) {
        return CommandResult::failure(outcome.failure);
    }
    // Tested before the time-out branch, so a cancelled run that also timed out reports as
    // cancelled.
    if (options.auto_track && _cancel_was_requested()) {
        return cancelled_result(outcome.stdout_text, outcome.stderr_text);
    }
    if (outcome.kind == CommandOutcome::Kind::TimedOut) {
        // With timeout 30 and stderr "x" the error is "Timeout nach 30s\nx"; with empty stderr the
        // trailing line feed is trimmed away, leaving "Timeout nach 30s".
        const QString error =
            QString(QStringLiteral("Timeout nach %1s").arg(timeout) + QLatin1Char('\n') + outcome.stderr_text.trimmed())
                .trimmed();
        return {false, std::move(outcome.stdout_text).trimmed(), error, COMMAND_TIMEOUT_EXIT_CODE};
    }
    // Trimmed in place: the output of a talkative program may run to megabytes.
    return {outcome.exit_code == 0, std::move(outcome.stdout_text).trimmed(),
            std::move(outcome.stderr_text).trimmed(), outcome.exit_code};
}

void DockerBackendBase::set_message_language(const QString& code) {
    std::lock_guard guard(_language_lock);
    _message_language = code;
}

QString DockerBackendBase::message_language() const {
    std::lock_guard guard(_language_lock);
    return _message_language;
}

QProcessEnvironment DockerBackendBase::_command_env() const {
    auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    // Starts from the manager's own environment, so its variables reach the scripts and the
    // entries below override them.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARNIS_DEPLOY_ROOT"), _config.deploy_dir);
    env.insert(QStringLiteral("HOLLOWMARK_ROOT"), _config.hollowmark_root);
    // The state and media folders follow hollowmark_root's separator style through
    // join_native_path.
    env.insert(QStringLiteral("HOLLOWMARK_STATE_DIR"), join_native_path(_config.hollowmark_root, QStringLiteral("state")));
    env.insert(QStringLiteral("HOLLOWMARK_MEDIA_DIR"), join_native_path(_config.hollowmark_root, QStringLiteral("media")));
    env.insert(QStringLiteral("TARNIS_REMOTE_STACK_ENABLED"), flag(_config.remote_gateway_enabled));
    env.insert(QStringLiteral("TARNIS_REMOTE_MOBILE_ACCESS_ENABLED"), flag(_config.remote_mobile_access_enabled));
    env.insert(QStringLiteral("TARNIS_REMOTE_BROWSER_ACCESS_ENABLED"), flag(_config.remote_browser_access_enabled));
    env.insert(QStringLiteral("TARNIS_REMOTE_GATEWAY_PUBLIC_URL"), _config.remote_gateway_public_url.trimmed());
    env.insert(QStringLiteral("TARNIS_REMOTE_DEFAULT_TUNNEL"), QStringLiteral("gateway"));
    env.insert(QStringLiteral("TARNIS_REMOTE_REQUIRE_TLS"), flag(_config.remote_gateway_require_tls));
    env.insert(QStringLiteral("TARNIS_REMOTE_TRUST_PROXY"), QStringLiteral("true"));
    env.insert(QStringLiteral("TARNIS_REMOTE_STORE_BACKEND"), QStringLiteral("json"));
    const int port = _config.remote_gateway_public_port;
    // A configured port of 0 is passed on as 46010.
    env.insert(QStringLiteral("TARNIS_REMOTE_GATEWAY_PORT_PUBLIC"),
               port == 0 ? QStringLiteral("46010") : QString::number(port));
    // The window's language, else whatever the manager itself was started with.
    if (const QString language = message_language(); !language.isEmpty()) {
        env.insert(QStringLiteral("TARNIS_LANGUAGE"), language);
    }
    return env;
}

QString timestamped_log_path(const QString& folder, const QString& prefix, const QDateTime& now) {
    // The milliseconds form a separate part, so logs started within the same second differ. When
    // the name is still taken, "-1", "-2", ... are tried in turn until a free name is found.
    const QString stem = QStringLiteral("%1-%2-%3")
                             .arg(prefix, now.toString(QStringLiteral("yyyyMMdd-HHmmss")),
                                  now.toString(QStringLiteral("zzz")));
    QString path = join_native_path(folder, stem + QStringLiteral(".log"));
    for (int n = 1; QFileInfo::exists(path); ++n) {
        path = join_native_path(folder, QStringLiteral("%1-%2.log").arg(stem).arg(n));
    }
    return path;
}

QString DockerBackendBase::_timestamped_log_path(const QString& prefix) const {
    return timestamped_log_path(_manager_log_dir(), prefix, QDateTime::currentDateTime());
}

QString DockerBackendBase::_tail_text(const QString& text, int max_lines) {
    // Zero or a negative count yields an empty text.
    if (max_lines <= 0) {
        return {};
    }
    QStringList kept;
    // CRLF, lone CR and LF all end a line.
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("\\r\\n|\\r|\\n")));
    // Walks from the end, skips blank lines and prepends, so kept lines keep their order:
    // "a\n\nb\n" with max_lines 2 gives "a\nb".
    for (auto it = lines.crbegin(); it != lines.crend() && kept.size() < max_lines; ++it) {
        if (!it->trimmed().isEmpty()) {
            kept.prepend(*it);
        }
    }
    return kept.join(QLatin1Char('\n'));
}

} // namespace tarnis
