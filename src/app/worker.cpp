/*
 * Runs one background function on a pool thread and reports its return value through the done
 * signal of its WorkerSignals. Anything the function throws is reported instead as a failed
 * CommandResult. Progress lines, when asked for, go out through the progress signal first. Under
 * ThreadSanitizer, release and acquire marks keyed on the worker and on the signals object
 * describe Qt's hand-overs.
 */
#include "app/worker.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace tarnis {

void mark_handed_over([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(token));
#endif
}

void mark_taken_over([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(token));
#endif
}

Worker::Worker(Function fn, bool accepts_progress, WorkerSignals* signals)
    : _fn(std::move(fn)), _accepts_progress(accepts_progress), _signals(signals) {
    setAutoDelete(true);
    // Pairs with the mark at the start of run, which takes over on the pool thread what the
    // constructor stored.
    mark_handed_over(this);
}

void Worker::run() {
    mark_taken_over(this);
    QVariant result;
    try {
        OutputCallback progress;
        if (_accepts_progress) {
            WorkerSignals* signals = _signals;
            progress = [signals](const QString& line) {
                mark_handed_over(signals);
                Q_EMIT signals->progress(line);
            };
        }
        result = _fn(progress);
    } catch (const std::exception& e) {
        result = QVariant::fromValue(CommandResult::failure(QString::fromUtf8(e.what())));
    } catch (...) {
        result = QVariant::fromValue(CommandResult::failure(QStringLiteral("Unbekannter Fehler")));
    }
    // Nothing of this worker is touched after the signal: the receiver may delete _signals.
    mark_handed_over(_signals);
    Q_EMIT _signals->done(result);
}

CommandResult command_result_from(const QVariant& value) {
    // Both checks must pass: a value that merely converts, or an empty QVariant, gives the
    // failure.
    if (value.canConvert<CommandResult>() && value.metaType() == QMetaType::fromType<CommandResult>()) {
        return value.value<CommandResult>();
    }
    return CommandResult::failure(QStringLiteral("Unerwartetes Ergebnis"));
}

} // namespace tarnis
