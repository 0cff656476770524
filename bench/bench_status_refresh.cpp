// UI-thread cost of one status refresh: 500 results of a 50-container stack through
// on_status_loaded, alternating between two states so that every refresh changes some rows.
#include "app/main_window.h"
#include "support/main_window_probe.h"

#include "bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

using namespace tarnis;

namespace {

// Builds compose ps JSON lines. The first four containers are named after the core services and
// the rest worker-i. A container is exited when (i + variant) % 7 == 0, so variant 0 stops 0, 7,
// 14 and so on, and variant 1 stops 6, 13, 20, which means switching variants changes rows. The
// first .arg fills %1 to %4 (ID as 12 zero-padded hex digits, service, state, status), and the
// second fills %5 with i % 9 for the version.
QString ps_output(int containers, int variant) {
    QStringList lines;
    const QStringList core = {"mongodb", "api", "ingestion", "web"};
    for (int i = 0; i < containers; ++i) {
        const QString service = i < core.size() ? core.at(i) : QStringLiteral("worker-%1").arg(i);
        const bool down = (i + variant) % 7 == 0;
        lines << QStringLiteral("{\"ID\":\"%1\",\"Name\":\"tarnis-%2\",\"Service\":\"%2\",\"State\":\"%3\",\"Status\":\"%4\","
                                "\"Image\":\"ghcr.io/hollowmark/tarnis-%2:1.%5.0\",\"TarnisImageLabels\":{\"org.opencontainers.image.version\":\"1.%5.0\"}}")
                     .arg(QStringLiteral("%1").arg(i, 12, 16, QLatin1Char('0')), service,
                          down ? QStringLiteral("exited") : QStringLiteral("running"),
                          down ? QStringLiteral("Exited (1) 3 seconds ago") : QStringLiteral("Up 2 hours (healthy)"))
                     .arg(i % 9);
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

int main(int argc, char** argv) {
    // Set before QApplication is built, so the window runs without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTextStream out(stdout);
    MainWindow window(AppConfig::defaults(), MainWindow::Options{});
    tarnis::test::MainWindowProbe probe(window);
    window.show();
    // Two outputs that differ in which rows are down; the refreshes alternate between them.
    const CommandResult outputs[2] = {CommandResult::success(ps_output(50, 0)), CommandResult::success(ps_output(50, 1))};
    for (int i = 0; i < 20; ++i) { // warm-up
        probe.on_status_loaded(outputs[i % 2], true);
        QCoreApplication::processEvents();
    }
    const long rss_before = resident_kib();
    const int refreshes = 500;
    qint64 total_ns = 0;
    long rss_half = 0;
    for (int i = 0; i < refreshes; ++i) {
        // Sampled at refresh 250, between the before and after readings, to show whether memory
        // keeps growing during the run.
        if (i == refreshes / 2) {
            rss_half = resident_kib();
        }
        QElapsedTimer timer;
        timer.start();
        probe.on_status_loaded(outputs[i % 2], true);
        QCoreApplication::processEvents(); // the repaint the refresh caused
        total_ns += timer.nsecsElapsed();
    }
    const long rss_after = resident_kib();
    // Each .arg fills the lowest-numbered placeholder still open, so rss_half, passed last, lands
    // in %7.
    out << QStringLiteral("%1 refreshes of %2 rows: %3 ms per refresh on the UI thread (target < 2 ms); "
                          "resident memory %4 KiB before, %7 KiB half-way, %5 KiB after (%6 KiB change)\n")
               .arg(refreshes)
               .arg(probe.displayed_rows().size())
               .arg(total_ns / 1e6 / refreshes, 0, 'f', 3)
               .arg(rss_before)
               .arg(rss_after)
               .arg(rss_after - rss_before)
               .arg(rss_half);
    return 0;
}
