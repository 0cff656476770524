// CPU and wall time of the window's status refresh through the Docker Engine API against the
// command-line read (compose "ps" and "docker inspect") on a real engine, in one run: a project of
// six services (healthy, unhealthy, plainly running, exited, stopped; one labelled with its version,
// one known only by MONGO_VERSION, one only by its image ID), 50 refreshes each way, in alternating
// blocks so that the load of a shared machine weighs on both alike. CPU is the manager's own plus
// that of its children (getrusage), the engine's from /proc when the sandbox's pid file is there.
// Run it with the environment of the engine to use, e.g.
// `eval "$(tests/e2e/docker-sandbox start)"; tests/e2e/build-standin-images` first.
#include "backends/linux_docker_compose.h"
#include "bench_support.h"
#include "config/status_parsing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

using namespace tarnis;

namespace {

constexpr int REFRESHES = 50;
constexpr int BLOCK = 10;
constexpr double TARGET_RATIO = 0.1;
const QString PROJECT = QStringLiteral("tarnis-bench-status-api");

const char* COMPOSE_FILE = R"(services:
  api:
    image: ghcr.io/hollowmark/tarnis-api:1.4.0
    healthcheck:
      test: ["CMD-SHELL", "wget -q -O /dev/null http://127.0.0.1:8080/health || exit 1"]
      interval: 2s
  ingestion:
    image: ghcr.io/hollowmark/tarnis-ingestion:1.3.2
    healthcheck:
      test: ["CMD", "false"]
      interval: 2s
      retries: 1
  mongodb:
    image: ghcr.io/hollowmark/tarnis-mongodb:7.0.14
  mongo-keyfile-init:
    image: ghcr.io/hollowmark/tarnis-mongo-keyfile-init:1.0.0
    environment:
      TARNIS_STANDIN_RUN: once
  web:
    image: ghcr.io/hollowmark/tarnis-web:1.4.1
  base:
    image: tarnis-standin-base:latest
)";

std::atomic_int fallbacks{0};
QtMessageHandler previous_handler = nullptr;

void count_fallbacks(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (context.category != nullptr && QByteArray(context.category) == "tarnis.status") {
        if (message.contains(QLatin1String("through the command line"))) {
            std::fprintf(stderr, "%s\n", qPrintable(message));
            ++fallbacks;
        }
        return;
    }
    previous_handler(type, context, message);
}

bool compose(const QString& dir, const QStringList& args) {
    return run_compose_project(dir, PROJECT, args);
}

double cpu_ms(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// CPU of this process and of its waited-for children, in ms.
double own_cpu_ms() {
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return cpu_ms(self) + cpu_ms(children);
}

// CPU of the engine (user and system time of the sandbox's dockerd) in ms; -1 when unknown.
double engine_cpu_ms() {
    const QByteArray sandbox = qgetenv("TARNIS_E2E_SANDBOX");
    QFile pid_file(QString::fromLocal8Bit(sandbox) + QStringLiteral("/docker.pid"));
    if (sandbox.isEmpty() || !pid_file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(pid_file.readAll().trimmed())));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray text = stat.readAll();
    // The fields after the command name in parentheses; utime and stime are the 14th and 15th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return -1;
    }
    return static_cast<double>(fields[11].toLongLong() + fields[12].toLongLong()) * 1e3 /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Totals {
    double cpu_ms = 0;
    double engine_ms = 0;
    double wall_ms = 0;
    int refreshes = 0;
};

bool refresh(LinuxDockerCompose& backend, bool api, Totals& totals, StatusRows* rows) {
    const double cpu_before = own_cpu_ms();
    const double engine_before = engine_cpu_ms();
    QElapsedTimer wall;
    wall.start();
    const CommandResult result = api ? backend.ps() : backend.DockerBackendBase::ps();
    totals.wall_ms += static_cast<double>(wall.nsecsElapsed()) / 1e6;
    totals.cpu_ms += own_cpu_ms() - cpu_before;
    totals.engine_ms += engine_cpu_ms() - engine_before;
    ++totals.refreshes;
    if (!result.ok) {
        std::fprintf(stderr, "status read failed: %s\n", qPrintable(result.stderr_text));
        return false;
    }
    *rows = parse_status_rows(result.stdout_text);
    return true;
}

void print(const char* name, const Totals& totals, bool engine_known) {
    std::printf("  %-13s CPU %7.1f ms (%5.2f ms per refresh), wall %7.1f ms (%5.2f ms per refresh)", name,
                totals.cpu_ms, totals.cpu_ms / totals.refreshes, totals.wall_ms,
                totals.wall_ms / totals.refreshes);
    if (engine_known) {
        std::printf(", engine CPU %6.1f ms", totals.engine_ms);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    previous_handler = qInstallMessageHandler(&count_fallbacks);
    QLoggingCategory::setFilterRules(QStringLiteral("tarnis.status.debug=true"));
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("docker-compose.yml")));
    if (!file.open(QIODevice::WriteOnly) || file.write(COMPOSE_FILE) < 0) {
        return 1;
    }
    file.close();
    qputenv("COMPOSE_PROJECT_NAME", PROJECT.toUtf8());
    if (!compose(dir.path(), {QStringLiteral("up"), QStringLiteral("-d")}) ||
        !compose(dir.path(), {QStringLiteral("stop"), QStringLiteral("--timeout"), QStringLiteral("1"),
                              QStringLiteral("web")})) {
        std::fprintf(
            stderr,
            "could not start the project (is the engine's environment set, are the stand-ins built?)\n");
        compose(dir.path(), {QStringLiteral("down"), QStringLiteral("--remove-orphans")});
        return 1;
    }
    AppConfig config = AppConfig::defaults();
    config.compose_project_dir = dir.path();
    config.compose_file = QStringLiteral("docker-compose.yml");
    config.auto_start_wsl_docker = false;
    LinuxDockerCompose backend(config);

    Totals warm_up;
    Totals command_line;
    Totals api;
    StatusRows command_line_rows;
    StatusRows api_rows;
    bool ok = true;
    // Caches of the engine and the file system, the project name and the inspect facts.
    for (int i = 0; i < 3 && ok; ++i) {
        ok = refresh(backend, false, warm_up, &command_line_rows) &&
             refresh(backend, true, warm_up, &api_rows);
    }
    for (int done = 0; done < REFRESHES && ok; done += BLOCK) {
        for (int i = 0; i < BLOCK && ok; ++i) {
            ok = refresh(backend, false, command_line, &command_line_rows);
        }
        for (int i = 0; i < BLOCK && ok; ++i) {
            ok = refresh(backend, true, api, &api_rows);
        }
    }
    compose(dir.path(), {QStringLiteral("down"), QStringLiteral("--remove-orphans"),
                         QStringLiteral("--timeout"), QStringLiteral("1")});
    if (!ok || fallbacks > 0) {
        std::fprintf(stderr, "the benchmark did not run through (%d fallbacks to the command line)\n",
                     fallbacks.load());
        return 1;
    }
    const bool engine_known = engine_cpu_ms() >= 0;
    std::printf("%d status refreshes each way, %lld containers:\n", REFRESHES,
                static_cast<long long>(api_rows.size()));
    print("command line", command_line, engine_known);
    print("Engine API", api, engine_known);
    const double ratio = api.cpu_ms / command_line.cpu_ms;
    std::printf("CPU ratio API / command line %.3f (target <= %.1f): %s\n", ratio, TARGET_RATIO,
                ratio <= TARGET_RATIO ? "met" : "MISSED");
    std::printf("wall ratio API / command line %.3f\n", api.wall_ms / command_line.wall_ms);
    return 0;
}
