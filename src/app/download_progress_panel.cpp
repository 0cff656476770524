/*
 * Shows a download's progress as a bar and a translated label. `show_progress` runs once per
 * chunk. When the panel is hidden it first restarts the clock and the rate meter. It then feeds
 * each (elapsed, received) pair to `TransferRateMeter`, and draws either a percentage bar or a
 * busy bar. `end` hides the panel and clears the meter, bar and label, so the next `show_progress`
 * starts its timing afresh. `format_transfer_bytes` supplies the byte counts and the rate text.
 */
#include "app/download_progress_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>

namespace tarnis {

namespace {

// Enough steps for a smooth bar without the range's int overflowing for any package size.
constexpr int BAR_STEPS = 1000;

} // namespace

QString format_transfer_bytes(qint64 bytes) {
    static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    // Negative counts become 0, and the loop stops at index 4 so TB is the largest unit: 500 gives
    // "500 B", 1536 gives "1.5 KB".
    double value = static_cast<double>(std::max<qint64>(bytes, 0));
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    const QString number =
        unit == 0 ? QString::number(static_cast<qint64>(value)) : QString::number(value, 'f', 1);
    return number + QLatin1Char(' ') + QLatin1String(UNITS[unit]);
}

void TransferRateMeter::add(qint64 elapsed_ms, qint64 received) {
    _samples.push_back({elapsed_ms, received});
    // One sample older than the window stays as the window's start.
    while (_samples.size() > 2 && elapsed_ms - _samples[1].elapsed_ms >= WINDOW_MS) {
        // The front is dropped only while the second sample is already WINDOW_MS old, so at least
        // two samples stay. Samples at 0, 1000 and 4000 ms drop the 0 (4000 − 1000 = 3000) and
        // keep 1000 and 4000.
        _samples.pop_front();
    }
}

std::optional<double> TransferRateMeter::bytes_per_second() const {
    if (_samples.size() < 2) {
        return std::nullopt;
    }
    // Bytes gained between the oldest and newest kept sample over their span: 0 ms/0 B and 2000
    // ms/1,000,000 B give 500,000 B/s. Equal times give nothing instead of dividing by zero.
    const qint64 span_ms = _samples.back().elapsed_ms - _samples.front().elapsed_ms;
    if (span_ms <= 0) {
        return std::nullopt;
    }
    return static_cast<double>(_samples.back().received - _samples.front().received) * 1000.0 /
           static_cast<double>(span_ms);
}

DownloadProgressPanel::DownloadProgressPanel(Translator translator, QWidget* parent)
    : QWidget(parent), _translator(std::move(translator)) {
    setObjectName(QStringLiteral("download_progress"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("download_progress_bar"));
    _bar->setTextVisible(true);
    _text = new QLabel(this);
    _text->setObjectName(QStringLiteral("download_progress_text"));
    // Fixed shares of the width: the text changes with every chunk and must not push the bar about.
    layout->addWidget(_bar, 3);
    layout->addWidget(_text, 2);
    hide();
}

void DownloadProgressPanel::show_progress(qint64 received, qint64 total) {
    // Hidden means a new download; seeding a (0, 0) sample lets the very first chunk already yield
    // a rate.
    if (isHidden()) {
        _clock.start();
        _rate.reset();
        _rate.add(0, 0);
        show();
    }
    _rate.add(_clock.elapsed(), received);
    const std::optional<double> rate = _rate.bytes_per_second();
    const QString rate_text =
        format_transfer_bytes(rate ? static_cast<qint64>(*rate) : 0) + QStringLiteral("/s");
    if (total > 0) {
        // Integer percent, capped at 100 because received can pass an announced total: 512 of 2048
        // gives 25%, and the bar gets 250 of BAR_STEPS.
        const qint64 percent = std::min<qint64>(received * 100 / total, 100);
        _bar->setRange(0, BAR_STEPS);
        _bar->setValue(static_cast<int>(std::min<qint64>(received * BAR_STEPS / total, BAR_STEPS)));
        _bar->setFormat(QString::number(percent) + QLatin1Char('%'));
        _text->setText(_translator(QStringLiteral("update_download_bar_sized"),
                                   {{QStringLiteral("done"), format_transfer_bytes(received)},
                                    {QStringLiteral("total"), format_transfer_bytes(total)},
                                    {QStringLiteral("percent"), QString::number(percent)},
                                    {QStringLiteral("rate"), rate_text}}));
    } else {
        // A busy bar: the size is unknown, so only the bytes and the rate say how far it got.
        _bar->setRange(0, 0);
        _bar->setValue(0);
        _text->setText(_translator(QStringLiteral("update_download_bar_unsized"),
                                   {{QStringLiteral("done"), format_transfer_bytes(received)},
                                    {QStringLiteral("rate"), rate_text}}));
    }
}

void DownloadProgressPanel::end() {
    // The hidden state and the emptied meter make the next `show_progress` reseed the clock.
    hide();
    _rate.reset();
    _bar->reset();
    _text->clear();
}

} // namespace tarnis
