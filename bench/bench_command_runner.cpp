// Overhead of the command runner against plain QProcess runs, and its streaming throughput.
#include "backends/linux_docker_compose.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTextStream>

#include <atomic>

#include <sys/resource.h>

using namespace tarnis;

namespace {

// CPU time in milliseconds and minor page faults of this process (all its threads) so far: figures
// that a busy machine disturbs far less than the wall clock.
struct Usage {
    // CPU time in milliseconds, user and system time added together.
    double cpu_ms;
    long faults;
};

// Reads RUSAGE_SELF, which counts only this process and not its children, so the CPU time of sh
// and seq is left out of the figures. The lambda turns a timeval into milliseconds: 2 s and 500000
// µs give 2000 + 500 = 2500 ms.
Usage usage_now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return {ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_minflt};
}

double run_plain(int runs) {
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < runs; ++i) {
        // A new QProcess on each pass, destroyed at the end of the pass after the child has
        // finished, matching one start and wait per run.
        QProcess process;
        process.start(QStringLiteral("/bin/true"), {});
        process.waitForFinished(-1);
    }
    // Wall time of all runs in milliseconds, converted from nanoseconds.
    return timer.nsecsElapsed() / 1e6;
}

double run_through_runner(LinuxDockerCompose& backend, int runs) {
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < runs; ++i) {
        // The same /bin/true, run through the runner, so the two totals compare start-and-wait
        // cost only.
        backend._run_command({QStringLiteral("/bin/true")}, 30);
    }
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    LinuxDockerCompose backend(AppConfig::defaults());
    const int runs = 200;
    const int lines = 200000;

    // The warm-up result is thrown away, so first-start costs land in neither timed figure.
    run_plain(10); // warm-up
    const double plain = run_plain(runs);
    const double runner = run_through_runner(backend, runs);
    out << QStringLiteral("start/wait: %1 runs of /bin/true: runner %2 ms, plain QProcess %3 ms, ratio %4 (target <= 1.2)\n")
               .arg(runs)
               .arg(runner, 0, 'f', 1)
               .arg(plain, 0, 'f', 1)
               .arg(runner / plain, 0, 'f', 2);

    const QString script = QStringLiteral("seq -f 'line %g of the benchmark output' %1").arg(lines);
    QElapsedTimer timer;
    timer.start();
    // The baseline for streaming: the same output produced by the shell but sent straight to
    // /dev/null, with nothing read back.
    QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), script + QStringLiteral(" > /dev/null")});
    const double to_null = timer.nsecsElapsed() / 1e6;

    // Incremented once per callback call. It is printed as "delivered" beside the expected line
    // count.
    std::atomic<int> seen{0};
    // The CPU and page-fault readings bracket only the streamed run, so their difference is the
    // runner's own cost of reading and delivering the output.
    const Usage before = usage_now();
    timer.restart();
    const CommandResult result = backend._run_command({QStringLiteral("sh"), QStringLiteral("-c"), script}, 120,
                                                      {.output_callback = [&](const QString&) { ++seen; }});
    const double streamed = timer.nsecsElapsed() / 1e6;
    const Usage after = usage_now();
    out << QStringLiteral("streaming: %1 lines (%2 delivered, exit %3): runner %4 ms, sh to /dev/null %5 ms, ratio %6 (target <= 2)\n")
               .arg(lines)
               .arg(seen.load())
               .arg(result.returncode)
               .arg(streamed, 0, 'f', 1)
               .arg(to_null, 0, 'f', 1)
               .arg(streamed / to_null, 0, 'f', 2);
    out << QStringLiteral("streaming cost in the manager: %1 ms CPU, %2 minor page faults\n")
               .arg(after.cpu_ms - before.cpu_ms, 0, 'f', 1)
               .arg(after.faults - before.faults);
    return 0;
}
