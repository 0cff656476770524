#include "backends/command_runner.h"

#include "platform/windows_host.h"

#include <QElapsedTimer>
#include <QProcess>

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#ifndef Q_OS_WIN
#include <csignal>
#include <unistd.h>
#endif

namespace tarnis {

namespace {

// How long one wait may block before both channels are looked at again. Standard output wakes the
// wait at once; standard error is picked up within this slice.
constexpr int POLL_SLICE_MS = 20;
constexpr int GRACE_POLL_MS = 200;

// Splits one output channel into lines as bytes arrive, hands each decoded line on and builds the
// channel's whole text from the lines. UTF-16 output (wsl.exe) is split on whole code units, so
// that a line feed never cuts a character.
class LineSplitter {
public:
    LineSplitter(OutputDecoding decoding, const OutputCallback& callback)
        : _decoding(decoding), _callback(callback), _text(decoding) {}

    void feed(QByteArrayView chunk) {
        if (!_callback) {
            _text.add_bytes(chunk);
            return;
        }
        if (!_mode_known) {
            _pending.append(chunk);
            if (_pending.size() < 64 && !_pending.contains('\n')) {
                return;
            }
            decide_mode();
            split(std::exchange(_pending, QByteArray()));
            return;
        }
        split(chunk);
    }

    void finish() {
        if (!_callback) {
            return;
        }
        if (!_mode_known) {
            decide_mode();
            split(std::exchange(_pending, QByteArray()));
        }
        if (!_pending.isEmpty()) {
            emit_line(_pending);
            _pending.clear();
        }
    }

    QString take_text() { return _text.take_text(); }

private:
    void decide_mode() {
        _utf16 = _decoding == OutputDecoding::Windows && looks_like_utf16(_pending);
        _mode_known = true;
    }

    // Hands on the complete lines of `chunk` and keeps the unfinished last one in _pending. Byte
    // output is split in place; only a line that spans two chunks is copied.
    void split(QByteArrayView bytes) {
        if (_utf16) {
            _pending.append(bytes);
            split_utf16();
            return;
        }
        qsizetype start = 0;
        if (!_pending.isEmpty()) {
            const qsizetype newline = bytes.indexOf('\n');
            if (newline < 0) {
                _pending.append(bytes);
                return;
            }
            _pending.append(bytes.first(newline + 1));
            emit_line(_pending);
            _pending.clear();
            start = newline + 1;
        }
        const qsizetype end = bytes.lastIndexOf('\n') + 1;
        if (end > start) {
            emit_lines(bytes.sliced(start, end - start));
        }
        if (end < bytes.size()) {
            _pending.append(bytes.sliced(std::max(start, end)));
        }
    }

    // _pending always starts at a line start, which keeps the code units aligned.
    void split_utf16() {
        qsizetype start = 0;
        for (qsizetype i = 0; i + 1 < _pending.size(); i += 2) {
            if (_pending[i] == '\n' && _pending[i + 1] == '\0') {
                emit_line(QByteArrayView(_pending.constData() + start, i + 2 - start));
                start = i + 2;
            }
        }
        _pending.remove(0, start);
    }

    // Complete lines, each ending in a line feed. Plain ASCII is its own text, so such lines need
    // no decoding one by one.
    void emit_lines(QByteArrayView lines) {
        const bool plain = _text.add_plain_lines(lines);
        qsizetype start = 0;
        while (start < lines.size()) {
            const qsizetype end = lines.indexOf('\n', start) + 1;
            const QByteArrayView line = lines.sliced(start, end - start);
            start = end;
            if (!plain) {
                emit_line(line);
                continue;
            }
            const qsizetype length = without_line_end(line);
            if (length > 0) {
                _callback(QString::fromLatin1(line.first(length)));
            }
        }
    }

    void emit_line(QByteArrayView raw) {
        QString line = _text.add_line(raw);
        line.truncate(without_line_end(line));
        if (!line.isEmpty()) {
            _callback(line);
        }
    }

    // The length without trailing carriage returns and line feeds, of raw bytes or decoded text.
    template <typename Line>
    static qsizetype without_line_end(const Line& line) {
        qsizetype end = line.size();
        while (end > 0 && (line[end - 1] == u'\n' || line[end - 1] == u'\r')) {
            --end;
        }
        return end;
    }

