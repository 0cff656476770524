// Wall time of the Linux backend's status read (compose "ps" and "inspect") against a real Docker
// Engine: a small project of four running containers, read with the Compose program asked for on
// every read and with the answer kept across reads. Run it with the environment of the engine to use,
// e.g. `eval "$(tests/e2e/docker-sandbox start)"; tests/e2e/build-standin-images` first; the image
// comes from the first argument (default: the api stand-in).
#include "backends/linux_docker_compose.h"
#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tarnis;

namespace {

constexpr int ROUNDS = 40;
const QString PROJECT = QStringLiteral("tarnis-bench-status-read");

class BenchBackend : public LinuxDockerCompose {
public:
    using LinuxDockerCompose::_forget_compose_program;
    using LinuxDockerCompose::LinuxDockerCompose;
};

bool compose(const QString& dir, const QStringList& args) {
    return run_compose_project(dir, PROJECT, args);
}

struct Figures {
    double median_ms = 0;
    double mean_ms = 0;
};

Figures figures_of(std::vector<double> times) {
    Figures figures;
    for (double t : times) {
        figures.mean_ms += t / static_cast<double>(times.size());
    }
    std::sort(times.begin(), times.end());
    figures.median_ms = times[times.size() / 2];
    return figures;
}

double elapsed_ms(const QElapsedTimer& timer) {
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// One status read; false (with the error printed) when it failed.
bool read_status(BenchBackend& backend, std::vector<double>& times, int* rows) {
    QElapsedTimer timer;
    timer.start();
    // The command-line read: the backend's own read would ask the Engine's API where it can.
    const CommandResult result = backend.DockerBackendBase::ps();
    times.push_back(elapsed_ms(timer));
    if (!result.ok) {
        std::fprintf(stderr, "status read failed: %s\n", qPrintable(result.stderr_text));
        return false;
    }
    *rows = static_cast<int>(result.stdout_text.count(QStringLiteral("\"Service\"")));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString image =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("ghcr.io/hollowmark/tarnis-api:1.4.0");
    QTemporaryDir dir;
    QString services = QStringLiteral("services:\n");
    for (const char* name : {"one", "two", "three", "four"}) {
        services += QStringLiteral("  %1:\n    image: %2\n").arg(QString::fromLatin1(name), image);
    }
    QFile file(dir.filePath(QStringLiteral("docker-compose.yml")));
    if (!file.open(QIODevice::WriteOnly) || file.write(services.toUtf8()) < 0) {
        return 1;
    }
    file.close();
    qputenv("COMPOSE_PROJECT_NAME", PROJECT.toUtf8());
    if (!compose(dir.path(), {QStringLiteral("up"), QStringLiteral("-d")})) {
        std::fprintf(stderr, "could not start the project (is the engine's environment set, is %s there?)\n",
                     qPrintable(image));
        compose(dir.path(), {QStringLiteral("down"), QStringLiteral("--remove-orphans")});
        return 1;
    }
    AppConfig config = AppConfig::defaults();
    config.compose_project_dir = dir.path();
    config.compose_file = QStringLiteral("docker-compose.yml");
    config.auto_start_wsl_docker = false;
    BenchBackend backend(config);
    int rows = 0;
    std::vector<double> warm_up;
    std::vector<double> every;
    std::vector<double> kept;
    std::vector<double> probe;
    for (int i = 0; i < 3; ++i) { // caches of the engine and the file system
        if (!read_status(backend, warm_up, &rows)) {
            return 1;
        }
    }
    // The two ways alternate, so that the load of a shared machine weighs on both alike.
    for (int i = 0; i < ROUNDS; ++i) {
        backend._forget_compose_program();
        if (!read_status(backend, every, &rows) || !read_status(backend, kept, &rows)) {
            return 1;
        }
        backend._forget_compose_program();
        QElapsedTimer timer;
        timer.start();
        backend._compose_base_command();
        probe.push_back(elapsed_ms(timer));
    }
    const Figures with_probe = figures_of(every);
    const Figures without_probe = figures_of(kept);
    const Figures probe_alone = figures_of(probe);
    std::printf("status read of %d containers, %d rounds each:\n", rows, ROUNDS);
    std::printf("  Compose asked for on every read: median %.1f ms, mean %.1f ms\n", with_probe.median_ms,
                with_probe.mean_ms);
    std::printf("  Compose answer kept across reads: median %.1f ms, mean %.1f ms\n", without_probe.median_ms,
                without_probe.mean_ms);
    std::printf("  the probe alone (docker compose version): median %.1f ms, mean %.1f ms\n",
                probe_alone.median_ms, probe_alone.mean_ms);
    compose(dir.path(), {QStringLiteral("down"), QStringLiteral("--remove-orphans"),
                         QStringLiteral("--timeout"), QStringLiteral("1")});
    return 0;
}
