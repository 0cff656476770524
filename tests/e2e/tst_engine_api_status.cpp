// The status read over the Docker Engine API against the private engine of tests/e2e/docker-sandbox
// with the stand-in images: a project with a healthy, an unhealthy, a plain running, an exited, a
// stopped and a removed service, read through the API and through compose and docker inspect, row by
// row and field by field; then the engine is reached over TCP, where the API path steps aside and
// the command line still gives the same rows.

#include "backends/linux_docker_compose.h"
#include "config/status_parsing.h"
#include "support/e2e_support.h"
#include "support/pool_call.h"
#include "support/status_read_log.h"
#include "support/test_support.h"

#include <QDir>
#include <QHostAddress>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// Project name handed to enter_sandbox together with the scoped environment.
const QString PROJECT = QStringLiteral("tarnis-e2e-engine-api");
// Upper bound for each of the two qWaitFor waits in initTestCase. One wait is for the health
// checks to decide. The other is for every status text to stop counting seconds.
constexpr int SETTLE_TIMEOUT_MS = 120'000;
// Number of attempts stable_rows makes before it gives up. Each attempt costs three status reads.
constexpr int STABLE_READ_TRIES = 10;

// Default container names (<project>-<service>-1), so that no container of the stack's names exists.
// The database and ingestion images are taken by "latest": their versions come from MONGO_VERSION
// (inspect only) and from the version label.
// (No raw string: moc reads "//" inside one as a comment.)
const QString COMPOSE_FILE = QStringLiteral(
    "services:\n"
    "  api:\n"
    "    image: ghcr.io/hollowmark/tarnis-api:%1\n"
    "    healthcheck:\n"
    "      test: [\"CMD-SHELL\", \"wget -q -O /dev/null http://127.0.0.1:8080/health || exit 1\"]\n"
    "      interval: 1s\n"
    "      retries: 3\n"
    "  ingestion:\n"
    "    image: ghcr.io/hollowmark/tarnis-ingestion:latest\n"
    "    healthcheck:\n"
    "      test: [\"CMD\", \"false\"]\n"
    "      interval: 1s\n"
    "      retries: 1\n"
    "  mongodb:\n"
    "    image: ghcr.io/hollowmark/tarnis-mongodb:latest\n"
    "  mongo-keyfile-init:\n"
    "    image: ghcr.io/hollowmark/tarnis-mongo-keyfile-init:%2\n"
    "    environment:\n"
    "      TARNIS_STANDIN_RUN: once\n"
    "  web:\n"
    "    image: ghcr.io/hollowmark/tarnis-web:%3\n"
    "  base:\n"
    "    image: tarnis-standin-base:latest\n"
    "  tarnis-remote-agent:\n"
    "    image: ghcr.io/hollowmark/tarnis-remote-agent:%4\n");

// The engine's Unix socket offered on a TCP port of 127.0.0.1, byte for byte: an engine that the
// command line reaches over TCP.
class TcpToSocket : public QObject {
public:
    // Listens on a free loopback port. For every TCP client it opens a QLocalSocket to the
    // engine's socket and copies bytes both ways, with no parsing. The engine socket is a child of
    // the client, so deleting the client also deletes its engine socket.
    explicit TcpToSocket(const QString& socket_path) : _socket_path(socket_path) {
        // No port is given, so the system picks a free one. If listening fails, serverPort() stays
        // 0, which the test checks before using the forwarder.
        _server.listen(QHostAddress::LocalHost);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection, because one newConnection signal can stand for
            // several clients.
            while (QTcpSocket* client = _server.nextPendingConnection()) {
                auto* engine = new QLocalSocket(client);
                // The engine's disconnected signal can arrive after the client has already been
                // deleted through deleteLater; the QPointer turns null in that case.
                QPointer<QTcpSocket> guarded(client);
                // The engine socket is the context object, so this forwarding stops when the
                // engine socket is destroyed.
                connect(client, &QTcpSocket::readyRead, engine,
                        [client, engine] { engine->write(client->readAll()); });
                connect(engine, &QLocalSocket::readyRead, client,
                        [client, engine] { client->write(engine->readAll()); });
                // Deleting the client on disconnect also frees its child engine socket.
                connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
                // When the engine closes its side, the TCP side is closed too, unless the client
                // is already gone.
                connect(engine, &QLocalSocket::disconnected, client, [guarded] {
                    if (guarded) {
                        guarded->disconnectFromHost();
                    }
                });
                // The blocking wait of up to 5 s runs inside the slot, before control returns to
                // the event loop that delivers the client's readyRead. If the engine cannot be
                // reached, the TCP client is aborted.
                engine->connectToServer(_socket_path);
                if (!engine->waitForConnected(5000)) {
                    client->abort();
                }
            }
        });
    }
    // 0 when listen failed.
    quint16 port() const { return _server.serverPort(); }