    OutputDecoding _decoding;
    const OutputCallback& _callback;
    OutputTextBuilder _text;
    QByteArray _pending;
    bool _mode_known = false;
    bool _utf16 = false;
};

// The children of every run in progress, by process id.
struct ChildRegistry {
    std::mutex lock;
    std::set<qint64> pids;
};

ChildRegistry& child_registry() {
    static ChildRegistry registry;
    return registry;
}

// Listed while the child may still run: from its start until it has been waited for.
class RegisteredChild {
public:
    explicit RegisteredChild(qint64 pid) : _pid(pid) {
        std::lock_guard guard(child_registry().lock);
        child_registry().pids.insert(_pid);
    }
    ~RegisteredChild() {
        std::lock_guard guard(child_registry().lock);
        child_registry().pids.erase(_pid);
    }
    RegisteredChild(const RegisteredChild&) = delete;
    RegisteredChild& operator=(const RegisteredChild&) = delete;

private:
    qint64 _pid;
};

// Ends a program whose time is up, and on Linux everything in the process group it leads, so that
// no step it started (a docker client, a compose call) goes on working behind the manager's back.
// With a grace the group gets the termination signal first and may finish its clean-up.
template <typename Drain>
void end_timed_out_process(QProcess& process, int grace_sec, Drain&& drain) {
#ifdef Q_OS_WIN
    Q_UNUSED(grace_sec);
    Q_UNUSED(drain);
    process.kill();
#else
    const auto pid = static_cast<pid_t>(process.processId());
    const bool own_group = pid > 0 && ::getpgid(pid) == pid;
    auto signal_all = [&](int signal) {
        if (own_group) {
            ::kill(-pid, signal);
        }
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid, signal);
        }
    };
    if (grace_sec > 0) {
        signal_all(SIGTERM);
        QElapsedTimer grace;
        grace.start();
        while (process.state() != QProcess::NotRunning && grace.elapsed() < qint64(grace_sec) * 1000) {
            process.waitForReadyRead(GRACE_POLL_MS);
            drain();
        }
    }
    // Whatever of the group is left (an orphaned client of a step that was ended) goes as well.
    signal_all(SIGKILL);
#endif
    process.waitForFinished(5000);
}

} // namespace

int end_running_child_processes() {
    std::vector<qint64> pids;
    {
        std::lock_guard guard(child_registry().lock);
        pids.assign(child_registry().pids.cbegin(), child_registry().pids.cend());
    }
#ifdef Q_OS_WIN
    const std::shared_ptr<WindowsHost> host = create_native_windows_host();
    for (const qint64 pid : pids) {
        host->terminate_process(pid, COMMAND_CANCELLED_EXIT_CODE);
    }
#else
    for (const qint64 pid : pids) {
        // The group is the child's own where the backend gave it one; otherwise only the child.
        if (::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid)) {
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        }
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
#endif
    return static_cast<int>(pids.size());
}

CommandOutcome run_process(const CommandRequest& request) {
    CommandOutcome outcome;
    if (request.command.isEmpty()) {
        outcome.failure = QStringLiteral("Kein Programm angegeben.");
        return outcome;
    }

    QProcess process;
    process.setProgram(request.command.first());
    process.setArguments(request.command.mid(1));
    process.setProcessEnvironment(request.environment.isEmpty() ? QProcessEnvironment::systemEnvironment()
                                                                : request.environment);
    if (!request.cwd.isEmpty()) {
        process.setWorkingDirectory(request.cwd);
    }
    if (!request.input_text) {
        // A desktop program has no terminal to offer; a child that reads standard input gets end of file.
        process.setStandardInputFile(QProcess::nullDevice());
    }
    if (request.prepare) {
        request.prepare(process);
    }

    QElapsedTimer clock;
    clock.start();
    process.start();
    if (!process.waitForStarted(std::max(1000, request.timeout_sec * 1000))) {
        outcome.failure = process.errorString();
        return outcome;
    }
    const RegisteredChild registered(process.processId());
    if (request.on_process_change) {
        request.on_process_change(process.processId());
    }

    const bool streaming = request.output_callback && !request.input_text;
    const OutputCallback no_callback;
    LineSplitter out(request.decoding, streaming ? request.output_callback : no_callback);
    LineSplitter err(request.decoding, streaming ? request.output_callback : no_callback);
    // Both channels are read into one buffer that lives as long as the run: a fresh block per read
    // would have the allocator hand memory back to the system and fault it in again, read after read.
    QByteArray buffer;
    auto drain_channel = [&](QProcess::ProcessChannel channel, LineSplitter& splitter) {
        process.setReadChannel(channel);
        for (qint64 available; (available = process.bytesAvailable()) > 0;) {
            if (buffer.size() < available) {
                buffer.resize(available);
            }
            const qint64 read = process.read(buffer.data(), available);
            if (read <= 0) {
                break;
            }
            splitter.feed(QByteArrayView(buffer.constData(), read));
        }
    };
    // Standard output last: the wait below wakes for the channel that is read at the time.
    auto drain = [&] {
        drain_channel(QProcess::StandardError, err);
        drain_channel(QProcess::StandardOutput, out);
    };

    if (request.input_text) {
        process.write(request.input_text->toUtf8());
        process.closeWriteChannel();
    }

    const qint64 limit_ms = static_cast<qint64>(request.timeout_sec) * 1000;
    bool timed_out = false;
    while (process.state() != QProcess::NotRunning) {
        const qint64 remaining = limit_ms - clock.elapsed();
        if (remaining <= 0) {
            timed_out = true;
            break;
        }
        process.waitForReadyRead(static_cast<int>(std::min<qint64>(remaining, POLL_SLICE_MS)));
        drain();
    }
    if (timed_out) {
        end_timed_out_process(process, request.terminate_grace_sec, drain);
    }
    drain();
    out.finish();
    err.finish();
    if (request.on_process_change) {
        request.on_process_change(0);
    }

    outcome.stdout_text = out.take_text();
    outcome.stderr_text = err.take_text();
    if (timed_out) {
        outcome.kind = CommandOutcome::Kind::TimedOut;
        outcome.exit_code = -9;
        return outcome;
    }
    outcome.kind = CommandOutcome::Kind::Exited;
    outcome.exit_code = process.exitStatus() == QProcess::CrashExit ? -process.exitCode() : process.exitCode();
    return outcome;
}

} // namespace tarnis
