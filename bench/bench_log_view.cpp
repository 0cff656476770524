// UI-thread cost of the log view: 100 batches of 500 lines put on top of a view that already holds
// 19,000 (so that it reaches its bound and trims at the bottom), each with the repaint it causes;
// then one search over the full view, with and without the matching-lines filter; then the same
// batches arriving while the filter is on. Prints the figures and the peak resident memory.
#include "app/log_view.h"

#include "bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTextStream>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <vector>

using namespace tarnis;

namespace {

// A compose log line as the stand-ins write them, about 110 characters.
QString log_line(qint64 n) {
    static const QStringList services = {"tarnis-api", "tarnis-ingestion", "tarnis-web", "tarnis-mongodb"};
    const QString service = services.at(static_cast<int>(n % services.size()));
    return QStringLiteral("%1  | 2026-12-16T20:%2:%3Z %1 1.4.0: request %4 handled in %5 ms (%6)")
        .arg(service)
        .arg((n / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(n % 60, 2, 10, QLatin1Char('0'))
        .arg(n)
        .arg(n % 97)
        .arg(n % 50 == 0 ? QStringLiteral("warning: slow") : QStringLiteral("ok"));
}

QStringList batch(qint64& next, int size) {
    QStringList lines;
    lines.reserve(size);
    for (int i = 0; i < size; ++i) {
        lines << log_line(next++);
    }
    return lines;
}

// CPU time of the calling thread: the UI thread's own cost, which a machine busy with other work
// does not inflate the way it inflates wall time.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

long peak_resident_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Figures {
    double mean_ms;
    double median_ms;
    double p95_ms;
    double max_ms;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double value : ms) {
        sum += value;
    }
    return {sum / static_cast<double>(ms.size()), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

struct BatchFigures {
    Figures cpu;
    Figures wall;
};

// Puts `batches` batches of `size` lines on top, timing each with its repaint.
BatchFigures prepend_batches(LogView& view, qint64& next, int batches, int size) {
    std::vector<double> cpu;
    std::vector<double> wall;
    for (int b = 0; b < batches; ++b) {
        const QStringList lines = batch(next, size);
        QElapsedTimer timer;
        timer.start();
        const double cpu_start = thread_cpu_ms();
        view.prepend_lines(lines);
        view.viewport()->repaint();
        QCoreApplication::processEvents();
        cpu.push_back(thread_cpu_ms() - cpu_start);
        wall.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    return {figures(cpu), figures(wall)};
}

// The UI thread's CPU time of one step and the events it caused.
double timed_ms(const std::function<void()>& step) {
    const double start = thread_cpu_ms();
    step();
    QCoreApplication::processEvents();
    return thread_cpu_ms() - start;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTextStream out(stdout);
    const long rss_start = resident_kib();

    // The same batches into a view that holds only 1,000 lines: the cost must not depend on the size.
    BatchFigures small;
    {
        LogView view;
        view.resize(940, 320);
        view.show();
        QCoreApplication::processEvents();
        qint64 first = 0;
        QStringList lines;
        for (int i = 0; i < 1'000; ++i) {
            lines.prepend(log_line(first++));
        }
        view.show_lines(lines);
        small = prepend_batches(view, first, 10, 500);
    }

    LogView view;
    view.resize(940, 320);
    view.show();
    QCoreApplication::processEvents();
    qint64 next = 0;
    QStringList initial;
    for (int i = 0; i < 19'000; ++i) {
        initial.prepend(log_line(next++));
    }
    const double fill_ms = timed_ms([&] { view.show_lines(initial); });
    initial.clear();
    const long rss_filled = resident_kib();

    // A reader at the top, then one who scrolled half-way down.
    const BatchFigures top = prepend_batches(view, next, 100, 500);
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() / 2);
    const BatchFigures scrolled = prepend_batches(view, next, 100, 500);

    const double search_ms = timed_ms([&] { view.set_search_text(QStringLiteral("warning: slow")); });
    const int matches = view.match_count();
    const double step_ms = timed_ms([&] { view.find_previous(); });
    const double filter_ms = timed_ms([&] { view.set_matching_only(true); });
    const BatchFigures filtered = prepend_batches(view, next, 100, 500);
    // A search that a quarter of the lines match, typed while the filter is on.
    const double filtered_search_ms =
        timed_ms([&] { view.set_search_text(QStringLiteral("tarnis-api  |")); });
    const int filtered_matches = view.match_count();
    const double unfilter_ms = timed_ms([&] { view.set_matching_only(false); });
    view.set_search_text(QString());
    const BatchFigures after = prepend_batches(view, next, 100, 500);
    const long rss_end = resident_kib();

    auto line = [&](const QString& what, const BatchFigures& batch_figures) {
        const Figures& f = batch_figures.cpu;
        out << QStringLiteral("%1: UI-thread CPU %2 ms mean, %3 ms median, %4 ms 95th percentile, %5 ms max "
                              "per batch of 500 "
                              "(wall %6 ms mean, %7 ms median)\n")
                   .arg(what)
                   .arg(f.mean_ms, 0, 'f', 2)
                   .arg(f.median_ms, 0, 'f', 2)
                   .arg(f.p95_ms, 0, 'f', 2)
                   .arg(f.max_ms, 0, 'f', 2)
                   .arg(batch_figures.wall.mean_ms, 0, 'f', 2)
                   .arg(batch_figures.wall.median_ms, 0, 'f', 2);
    };
    out << QStringLiteral("view of %1 lines (bound %2), filled with 19,000 lines in %3 ms\n")
               .arg(view.line_count())
               .arg(LogView::MAX_LINES)
               .arg(fill_ms, 0, 'f', 1);
    line(QStringLiteral("prepend into 1,000 to 6,000 lines, for comparison"), small);
    line(QStringLiteral("prepend, reader at the top (target < 15 ms)"), top);
    line(QStringLiteral("prepend, reader scrolled down (target < 15 ms)"), scrolled);
    line(QStringLiteral("prepend while filtering matching lines"), filtered);
    line(QStringLiteral("prepend after the search ended"), after);
    out << QStringLiteral("UI-thread CPU: search over %1 lines %2 ms (%3 matches; target < 50 ms); step to a "
                          "match %4 ms; "
                          "filter on %5 ms, off %6 ms; a search for %7 matches while filtering %8 ms\n")
               .arg(LogView::MAX_LINES)
               .arg(search_ms, 0, 'f', 2)
               .arg(matches)
               .arg(step_ms, 0, 'f', 2)
               .arg(filter_ms, 0, 'f', 2)
               .arg(unfilter_ms, 0, 'f', 2)
               .arg(filtered_matches)
               .arg(filtered_search_ms, 0, 'f', 2);
    out << QStringLiteral("resident memory: %1 KiB at start, %2 KiB filled, %3 KiB at the end; peak %4 KiB\n")
               .arg(rss_start)
               .arg(rss_filled)
               .arg(rss_end)
               .arg(peak_resident_kib());
    return 0;
}
