// The status read over the Docker Engine API: the answers of the Engine turned into status rows,
// the endpoint the Docker command line would use, and the Linux backend's choice between the API and
// the command line. The fixtures in tests/fixtures/engine_api were recorded on the test bed (Engine
// 20.10, API 1.41, Compose 2.26.1) from one stack with a healthy, an unhealthy, a running, an exited
// and a stopped service and one removed service; the status texts of the list answer are those of
// the compose listing, as if both had been read in the same second.

#include "backends/docker_endpoint.h"
#include "backends/engine_status_rows.h"
#include "backends/linux_docker_compose.h"
#include "config/status_parsing.h"
#include "support/fake_docker.h"
#include "support/pool_call.h"
#include "support/status_read_log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>


using namespace tarnis;
using tarnis::test::describe_rows;
using tarnis::test::FakeDockerHost;
using tarnis::test::on_pool;
using tarnis::test::read_bytes;
using tarnis::test::ScopedEnv;
using tarnis::test::StatusDebugLog;
using tarnis::test::write_bytes;

namespace {

// Folder of the recorded Engine answers and command-line outputs; the path comes from a build-time
// macro joined to the literal by string-literal concatenation.
const QString FIXTURES = QStringLiteral(TARNIS_FIXTURES_DIR "/engine_api");
// Full IDs of the two containers in containers.json whose entries need an inspect answer; the fake
// Engine serves their inspect paths, and the first test expects exactly these two, in this order.
const QString MONGODB_ID = QStringLiteral("5b41b059ede29a6e310ca65188d438436621d81fa4d3e6ac20723787760b429b");
const QString WEB_ID = QStringLiteral("8e3e888c45b8c1fed8fb7d76cfb55dc256bb46fda7c6693bd49bff33bfa3daa6");

// Reads the named fixture's raw bytes from FIXTURES, with no decoding.
QByteArray fixture(const QString& name) {
    return read_bytes(FIXTURES + QLatin1Char('/') + name);
}

// Borrows the array's storage without copying, so the view is only valid while that QByteArray
// lives; every caller here uses it within the same full expression.
std::string_view view(const QByteArray& bytes) {
    return {bytes.constData(), std::size_t(bytes.size())};
}

// The rows of the command-line read of the recorded stack.
StatusRows command_line_rows() {
    // The reference result: the compose listing enriched with the recorded docker inspect output
    // and then parsed, exactly as the command-line path would produce it.
    return parse_status_rows(
        enrich_compose_status(QString::fromUtf8(fixture(QStringLiteral("compose_ps.jsonl"))),
                              QString::fromUtf8(fixture(QStringLiteral("docker_inspect.json")))));
}

// Inspect records keyed by full container ID, the form engine_status_output takes; each optional
// is dereferenced unchecked, so a fixture that fails to parse ends the test run instead of failing
// one check.
QHash<QString, JsonRecord> recorded_inspect_answers() {
    QHash<QString, JsonRecord> inspected;
    inspected.insert(MONGODB_ID,
                     *engine_inspect_record(view(fixture(QStringLiteral("container_tarnis-mongodb.json")))));
    inspected.insert(WEB_ID,
                     *engine_inspect_record(view(fixture(QStringLiteral("container_tarnis-web.json")))));
    return inspected;
}

// A Docker Engine on a Unix socket that answers from a table, keeps connections open and records
// what it was asked.
class FakeEngine : public QObject {
public:
    // One scripted reply; the defaults give an empty 200 answer.
    struct Answer {
        int status = 200;
        QByteArray body;
        bool drop = false; // close the connection instead of answering
    };

    // removeServer first deletes any socket file with this name so listen can bind; a failed
    // listen is only recorded, and tests check listening(). Every pending connection is drained in
    // a loop, counted, served on each readyRead and deleted once it disconnects.
    explicit FakeEngine(const QString& socket_path) {
        QLocalServer::removeServer(socket_path);
        _listening = _server.listen(socket_path);
        connect(&_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* socket = _server.nextPendingConnection()) {
                ++connections;
                connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serve(socket); });
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    bool listening() const { return _listening; }
    // Answers are keyed by path without the query string; a later call for the same path replaces
    // the earlier answer, which tests use to change the Engine between polls.
    void answer(const QByteArray& path, const Answer& answer) { _answers.insert(path, answer); }

