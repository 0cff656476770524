#include "backends/command_runner.h"

#include <QElapsedTimer>
#include <QProcess>

namespace tarnis {

namespace {

// How long one wait may block before both channels are looked at again. Standard output wakes the
// wait at once; standard error is picked up within this slice.
constexpr int POLL_SLICE_MS = 20;

// Splits one output channel into lines as bytes arrive and hands each decoded line on. UTF-16
// output (wsl.exe) is split on whole code units, so that a line feed never cuts a character.
class LineSplitter {
public:
    LineSplitter(OutputDecoding decoding, const OutputCallback& callback) : _decoding(decoding), _callback(callback) {}

    void feed(const QByteArray& chunk) {
        _all.append(chunk);
        if (!_callback) {
            return;
        }
        _pending.append(chunk);
        if (!_mode_known && (_pending.size() >= 64 || _pending.contains('\n'))) {
            _utf16 = _decoding == OutputDecoding::Windows && looks_like_utf16(_pending);
            _mode_known = true;
        }
        if (_mode_known) {
            emit_complete_lines();
        }
    }

    void finish() {
        if (!_callback) {
            return;
        }
        if (!_mode_known) {
            _utf16 = _decoding == OutputDecoding::Windows && looks_like_utf16(_pending);
            _mode_known = true;
        }
        emit_complete_lines();
        if (!_pending.isEmpty()) {
            emit_line(_pending);
            _pending.clear();
        }
    }

    const QByteArray& bytes() const { return _all; }

private:
    void emit_complete_lines() {
        qsizetype start = 0;
        if (_utf16) {
            for (qsizetype i = 0; i + 1 < _pending.size(); i += 2) {
                if (_pending[i] == '\n' && _pending[i + 1] == '\0') {
                    emit_line(QByteArray::fromRawData(_pending.constData() + start, i + 2 - start));
                    start = i + 2;
                }
            }
        } else {
            qsizetype newline;
            while ((newline = _pending.indexOf('\n', start)) >= 0) {
                emit_line(QByteArray::fromRawData(_pending.constData() + start, newline + 1 - start));
                start = newline + 1;
            }
        }
        _pending.remove(0, start);
    }

    // `raw` may point into _pending, which stays untouched until the callback has returned.
    void emit_line(const QByteArray& raw) {
        QString line = decode_process_output(raw, _decoding);
        qsizetype end = line.size();
        while (end > 0 && (line.at(end - 1) == QLatin1Char('\n') || line.at(end - 1) == QLatin1Char('\r'))) {
            --end;
        }
        line.truncate(end);
        if (!line.isEmpty()) {
            _callback(line);
        }
    }

    OutputDecoding _decoding;
    const OutputCallback& _callback;
    QByteArray _all;
    QByteArray _pending;
    bool _mode_known = false;
    bool _utf16 = false;
};

} // namespace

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
    if (request.on_process_change) {
        request.on_process_change(process.processId());
    }

    const bool streaming = request.output_callback && !request.input_text;
    const OutputCallback no_callback;
    LineSplitter out(request.decoding, streaming ? request.output_callback : no_callback);
    LineSplitter err(request.decoding, streaming ? request.output_callback : no_callback);
    auto drain = [&] {
        const QByteArray o = process.readAllStandardOutput();
        if (!o.isEmpty()) {
            out.feed(o);
        }
        const QByteArray e = process.readAllStandardError();
        if (!e.isEmpty()) {
            err.feed(e);
        }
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
        process.kill();
        process.waitForFinished(5000);
    }
    drain();
    out.finish();
    err.finish();
    if (request.on_process_change) {
        request.on_process_change(0);
    }

    outcome.stdout_text = decode_process_output(out.bytes(), request.decoding);
    outcome.stderr_text = decode_process_output(err.bytes(), request.decoding);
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
