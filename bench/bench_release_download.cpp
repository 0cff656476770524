// Wall time and resident memory of a release package download with its SHA-256 check, against
// `curl -s -o FILE` of the same URL followed by `sha256sum FILE`, in the same run. The package is
// served by the in-process test server on 127.0.0.1 from a file, so the server itself needs no
// memory for it. Memory is sampled while the download runs; it must not grow with the package.
//
//   bench_release_download [size-in-MiB, default 512]
#include "bench_support.h"
#include "support/http_test_server.h"
#include "updates/release_download.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>

using namespace tarnis;

namespace {

// Each measurement is repeated this many times, and only the best time is kept.
constexpr int ROUNDS = 3;
// The largest accepted ratio of manager time to curl plus sha256sum time.
constexpr double TARGET_RATIO = 1.2;
constexpr qint64 MIB = 1024 * 1024;
// The size of the reference package whose memory growth the large package is compared against.
constexpr qint64 SMALL_PACKAGE_MIB = 64;

// A package of pseudo-random bytes, written a MiB at a time.
bool write_package(const QString& path, qint64 mib) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    // One buffer is reused for every MiB. The generator state carries over from block to block, so
    // each MiB holds different bytes, and the fixed seed makes every run write the same file.
    QByteArray block(MIB, Qt::Uninitialized);
    quint64 state = 0x9E3779B97F4A7C15ULL;
    for (qint64 m = 0; m < mib; ++m) {
        // Each step writes 8 bytes of state, so a MiB takes 131072 steps.
        for (qint64 i = 0; i < MIB; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(block.data() + i, &state, 8);
        }
        // A short write fails the whole package; the caller then sees an empty checksum.
        if (file.write(block) != block.size()) {
            return false;
        }
    }
    return file.flush();
}

struct Run {
    // A value of -1 means not measured. An empty error means the run succeeded.
    double seconds = -1;
    long peak_growth_kib = -1;
    QString error;
};

// Runs the download on the thread pool while this thread serves the package and samples memory.
Run manager_download(const UpdateInfo& release) {
    Run run;
    // The baseline is taken before the download starts, so peak_growth_kib is the growth caused by
    // this download alone.
    const long baseline = resident_kib();
    std::atomic<long> peak = baseline;
    DownloadResult result;
    std::atomic_bool done = false;
    QTimer sampler;
    // Runs on this thread at each 20 ms tick and keeps the highest resident size seen so far.
    QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak.load(), resident_kib()); });
    sampler.start(20);
    QElapsedTimer clock;
    clock.start();
    // The download runs on a pool thread. This thread must stay free to run the event loop, which
    // both the in-process server and the sampler need.
    QThreadPool::globalInstance()->start([&] {
        result = download_release_zip(release, {}, 60);
        // Set only after result has been assigned, so the loop below reads result only once it is
        // complete.
        done = true;
    });
    while (!done) {
        // Waits at most 20 ms per pass, so the done flag is checked at least that often.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    run.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    sampler.stop();
    // One last sample, so growth that happened after the final tick is still counted.
    peak = std::max(peak.load(), resident_kib());
    run.peak_growth_kib = peak - baseline;
    if (!result.ok) {
        run.error = result.error;
    } else {
        // Only a successful download leaves a file to clean up.
        QFile::remove(result.path);
    }
    return run;
}

