#pragma once

#include "backends/command_result.h"
#include "backends/output_decoding.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>
#include <optional>

class QProcess;

namespace tarnis {

// One program run, as the backends ask for it.
struct CommandRequest {
    QStringList command; // program followed by its arguments; no shell in between
    int timeout_sec = 60;
    std::optional<QString> input_text;
    OutputCallback output_callback;
    QString cwd;
    QProcessEnvironment environment;
    OutputDecoding decoding = OutputDecoding::Linux;
    // Called in the running thread right after the start, and with 0 once the program has ended,
    // so the backend can record the process id under its own lock.
    std::function<void(qint64 pid)> on_process_change;
    // Adjusts the process before the start (Windows creation flags).
    std::function<void(QProcess&)> prepare;
    // At the time-out: how long the program (with its process group on Linux) may take to end
    // after the termination signal before it is killed. 0 kills at once. Scripts that roll back
    // live data when stopped need their rollback's time here.
    int terminate_grace_sec = 0;
};

// What happened to the program, before the backend turns it into a CommandResult.
struct CommandOutcome {
    enum class Kind { Exited, TimedOut, FailedToStart };
    Kind kind = Kind::FailedToStart;
    int exit_code = 0; // the exit status; the negative signal number when a signal ended it
    QString stdout_text;
    QString stderr_text;
    QString failure; // why the program could not be started
};

// Runs one QProcess in the calling thread with the blocking API. Both pipes are drained as data
// arrives, so a program that floods one of them never stalls; with an output callback, every
// non-empty line is delivered while the program runs. The time-out covers the whole run.
CommandOutcome run_process(const CommandRequest& request);

// Ends every child that run_process has started and not yet waited for (hard kill of its process
// group and of itself on Linux, TerminateProcess on Windows), so that quitting leaves none behind.
// Gives the number of children it tried to end.
int end_running_child_processes();

} // namespace tarnis
