#pragma once

#include "backends/command_result.h"

#include <QObject>
#include <QRunnable>
#include <QVariant>

#include <functional>

namespace tarnis {

// Lives on the user-interface thread; the pool thread emits through it, so both signals arrive
// there queued and in the order they were emitted.
class WorkerSignals : public QObject {
    Q_OBJECT

Q_SIGNALS:
    void done(const QVariant& result);
    void progress(const QString& line);
};

// One background call on the process-wide thread pool. Whatever the function throws becomes a
// failed CommandResult (ok false, code 1, the failure's text), so every caller gets a result.
class Worker : public QRunnable {
public:
    using Function = std::function<QVariant(const OutputCallback& progress)>;

    Worker(Function fn, bool accepts_progress, WorkerSignals* signals);

    void run() override;

    WorkerSignals* signals() const { return _signals; }

private:
    Function _fn;
    bool _accepts_progress;
    WorkerSignals* _signals;
};

// Marks a hand-over of data between threads that happens through Qt (the thread pool's queue, a
// queued signal). Qt is not built with ThreadSanitizer and guards both with futex-based locks that
// the sanitizer cannot see; these marks tell it, so that everything else stays checked. Without
// the sanitizer they compile to nothing.
void mark_handed_over(const void* token);
void mark_taken_over(const void* token);

// The CommandResult a background call delivered, or the failure it stands for when the value is
// of another type.
CommandResult command_result_from(const QVariant& value);

} // namespace tarnis