private:
    QString _socket_path;
    // A member, so the listener lives exactly as long as the forwarder object.
    QTcpServer _server;
};

} // namespace

// One compose project is set up once in initTestCase. Both test functions then read it, first over
// the engine's Unix socket and then over a TCP forwarder.
class EngineApiStatusE2eTest : public QObject {
    Q_OBJECT

    ScopedEnv _env;
    // Compose project folder: holds the written docker-compose.yml and is the working directory of
    // every compose call.
    QTemporaryDir _dir;
    // Filesystem path of the engine socket, taken from DOCKER_HOST. It is used by the TCP
    // forwarder and to restore DOCKER_HOST afterwards.
    QString _socket;
    // Set before "up", so cleanupTestCase also takes down a project whose start failed part-way.
    bool _started = false;

    // Runs "docker compose" with the given arguments inside _dir, where it finds
    // docker-compose.yml.
    Run compose(const QStringList& args) const {
        return run_program(QStringLiteral("docker"), QStringList{QStringLiteral("compose")} + args,
                           _dir.path());
    }

    // Points the backend at the same folder and file that compose() uses.
    AppConfig config() const {
        AppConfig config = AppConfig::defaults();
        config.compose_project_dir = _dir.path();
        config.compose_file = QStringLiteral("docker-compose.yml");
        config.auto_start_wsl_docker = false;
        return config;
    }

    // The rows of the command-line read and of the default read (the API where it can), taken when
    // two command-line reads around the other agree: status texts count seconds.
    static bool stable_rows(LinuxDockerCompose& backend, StatusRows* command_line, StatusRows* read) {
        for (int attempt = 0; attempt < STABLE_READ_TRIES; ++attempt) {
            // The qualified call bypasses the override and gives the command-line read. The plain
            // backend.ps() below is the default read. A null or failed read ends all attempts with
            // false.
            const auto before = on_pool([&backend] { return backend.DockerBackendBase::ps(); });
            const auto other = on_pool([&backend] { return backend.ps(); });
            const auto after = on_pool([&backend] { return backend.DockerBackendBase::ps(); });
            if (!before || !other || !after || !before->result.ok || !other->result.ok) {
                return false;
            }
            *command_line = parse_status_rows(before->result.stdout_text);
            *read = parse_status_rows(other->result.stdout_text);
            // Accepted only when the two command-line reads around the other read are equal.
            // Example: "Up 2 minutes" both times is accepted. "Up About a minute" then "Up 2
            // minutes" means another attempt.
            if (*command_line == parse_status_rows(after->result.stdout_text)) {
                return true;
            }
        }
        return false;
    }

    // Rows are paired by index, so both reads must list the containers in the same order. A
    // failing QVERIFY2 returns only from this helper; the calling test is already marked failed
    // but goes on.
    static void compare_field_by_field(const StatusRows& read, const StatusRows& command_line) {
        QVERIFY2(read.size() == command_line.size(),
                 qPrintable(QStringLiteral("read:\n%1\ncommand line:\n%2")
                                .arg(describe_rows(read), describe_rows(command_line))));
        for (qsizetype i = 0; i < read.size(); ++i) {
            const QString where = QStringLiteral("row %1 (%2)").arg(i).arg(command_line.at(i).name);
            QVERIFY2(read.at(i).name == command_line.at(i).name,
                     qPrintable(where + QStringLiteral(": name ") + read.at(i).name));
            QVERIFY2(read.at(i).service == command_line.at(i).service,
                     qPrintable(where + QStringLiteral(": service ") + read.at(i).service));
            QVERIFY2(read.at(i).version == command_line.at(i).version,
                     qPrintable(where + QStringLiteral(": version ") + read.at(i).version));
            QVERIFY2(read.at(i).state == command_line.at(i).state,
                     qPrintable(where + QStringLiteral(": state ") + read.at(i).state));
            QVERIFY2(read.at(i).status == command_line.at(i).status,
                     qPrintable(where + QStringLiteral(": status ") + read.at(i).status));
        }
    }