    // connections counts accepted sockets, so a test can prove the client reused one connection;
    // requests keeps each full request target, query included, in arrival order.
    int connections = 0;
    QList<QByteArray> requests;

private:
    // Bytes are buffered per socket because a request head may arrive in pieces, and the loop
    // answers every complete head in the buffer, so pipelined requests each get a reply. Only
    // heads are read, since the client here only sends requests without bodies. Example: "GET
    // /containers/json?all=1 HTTP/1.1" gives target "/containers/json?all=1" and path
    // "/containers/json"; a path with no scripted answer gets 404 with a JSON message.
    void serve(QLocalSocket* socket) {
        QByteArray& buffer = _buffers[socket];
        buffer += socket->readAll();
        qsizetype end = 0;
        while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray head = buffer.left(end);
            buffer.remove(0, end + 4);
            const QByteArray target = head.split('\n').value(0).split(' ').value(1);
            requests << target;
            const QByteArray path =
                target.left(target.indexOf('?') >= 0 ? target.indexOf('?') : target.size());
            const Answer answer = _answers.value(path, Answer{404, R"({"message":"not found"})"});
            // On drop the buffer entry is removed before abort, and the function returns, so later
            // requests in the same buffer are never answered.
            if (answer.drop) {
                _buffers.remove(socket);
                socket->abort();
                return;
            }
            // Content-Length tells the client where the body ends while the connection stays open;
            // the reason phrase is fixed whatever the status.
            socket->write("HTTP/1.1 " + QByteArray::number(answer.status) +
                          " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(answer.body.size()) + "\r\n\r\n" + answer.body);
        }
    }

    QLocalServer _server;
    bool _listening = false;
    QHash<QByteArray, Answer> _answers;
    QHash<QLocalSocket*, QByteArray> _buffers;
};

} // namespace

// Every test gets a fresh fake docker and environment from init(), and debug lines are collected
// through StatusDebugLog so the backend's fallback reasons can be checked.
class EngineApiStatusTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeDockerHost> _fake;
    // Environment changes for one test; cleanup() resets it before the fake host it points into.
    std::unique_ptr<ScopedEnv> _env;
    QString _docker_dir;

    // Points the backend at the per-test compose folder and the docker-compose.yml that init()
    // writes there.
    AppConfig make_config() const {
        AppConfig config = AppConfig::defaults();
        config.compose_project_dir = _docker_dir;
        config.compose_file = QStringLiteral("docker-compose.yml");
        return config;
    }

    // The docker calls apart from the compose probe.
    QStringList docker_calls() const {
        QStringList lines = _fake->call_lines();
        lines.removeAll(QStringLiteral("compose version"));
        return lines;
    }

    // The backend's ps() runs through on_pool; an unfinished or failed read becomes a single row
    // whose first field holds the reason, so any comparison with the expected rows fails and
    // describe_rows prints why.
    static StatusRows read_rows(LinuxDockerCompose& backend) {
        const auto outcome = on_pool([&backend] { return backend.ps(); });
        if (!outcome) {
            return {StatusRow{QStringLiteral("the status read did not finish"), {}, {}, {}, {}}};
        }
        if (!outcome->result.ok) {
            return {StatusRow{
                QStringLiteral("the status read failed: ") + outcome->result.stderr_text, {}, {}, {}, {}}};
        }
        return parse_status_rows(outcome->result.stdout_text);
    }

    // An Engine on a socket in the fake's folder that holds the recorded stack.
    std::unique_ptr<FakeEngine> recorded_engine() {
        auto engine = std::make_unique<FakeEngine>(_fake->path(QStringLiteral("engine.sock")));
        engine->answer("/containers/json", {200, fixture(QStringLiteral("containers.json"))});
        engine->answer(engine_container_inspect_path(MONGODB_ID),
                       {200, fixture(QStringLiteral("container_tarnis-mongodb.json"))});
        engine->answer(engine_container_inspect_path(WEB_ID),
                       {200, fixture(QStringLiteral("container_tarnis-web.json"))});
        return engine;
    }