// Runs a program to its end while this thread keeps serving; false when it failed.
bool run_program(const QString& program, const QStringList& arguments, QString* output = nullptr) {
    QProcess process;
    process.start(program, arguments);
    // Fails when the program cannot be started, for example when it is not found.
    if (!process.waitForStarted()) {
        return false;
    }
    // A blocking waitForFinished would stop this thread from serving the package that curl is
    // fetching.
    while (process.state() != QProcess::NotRunning) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    if (output != nullptr) {
        *output = QString::fromLocal8Bit(process.readAllStandardOutput());
    }
    // Success needs both a normal exit and exit code 0; a crash or a non-zero code counts as
    // failure.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

Run curl_and_sha256sum(const QString& url, const QString& target, const QString& expected) {
    Run run;
    QElapsedTimer clock;
    clock.start();
    QString sums;
    // sha256sum runs only if curl succeeded. The timer covers both tools, matching the manager's
    // download plus checksum.
    if (!run_program(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), target, url}) ||
        !run_program(QStringLiteral("sha256sum"), {target}, &sums)) {
        run.error = QStringLiteral("curl or sha256sum failed");
    } else if (!sums.startsWith(expected)) {
        run.error = QStringLiteral("sha256sum disagrees");
    }
    run.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    // Removed in every case, so the next round starts from scratch.
    QFile::remove(target);
    return run;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // An unparsable argument turns into 0 and is rejected just below.
    const qint64 mib = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 512;
    if (mib <= 0 || QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        std::fprintf(stderr, "usage: bench_release_download [MiB]; curl and sha256sum must be installed\n");
        return 2;
    }
    QTemporaryDir dir;
    // The XDG cache directory is pointed into the temporary directory, which is removed when dir
    // goes out of scope.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.filePath(QStringLiteral("cache"))));
    const QString served = dir.filePath(QStringLiteral("served"));
    QDir().mkpath(served);

    tarnis::test::HttpTestServer server;
    server.set_root_folder(served);
    if (!server.start()) {
        std::fprintf(stderr, "the test server cannot listen\n");
        return 1;
    }

    const auto release_for = [&](const QString& name, qint64 size_mib) {
        const QString path = QDir(served).filePath(name);
        UpdateInfo release;
        if (!write_package(path, size_mib)) {
            return release;
        }
        release.version = name;
        release.release_zip_url = server.url(QStringLiteral("/") + name);
        release.release_zip_sha256 = file_sha256(path);
        release.manifest_verified = true;
        return release;
    };
    std::printf("package %lld MiB from %s\n", static_cast<long long>(mib), qPrintable(server.url({})));
    const UpdateInfo small = release_for(QStringLiteral("small.zip"), SMALL_PACKAGE_MIB);
    const UpdateInfo large = release_for(QStringLiteral("large.zip"), mib);
    if (small.release_zip_sha256.isEmpty() || large.release_zip_sha256.isEmpty()) {
        std::fprintf(stderr, "the packages cannot be written\n");
        return 1;
    }

    // Measured once, before the rounds. It is the reference for the memory check.
    const Run small_run = manager_download(small);
    double best_manager = 1e9;
    double best_tools = 1e9;
    long peak_large = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const Run manager = manager_download(large);
        // Runs right after the manager in the same round, so a slow spell of the machine tends to
        // hit both.
        const Run tools = curl_and_sha256sum(large.release_zip_url, dir.filePath(QStringLiteral("curl.zip")),
                                             large.release_zip_sha256);
        if (!manager.error.isEmpty() || !tools.error.isEmpty() || !small_run.error.isEmpty()) {
            std::fprintf(stderr, "failed: %s %s %s\n", qPrintable(manager.error), qPrintable(tools.error),
                         qPrintable(small_run.error));
            return 1;
        }
        std::printf("round %d: manager %.2f s, curl + sha256sum %.2f s, memory growth %ld KiB\n", round + 1,
                    manager.seconds, tools.seconds, manager.peak_growth_kib);
        // Best of the rounds. For example, 2.0 s for the manager and 1.8 s for the tools give a
        // ratio of 1.11, which passes.
        best_manager = std::min(best_manager, manager.seconds);
        best_tools = std::min(best_tools, tools.seconds);
        peak_large = std::max(peak_large, manager.peak_growth_kib);
    }
    const double ratio = best_manager / best_tools;
    std::printf(
        "best: manager %.2f s (%.0f MiB/s), curl + sha256sum %.2f s, ratio %.2f (target <= %.1f): %s\n",
        best_manager, static_cast<double>(mib) / best_manager, best_tools, ratio, TARGET_RATIO,
        ratio <= TARGET_RATIO ? "PASS" : "FAIL");
    // Flat: the large package costs no more resident memory than a small one, give or take a few
    // buffers of the network stack.
    const long allowance_kib = 16 * 1024;
    // Worked example: a small growth of 20,000 KiB lets the large package grow up to 20,000 +
    // 16,384 = 36,384 KiB.
    const bool flat = peak_large <= small_run.peak_growth_kib + allowance_kib;
    std::printf("memory growth: %lld MiB package %ld KiB, %lld MiB package %ld KiB: %s\n",
                static_cast<long long>(SMALL_PACKAGE_MIB), small_run.peak_growth_kib,
                static_cast<long long>(mib), peak_large, flat ? "flat (PASS)" : "grows (FAIL)");
    // Exit code 0 needs both the speed target and the flat memory; a setup or download failure
    // exits with 1 earlier.
    return ratio <= TARGET_RATIO && flat ? 0 : 1;
}
