#include "app/worker.h"

namespace tarnis {

Worker::Worker(Function fn, bool accepts_progress, WorkerSignals* signals)
    : _fn(std::move(fn)), _accepts_progress(accepts_progress), _signals(signals) {
    setAutoDelete(true);
}

void Worker::run() {
    QVariant result;
    try {
        OutputCallback progress;
        if (_accepts_progress) {
            WorkerSignals* signals = _signals;
            progress = [signals](const QString& line) { Q_EMIT signals->progress(line); };
        }
        result = _fn(progress);
    } catch (const std::exception& e) {
        result = QVariant::fromValue(CommandResult::failure(QString::fromUtf8(e.what())));
    } catch (...) {
        result = QVariant::fromValue(CommandResult::failure(QStringLiteral("Unbekannter Fehler")));
    }
    // Nothing of this worker is touched after the signal: the receiver may delete _signals.
    Q_EMIT _signals->done(result);
}

CommandResult command_result_from(const QVariant& value) {
    if (value.canConvert<CommandResult>() && value.metaType() == QMetaType::fromType<CommandResult>()) {
        return value.value<CommandResult>();
    }
    return CommandResult::failure(QStringLiteral("Unerwartetes Ergebnis"));
}

} // namespace tarnis