private Q_SLOTS:
    // Turning the debug category on is what lets the backend's fallback messages reach
    // StatusDebugLog at all.
    void initTestCase() {
        StatusDebugLog::install();
        QLoggingCategory::setFilterRules(QStringLiteral("tarnis.status.debug=true"));
    }
    void cleanupTestCase() { StatusDebugLog::uninstall(); }

    // CONFIG_FAILS names a file whose presence makes the compose project query fail (the
    // config-fails setup creates it). DOCKER_CONTEXT is cleared and DOCKER_CONFIG points inside
    // the fake folder, so the machine's own docker settings cannot change the endpoint. The final
    // take() discards anything logged before the test body starts.
    void init() {
        _fake = std::make_unique<FakeDockerHost>();
        _fake->set_responses(QString::fromUtf8(fixture(QStringLiteral("docker-responses.sh"))));
        _env = std::make_unique<ScopedEnv>();
        _env->set("ENGINE_FIXTURES", FIXTURES);
        _env->set("CONFIG_FAILS", _fake->path(QStringLiteral("config-fails")));
        _env->unset("DOCKER_CONTEXT");
        _env->set("DOCKER_CONFIG", _fake->path(QStringLiteral("docker-config")));
        _docker_dir = _fake->path(QStringLiteral("docker"));
        QDir().mkpath(_docker_dir);
        write_bytes(_docker_dir + QStringLiteral("/docker-compose.yml"), "name: tarnis\n");
        write_bytes(_docker_dir + QStringLiteral("/.env"), "TARNIS_API_TAG=1.4.0\n");
        StatusDebugLog::take();
    }
    // Environment first, then the fake host whose folder the environment points into.
    void cleanup() {
        _env.reset();
        _fake.reset();
    }

    // Checks the API path offline: the parsed list and recorded inspect answers must give the same
    // rows as the command-line read.
    void engine_answers_give_the_command_line_rows() {
        const QByteArray list = fixture(QStringLiteral("containers.json"));
        const auto containers = engine_containers(view(list));
        QVERIFY(containers.has_value());
        QStringList needing;
        for (const EngineContainer& container : *containers) {
            if (container.needs_inspect) {
                needing << container.id;
            }
        }
        // Only the containers whose labels name no version are inspected.
        QCOMPARE(needing, (QStringList{MONGODB_ID, WEB_ID}));

        // Feeds the list and the inspect records through the same row parser as the command line,
        // so only the produced text can differ.
        const StatusRows rows =
            parse_status_rows(engine_status_output(*containers, recorded_inspect_answers()));
        const StatusRows expected = command_line_rows();
        QVERIFY2(rows == expected, qPrintable(QStringLiteral("API:\n%1\ncommand line:\n%2")
                                                  .arg(describe_rows(rows), describe_rows(expected))));
        // The expected rows spelled out, so the two paths cannot agree by both being wrong; the
        // web version is a 12-character image ID, which only the inspect answer supplies.
        const StatusRows recorded = {
            {"tarnis-api", "api", "1.4.0", "running", "Up 12 seconds (healthy)"},
            {"tarnis-ingestion", "ingestion", "1.3.2", "running", "Up 12 seconds (unhealthy)"},
            {"tarnis-mongo-keyfile-init", "mongo-keyfile-init", "1.0.0", "exited",
             "Exited (0) 11 seconds ago"},
            {"tarnis-mongodb", "mongodb", "7.0.14", "running", "Up 12 seconds"},
            {"tarnis-web", "web", "815b897fb0bb", "exited", "Exited (0) 3 seconds ago"},
        };
        QVERIFY2(rows == recorded, qPrintable(describe_rows(rows)));

        // Without the inspect answer the image ID is missing: the comparison above depends on it.
        const StatusRows unenriched = parse_status_rows(engine_status_output(*containers, {}));
        // Row 4 is tarnis-web, the last name in sorted order; without its inspect record the
        // version column is "-".
        QCOMPARE(unenriched.at(4).version, QStringLiteral("-"));
    }

    // Each row gives a list body, whether it parses, the chosen names in result order and the IDs
    // that need an inspect answer. Names with a further slash are link aliases and lose to a plain
    // one, but a lone alias is used with only its leading slash removed; with no names the first
    // 12 characters of the ID are used ("0123456789abcdef" gives "0123456789ab"). Sorting is by
    // byte, so "T" (0x54) comes before "t" (0x74).
    void list_answers_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("inspected");
        const QByteArray labelled = R"("Labels":{"org.opencontainers.image.version":"1.0.0"})";
        QTest::newRow("link aliases are not the name")
            << QByteArray(R"([{"Id":"a1","Names":["/tarnis-web/api","/tarnis-api"],)" + labelled + "}]")
            << true << QStringList{"tarnis-api"} << QStringList{};
        QTest::newRow("only an alias") << QByteArray(R"([{"Id":"a1","Names":["/x/y"],)" + labelled + "}]")
                                       << true << QStringList{"x/y"} << QStringList{};
        QTest::newRow("no names: the short ID")
            << QByteArray(R"([{"Id":"0123456789abcdef","Names":[],)" + labelled + "}]") << true
            << QStringList{"0123456789ab"} << QStringList{};
        QTest::newRow("ordered by name, byte by byte")
            << QByteArray(R"([{"Id":"1","Names":["/tarnis-web"],)" + labelled +
                          R"(},{"Id":"2","Names":["/tarnis-api"],)" + labelled +
                          R"(},{"Id":"3","Names":["/Tarnis-z"],)" + labelled + "}]")
            << true << QStringList{"Tarnis-z", "tarnis-api", "tarnis-web"} << QStringList{};
        // A label of only spaces counts as no version, as do null labels and absent labels, so all
        // three need inspection.
        QTest::newRow("a blank version label or none needs the inspect answer")
            << QByteArray(R"([{"Id":"1","Names":["/a"],"Labels":{"org.opencontainers.image.version":"  "}},)"
                          R"({"Id":"2","Names":["/b"],"Labels":null},{"Id":"3","Names":["/c"]}])")
            << true << QStringList{"a", "b", "c"} << QStringList{"1", "2", "3"};
        // Whitespace around an empty array is accepted and yields no containers; an object, a
        // cut-off array and an empty body all give no value.
        QTest::newRow("empty project") << QByteArray(" []\n") << true << QStringList{} << QStringList{};
        QTest::newRow("an object is no list")
            << QByteArray(R"({"message":"page not found"})") << false << QStringList{} << QStringList{};
        QTest::newRow("a cut answer")
            << QByteArray(R"([{"Id":"1","Names":["/a"]})") << false << QStringList{} << QStringList{};
        QTest::newRow("no answer") << QByteArray() << false << QStringList{} << QStringList{};
    }
    // Invalid bodies stop after the has_value check; for valid ones the chosen name is read back
    // from each record's "Name" field.
    void list_answers() {
        QFETCH(QByteArray, body);
        QFETCH(bool, valid);
        QFETCH(QStringList, names);
        QFETCH(QStringList, inspected);
        const auto containers = engine_containers(view(body));
        QCOMPARE(containers.has_value(), valid);
        if (!valid) {
            return;
        }
        QStringList found_names;
        QStringList found_inspected;
        for (const EngineContainer& container : *containers) {
            found_names << QString::fromStdString(container.record["Name"].get<std::string>());
            if (container.needs_inspect) {
                found_inspected << container.id;
            }
        }
        QCOMPARE(found_names, names);
        QCOMPARE(found_inspected, inspected);
    }

    // all=1 includes stopped and exited containers; the filters value is percent-encoded JSON,
    // hence FullyDecoded before parsing, and it must require both the project label with its value
    // and the presence of the config-hash label.
    void the_list_asks_for_the_project_as_compose_does() {
        const QByteArray path = engine_container_list_path(QStringLiteral("tarnis-e2e"));
        QVERIFY(path.startsWith("/containers/json?"));
        const QUrlQuery query(QString::fromLatin1(path.mid(path.indexOf('?') + 1)));
        QCOMPARE(query.queryItemValue(QStringLiteral("all")), QStringLiteral("1"));
        const auto filters = nlohmann::json::parse(
            query.queryItemValue(QStringLiteral("filters"), QUrl::FullyDecoded).toStdString());
        QCOMPARE(
            filters,
            (nlohmann::json{
                {"label", {"com.docker.compose.project=tarnis-e2e", "com.docker.compose.config-hash"}}}));
    }

    void endpoints_data() {
        QTest::addColumn<QString>("docker_host");
        QTest::addColumn<QString>("docker_context");
        QTest::addColumn<QString>("current_context"); // in config.json
        QTest::addColumn<QString>("context_host");    // the endpoint of the context "work"
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("socket");
        QTest::addColumn<QString>("origin");
        const QString default_socket = QStringLiteral("/var/run/docker.sock");
        QTest::newRow("nothing set") << ""
                                     << ""
                                     << ""
                                     << "" << DEFAULT_DOCKER_HOST << default_socket << "default";
        QTest::newRow("unix DOCKER_HOST") << "unix:///run/user/1000/docker.sock"
                                          << ""
                                          << ""
                                          << ""
                                          << "unix:///run/user/1000/docker.sock"
                                          << "/run/user/1000/docker.sock"
                                          << "DOCKER_HOST";
        QTest::newRow("unix:// alone is the default socket") << "unix://"
                                                             << ""
                                                             << ""
                                                             << ""
                                                             << "unix://" << default_socket << "DOCKER_HOST";
        QTest::newRow("relative socket") << "unix://docker.sock"
                                         << ""
                                         << ""
                                         << ""
                                         << "unix://docker.sock"
                                         << ""
                                         << "DOCKER_HOST";
        QTest::newRow("tcp DOCKER_HOST") << "tcp://127.0.0.1:2375"
                                         << ""
                                         << ""
                                         << ""
                                         << "tcp://127.0.0.1:2375"
                                         << ""
                                         << "DOCKER_HOST";
        QTest::newRow("ssh DOCKER_HOST") << "ssh://me@host"
                                         << ""
                                         << ""
                                         << ""
                                         << "ssh://me@host"
                                         << ""
                                         << "DOCKER_HOST";
        QTest::newRow("DOCKER_HOST wins over DOCKER_CONTEXT") << "unix:///tmp/a.sock"
                                                              << "work"
                                                              << ""
                                                              << "tcp://10.0.0.1:2376"
                                                              << "unix:///tmp/a.sock"
                                                              << "/tmp/a.sock"
                                                              << "DOCKER_HOST";
        QTest::newRow("DOCKER_CONTEXT with a unix endpoint") << ""
                                                             << "work"
                                                             << ""
                                                             << "unix:///home/me/.docker/run/docker.sock"
                                                             << "unix:///home/me/.docker/run/docker.sock"
                                                             << "/home/me/.docker/run/docker.sock"
                                                             << "context work";
        QTest::newRow("DOCKER_CONTEXT wins over the current context") << ""
                                                                      << "work"
                                                                      << "other"
                                                                      << "unix:///tmp/w.sock"
                                                                      << "unix:///tmp/w.sock"
                                                                      << "/tmp/w.sock"
                                                                      << "context work";
        QTest::newRow("current context with an ssh endpoint") << ""
                                                              << ""
                                                              << "work"
                                                              << "ssh://me@build-host"
                                                              << "ssh://me@build-host"
                                                              << ""
                                                              << "context work";
        QTest::newRow("current context default") << ""
                                                 << ""
                                                 << "default"
                                                 << "" << DEFAULT_DOCKER_HOST << default_socket << "default";
        QTest::newRow("context without metadata") << ""
                                                  << ""
                                                  << "gone"
                                                  << ""
                                                  << ""
                                                  << ""
                                                  << "context gone";
    }
    // The environment is built from scratch with only HOME set, so the docker configuration folder
    // must come out as HOME/.docker.
    void endpoints() {
        QFETCH(QString, docker_host);
        QFETCH(QString, docker_context);
        QFETCH(QString, current_context);
        QFETCH(QString, context_host);
        QFETCH(QString, host);
        QFETCH(QString, socket);
        QFETCH(QString, origin);
        QTemporaryDir config_dir;
        QProcessEnvironment env;
        env.insert(QStringLiteral("HOME"), config_dir.filePath(QStringLiteral("home")));
        if (!docker_host.isEmpty()) {
            env.insert(QStringLiteral("DOCKER_HOST"), docker_host);
        }
        if (!docker_context.isEmpty()) {
            env.insert(QStringLiteral("DOCKER_CONTEXT"), docker_context);
        }
        // Without DOCKER_CONFIG the configuration lives in HOME.
        const QString docker_config = config_dir.filePath(QStringLiteral("home/.docker"));
        QCOMPARE(docker_config_dir(env), docker_config);
        if (!current_context.isEmpty()) {
            write_bytes(
                docker_config + QStringLiteral("/config.json"),
                QStringLiteral(R"({"auths":{},"currentContext":"%1"})").arg(current_context).toUtf8());
        }
        // Context metadata sits under the SHA-256 hex digest of the context name; it is only ever
        // written for "work", so "other" and "gone" have none.
        if (!context_host.isEmpty()) {
            const QByteArray digest = QCryptographicHash::hash("work", QCryptographicHash::Sha256).toHex();
            write_bytes(
                docker_config + QStringLiteral("/contexts/meta/") + QString::fromLatin1(digest) +
                    QStringLiteral("/meta.json"),
                QStringLiteral(
                    R"({"Name":"work","Metadata":{},"Endpoints":{"docker":{"Host":"%1","SkipTLSVerify":false}}})")
                    .arg(context_host)
                    .toUtf8());
        }
        // The context read must go through config.json and the metadata written into the temporary
        // folder, since the environment holds only HOME and the two variables.
        const DockerEndpoint endpoint = resolve_docker_endpoint(env);
        QCOMPARE(endpoint.host, host);
        QCOMPARE(endpoint.socket_path, socket);
        QCOMPARE(endpoint.origin, origin);
        // An error is expected exactly when no host was resolved, as in the row whose context has
        // no metadata.
        QCOMPARE(endpoint.error.isEmpty(), !host.isEmpty());
    }

    // With DOCKER_HOST on the fake Engine's socket, status must come from the API and match the
    // command-line rows.
    void status_comes_from_the_engine_api() {
        const auto engine = recorded_engine();
        QVERIFY(engine->listening());
        _env->set("DOCKER_HOST", QStringLiteral("unix://") + _fake->path(QStringLiteral("engine.sock")));
        LinuxDockerCompose backend(make_config());
        // The only docker call expected: compose resolving the project, whose name filters the
        // container list.
        const QString config_call = QStringLiteral("compose -f docker-compose.yml config --format json");

        StatusRows rows = read_rows(backend);
        QVERIFY2(rows == command_line_rows(), qPrintable(describe_rows(rows)));
        // Compose only names the project; neither "ps" nor "inspect" runs.
        QCOMPARE(docker_calls(), QStringList{config_call});
        // Three requests on the first poll: the list plus one inspect for each of the two
        // containers without a version label.
        QCOMPARE(engine->requests.size(), 3);
        QVERIFY(engine->requests.at(0).startsWith("/containers/json?"));
        // The closing quote after "tarnis" shows the filter carries exactly this project name as a
        // complete JSON string.
        QVERIFY(QUrl::fromPercentEncoding(engine->requests.at(0))
                    .contains(QStringLiteral("com.docker.compose.project=tarnis\"")));

        // The next poll is one request on the same connection: the inspect facts are kept.
        rows = read_rows(backend);
        QVERIFY2(rows == command_line_rows(), qPrintable(describe_rows(rows)));
        QCOMPARE(docker_calls(), QStringList{config_call});
        // Four in total means the second poll added only the list request; the single connection
        // shows the client kept it open.
        QCOMPARE(engine->requests.size(), 4);
        QCOMPARE(engine->connections, 1);
        // An empty log shows no poll fell back to the command line.
        QVERIFY(StatusDebugLog::take().isEmpty());

        // A changed .env may rename the project: compose is asked again, once.
        write_bytes(_docker_dir + QStringLiteral("/.env"),
                    "TARNIS_API_TAG=1.4.0\nCOMPOSE_PROJECT_NAME=tarnis\n");
        // Two reads after the change, yet only one more project query in the calls below.
        read_rows(backend);
        read_rows(backend);
        QCOMPARE(docker_calls(), (QStringList{config_call, config_call}));
    }

    // %1 in a reason stands for the fake's folder, filled in by the test; each setup breaks one
    // step of the API read.
    void falls_back_to_the_command_line_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("reason");
        QTest::newRow("tcp endpoint")
            << "tcp"
            << "the Docker endpoint tcp://127.0.0.1:2375 (DOCKER_HOST) is not a local Unix socket";
        QTest::newRow("ssh context")
            << "ssh-context"
            << "the Docker endpoint ssh://me@build-host (context build) is not a local Unix socket";
        QTest::newRow("no socket") << "missing"
                                   << "socket %1/missing.sock does not exist";
        QTest::newRow("a file, not a socket") << "file"
                                              << "%1/plain-file is not a socket";
        QTest::newRow("engine error") << "500"
                                      << "the Engine API answered /containers/json with HTTP status 500";
        QTest::newRow("inspect refused")
            << "inspect-404"
            << "the Engine API answered /containers/" + MONGODB_ID + "/json with HTTP status 404";
        QTest::newRow("list is no JSON array") << "garbage"
                                               << "the Engine API's container list is not a JSON array";
        QTest::newRow("connection dropped") << "drop"
                                            << "the Engine API at %1/engine.sock gave no answer: *";
        QTest::newRow("compose cannot read the project")
            << "config-fails"
            << "compose could not read the project (exit code 15)";
    }
    // Starts from the working fake Engine and breaks one thing per row. For the ssh context
    // DOCKER_HOST is unset, so the endpoint comes from currentContext in DOCKER_CONFIG/config.json
    // and metadata stored under the SHA-256 of "build". The other rows change the socket path,
    // leave an empty regular file in its place, replace one Engine answer, or create the file that
    // makes the compose project query fail.
    void falls_back_to_the_command_line() {
        QFETCH(QString, setup);
        QFETCH(QString, reason);
        const QString folder = _fake->path(QString());
        const auto engine = recorded_engine();
        QVERIFY(engine->listening());
        QString host = QStringLiteral("unix://") + folder + QStringLiteral("/engine.sock");
        if (setup == QLatin1String("tcp")) {
            host = QStringLiteral("tcp://127.0.0.1:2375");
        } else if (setup == QLatin1String("ssh-context")) {
            host.clear();
            const QByteArray digest = QCryptographicHash::hash("build", QCryptographicHash::Sha256).toHex();
            write_bytes(_fake->path(QStringLiteral("docker-config/contexts/meta/") +
                                    QString::fromLatin1(digest) + QStringLiteral("/meta.json")),
                        "{\"Name\":\"build\",\"Endpoints\":{\"docker\":{\"Host\":\"ssh://me@build-host\"}}}");
            write_bytes(_fake->path(QStringLiteral("docker-config/config.json")),
                        R"({"currentContext":"build"})");
        } else if (setup == QLatin1String("missing")) {
            host = QStringLiteral("unix://") + folder + QStringLiteral("/missing.sock");
        } else if (setup == QLatin1String("file")) {
            write_bytes(folder + QStringLiteral("/plain-file"), "");
            host = QStringLiteral("unix://") + folder + QStringLiteral("/plain-file");
        } else if (setup == QLatin1String("500")) {
            engine->answer("/containers/json", {500, R"({"message":"daemon is shutting down"})"});
        } else if (setup == QLatin1String("inspect-404")) {
            engine->answer(engine_container_inspect_path(MONGODB_ID),
                           {404, R"({"message":"No such container"})"});
        } else if (setup == QLatin1String("garbage")) {
            engine->answer("/containers/json", {200, "<html>proxy</html>"});
        } else if (setup == QLatin1String("drop")) {
            engine->answer("/containers/json", {200, QByteArray(), true});
        } else if (setup == QLatin1String("config-fails")) {
            write_bytes(_fake->path(QStringLiteral("config-fails")), "");
        }
        if (host.isEmpty()) {
            _env->unset("DOCKER_HOST");
        } else {
            _env->set("DOCKER_HOST", host);
        }
        LinuxDockerCompose backend(make_config());
        // Two polls, so the checks below can tell per-poll work from work done once.
        for (int poll = 0; poll < 2; ++poll) {
            const StatusRows rows = read_rows(backend);
            QVERIFY2(rows == command_line_rows(), qPrintable(describe_rows(rows)));
        }
        const QStringList calls = docker_calls();
        // One ps and one inspect per poll; the ^ anchor keeps compose lines that mention inspect
        // out of the count.
        QCOMPARE(calls.filter(QStringLiteral(" ps --all --format json")).size(), 2);
        QCOMPARE(calls.filter(QRegularExpression(QStringLiteral("^inspect "))).size(), 2);
        // The project is asked for once, not at every poll.
        QVERIFY(calls.filter(QStringLiteral("config --format json")).size() <= 1);
        // The reason goes to the debug log once, not at every poll.
        const QStringList logged = StatusDebugLog::take();
        QCOMPARE(logged.size(), 1);
        // A trailing "*" stands for libcurl's own words.
        const QString expected = QStringLiteral("status read through the command line: ") +
                                 (reason.contains(QLatin1String("%1")) ? reason.arg(folder) : reason);
        const bool matches = expected.endsWith(QLatin1Char('*'))
                                 ? logged.first().startsWith(expected.chopped(1))
                                 : logged.first() == expected;
        QVERIFY2(matches, qPrintable(logged.first()));
    }

    // The Engine first answers the list with 503, so the first poll falls back and logs once; once
    // the list answers again, the next poll must run no docker call at all and log the return to
    // the API.
    void api_is_used_again_once_the_engine_answers() {
        const auto engine = recorded_engine();
        engine->answer("/containers/json", {503, R"({"message":"starting"})"});
        _env->set("DOCKER_HOST", QStringLiteral("unix://") + _fake->path(QStringLiteral("engine.sock")));
        LinuxDockerCompose backend(make_config());
        QCOMPARE(read_rows(backend), command_line_rows());
        QCOMPARE(StatusDebugLog::take().size(), 1);
        engine->answer("/containers/json", {200, fixture(QStringLiteral("containers.json"))});
        // Clearing the recorded calls makes the emptiness check below cover only the second poll.
        _fake->clear_calls();
        QCOMPARE(read_rows(backend), command_line_rows());
        QVERIFY(docker_calls().isEmpty());
        QCOMPARE(StatusDebugLog::take(),
                 QStringList{QStringLiteral("status read through the Docker Engine API again")});
    }
};

// Runs all slots under an application object without a GUI.
QTEST_GUILESS_MAIN(EngineApiStatusTest)
#include "tst_engine_api_status.moc"