    // Returns the first row of the service, or nullptr. The pointer points into `rows` and is
    // valid only while that list stays alive and unchanged.
    static const StatusRow* row_of(const StatusRows& rows, const QString& service) {
        for (const StatusRow& row : rows) {
            if (row.service == service) {
                return &row;
            }
        }
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        const QMap<QString, QString> sandbox = enter_sandbox(_env, PROJECT, &why);
        // An empty map means no sandbox, and the whole test case is skipped.
        if (sandbox.isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        _socket = sandbox.value(QStringLiteral("DOCKER_HOST")).mid(QStringLiteral("unix://").size());
        QVERIFY2(!_socket.isEmpty(), "the sandbox's DOCKER_HOST is no unix:// address");
        const QMap<QString, Standin> standins = read_standin_table();
        const QString missing = missing_standin_image(standins);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        QVERIFY(_dir.isValid());
        write_bytes(_dir.filePath(QStringLiteral("docker-compose.yml")),
                    COMPOSE_FILE
                        .arg(standins.value(QStringLiteral("api")).version,
                             standins.value(QStringLiteral("mongo-keyfile-init")).version,
                             standins.value(QStringLiteral("web")).version,
                             standins.value(QStringLiteral("tarnis-remote-agent")).version)
                        .toUtf8());
        // Clears a project left by an earlier run. Its result is ignored, since often nothing is
        // there to remove.
        compose({QStringLiteral("down"), QStringLiteral("--remove-orphans"), QStringLiteral("--timeout"),
                 QStringLiteral("1")});
        _started = true;
        const Run up = compose({QStringLiteral("up"), QStringLiteral("-d")});
        QVERIFY2(up.ok(), qPrintable(up.describe()));
        // After this, web has an exited row and tarnis-remote-agent has no row at all. The compose
        // file makes api healthy and ingestion unhealthy (its check is "false" with one retry). It
        // also makes mongo-keyfile-init exit once, while mongodb and base simply run.
        const Run stop = compose({QStringLiteral("stop"), QStringLiteral("--timeout"), QStringLiteral("1"),
                                  QStringLiteral("web")});
        QVERIFY2(stop.ok(), qPrintable(stop.describe()));
        const Run removed = compose({QStringLiteral("rm"), QStringLiteral("--stop"),
                                     QStringLiteral("--force"), QStringLiteral("tarnis-remote-agent")});
        QVERIFY2(removed.ok(), qPrintable(removed.describe()));

        // Every kind of row is there before the reads are compared.
        LinuxDockerCompose backend(config());
        // Written by both lambdas and kept, so that a timeout message shows the last rows read.
        StatusRows rows;
        const auto settled = [&] {
            const CommandResult result = backend.DockerBackendBase::ps();
            rows = parse_status_rows(result.stdout_text);
            const StatusRow* api = row_of(rows, QStringLiteral("api"));
            const StatusRow* ingestion = row_of(rows, QStringLiteral("ingestion"));
            const StatusRow* init = row_of(rows, QStringLiteral("mongo-keyfile-init"));
            return api && api->status.contains(QLatin1String("(healthy)")) && ingestion &&
                   ingestion->status.contains(QLatin1String("(unhealthy)")) && init &&
                   init->state == QLatin1String("exited");
        };
        // Polls the command-line read, with events processed, until api is "(healthy)", ingestion
        // is "(unhealthy)" and the init container is exited.
        QVERIFY2(QTest::qWaitFor(settled, SETTLE_TIMEOUT_MS), qPrintable(describe_rows(rows)));
        QVERIFY2(row_of(rows, QStringLiteral("tarnis-remote-agent")) == nullptr,
                 qPrintable(describe_rows(rows)));
        const StatusRow* web = row_of(rows, QStringLiteral("web"));
        QVERIFY2(web != nullptr && web->state == QLatin1String("exited"), qPrintable(describe_rows(rows)));

        // Status texts count seconds for the first minute ("Up 5 seconds"), and two command-line reads
        // around a third take longer than one; after it they stay the same for a minute.
        const auto past_the_seconds = [&] {
            rows = parse_status_rows(backend.DockerBackendBase::ps().stdout_text);
            return std::none_of(rows.begin(), rows.end(), [](const StatusRow& row) {
                return row.status.contains(QLatin1String("second"));
            });
        };
        QVERIFY2(QTest::qWaitFor(past_the_seconds, SETTLE_TIMEOUT_MS), qPrintable(describe_rows(rows)));

        // Installed only after the set-up reads. The rule enables debug messages of the category
        // "tarnis.status".
        StatusDebugLog::install();
        QLoggingCategory::setFilterRules(QStringLiteral("tarnis.status.debug=true"));
    }

    void cleanupTestCase() {
        StatusDebugLog::uninstall();
        // Takes the project down only if initTestCase got as far as starting it.
        if (_started) {
            compose({QStringLiteral("down"), QStringLiteral("--remove-orphans"), QStringLiteral("--timeout"),
                     QStringLiteral("1")});
        }
    }

    void api_rows_equal_command_line_rows() {
        LinuxDockerCompose backend(config());
        // Discards what was logged before, so the later take() holds only this function's reads.
        StatusDebugLog::take();
        StatusRows command_line;
        StatusRows api;
        QVERIFY2(stable_rows(backend, &command_line, &api), "the command-line reads never agreed");
        // No logged line means the default read used the API and did not fall back.
        QVERIFY2(StatusDebugLog::take().isEmpty(), "the read fell back to the command line");
        // Six rows: api, ingestion, mongodb, mongo-keyfile-init, web and base. The removed remote
        // agent has none.
        QCOMPARE(command_line.size(), 6);
        compare_field_by_field(api, command_line);
        // Versions from a label, from MONGO_VERSION and from the image ID all took part.
        QCOMPARE(row_of(api, QStringLiteral("ingestion"))->version,
                 read_standin_table().value(QStringLiteral("ingestion")).version);
        QCOMPARE(row_of(api, QStringLiteral("mongodb"))->version,
                 read_standin_table().value(QStringLiteral("mongodb")).version);
        // The base row is checked only by the length of its version, 12 characters.
        QCOMPARE(row_of(api, QStringLiteral("base"))->version.size(), 12);
    }

    void tcp_endpoint_falls_back_with_the_same_rows() {
        // Lives until the end of this function, which closes its listener.
        TcpToSocket forward(_socket);
        QVERIFY(forward.port() != 0);
        LinuxDockerCompose backend(config());
        StatusRows over_socket;
        StatusRows unused;
        // Baseline over the Unix socket, taken before DOCKER_HOST changes. The take() below drops
        // whatever this read logged.
        QVERIFY(stable_rows(backend, &over_socket, &unused));
        StatusDebugLog::take();

        const QString tcp = QStringLiteral("tcp://127.0.0.1:%1").arg(forward.port());
        // Only the environment changes. The backend object is the same one that read the baseline.
        _env.set("DOCKER_HOST", tcp);
        StatusRows command_line;
        StatusRows read;
        QVERIFY2(stable_rows(backend, &command_line, &read), "the command-line reads over TCP never agreed");
        compare_field_by_field(read, command_line);
        // The same containers as over the socket; only the seconds in the status texts moved on.
        QCOMPARE(read.size(), over_socket.size());
        // Name, service, version and state must match the socket baseline. Status is left out
        // because its minutes can move on between the reads.
        for (qsizetype i = 0; i < read.size(); ++i) {
            const StatusRow& a = read.at(i);
            const StatusRow& b = over_socket.at(i);
            QVERIFY2(a.name == b.name && a.service == b.service && a.version == b.version &&
                         a.state == b.state,
                     qPrintable(describe_rows({a, b})));
        }
        const QStringList logged = StatusDebugLog::take();
        // Exactly one logged line, which names the TCP address as the reason for the fallback.
        QCOMPARE(logged,
                 QStringList{QStringLiteral("status read through the command line: the Docker endpoint %1 "
                                            "(DOCKER_HOST) is not a local Unix socket")
                                 .arg(tcp)});
        // Returns to the engine's Unix socket before the forwarder and its port go away.
        _env.set("DOCKER_HOST", QStringLiteral("unix://") + _socket);
    }
};

// Runs with a QCoreApplication, with no widgets.
QTEST_GUILESS_MAIN(EngineApiStatusE2eTest)
#include "tst_engine_api_status.moc"
