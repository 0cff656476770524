#pragma once

// The progress bar of a package download, shown above the log view while the download runs: bytes
// and percentage when the size is known, a busy bar when it is not, and the transfer rate.

#include "app/i18n.h"

#include <QElapsedTimer>
#include <QObject>
#include <QWidget>

#include <deque>
#include <functional>
#include <optional>

class QLabel;
class QProgressBar;

namespace tarnis {

// Bytes with the units "B", "KB", "MB", "GB", "TB" (base 1024): a whole number of bytes, otherwise
// one decimal place.
QString format_transfer_bytes(qint64 bytes);

// The transfer rate over the last few seconds of samples.
class TransferRateMeter {
public:
    static constexpr qint64 WINDOW_MS = 3000;

    void reset() { _samples.clear(); }
    void add(qint64 elapsed_ms, qint64 received);
    // Bytes per second, or nothing before two samples some time apart.
    std::optional<double> bytes_per_second() const;

private:
    struct Sample {
        qint64 elapsed_ms;
        qint64 received;
    };
    std::deque<Sample> _samples;
};

// Carries a download's progress from the background task to the panel: created on the UI thread,
// emitted from the task, delivered queued.
class DownloadProgressRelay : public QObject {
    Q_OBJECT

Q_SIGNALS:
    // `total` is -1 when the server announced no size.
    void progressed(qint64 received, qint64 total);
    void ended();
};

class DownloadProgressPanel : public QWidget {
    Q_OBJECT

public:
    using Translator = std::function<QString(const QString& key, const TrArgs& args)>;

    DownloadProgressPanel(Translator translator, QWidget* parent = nullptr);

    // Every chunk: shows the panel on the first one. `total` below 0 means unknown.
    void show_progress(qint64 received, qint64 total);
    // Hides the panel and forgets the download.
    void end();

    QProgressBar* bar() const { return _bar; }
    QLabel* text_label() const { return _text; }

private:
    Translator _translator;
    QProgressBar* _bar = nullptr;
    QLabel* _text = nullptr;
    QElapsedTimer _clock;
    TransferRateMeter _rate;
};

} // namespace tarnis
