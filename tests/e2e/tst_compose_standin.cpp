// The release's compose file against a real Docker Engine and Compose v2: the private engine of
// tests/e2e/docker-sandbox with the stand-in images of tests/e2e/build-standin-images. The stack is
// started the way the manager starts it, read back through "ps" and "inspect", its logs are read,
// and it is stopped again. Each run uses its own compose project and its own copy of the release's
// docker/ folder; the host ports come from the environment, as the operator's .env values would.

#include "support/e2e_support.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace tarnis::test;

namespace {


// The stack's services and the container names the manager knows them by.
const QMap<QString, QString> CONTAINER_NAMES = {
    {QStringLiteral("mongo-keyfile-init"), QStringLiteral("tarnis-mongo-keyfile-init")},
    {QStringLiteral("mongodb"), QStringLiteral("tarnis-mongodb")},
    {QStringLiteral("mongo-setup"), QStringLiteral("tarnis-mongo-setup")},
    {QStringLiteral("api"), QStringLiteral("tarnis-api")},
    {QStringLiteral("ingestion"), QStringLiteral("tarnis-ingestion")},
    {QStringLiteral("web"), QStringLiteral("tarnis-web")},
    {QStringLiteral("tarnis-remote-gateway"), QStringLiteral("tarnis-remote-gateway")},
    {QStringLiteral("tarnis-remote-agent"), QStringLiteral("tarnis-remote-agent")},
};
// These services carry a "remote" profile, so compose lists or starts them only when "--profile
// remote" is given; the config test subtracts them from the plain service list and expects exactly
// these to have a "profiles" key.
const QStringList REMOTE_SERVICES = {QStringLiteral("tarnis-remote-gateway"),
                                     QStringLiteral("tarnis-remote-agent")};
// One-shot services run to completion, so they are expected as "exited" with exit code 0 rather
// than running and healthy.
const QStringList ONE_SHOT_SERVICES = {QStringLiteral("mongo-keyfile-init"), QStringLiteral("mongo-setup")};
// What the manager's "up" names with remote access enabled; compose adds the one-shot services.
const QStringList DESIRED_SERVICES = {QStringLiteral("mongodb"),
                                      QStringLiteral("api"),
                                      QStringLiteral("ingestion"),
                                      QStringLiteral("web"),
                                      QStringLiteral("tarnis-remote-gateway"),
                                      QStringLiteral("tarnis-remote-agent")};

// Ceiling for "up" and "down", which start or stop the whole stack: 300 000 ms, five minutes.
constexpr int COMPOSE_TIMEOUT_MS = 300'000;
// How long the status poll waits for the stack to settle: 120 000 ms at one "ps" per second, so
// about 120 reads.
constexpr int HEALTHY_TIMEOUT_MS = 120'000;

// Gives an empty QString when value is not an object, the key is absent or its value is not a
// string, so callers compare without type checks; a record holding "ExitCode": 0 gives "" for
// str(record, "ExitCode").
QString str(const json& value, const char* key) {
    if (!value.is_object() || !value.contains(key) || !value.at(key).is_string()) {
        return {};
    }
    return QString::fromStdString(value.at(key).get<std::string>());
}

// Compose prints "ps" as one JSON array or as one object per line, depending on its version.
std::vector<json> json_records(const QByteArray& text) {
    std::vector<json> records;
    // Parsing without exceptions yields a discarded value for line-per-object text, which is
    // neither array nor object and so falls through to the per-line split below.
    const json whole = json::parse(text.toStdString(), nullptr, false);
    // Array form: items that are not objects are dropped.
    if (whole.is_array()) {
        for (const auto& item : whole) {
            if (item.is_object()) {
                records.push_back(item);
            }
        }
        return records;
    }
    // A single object, as one-object-per-line output with exactly one line parses.
    if (whole.is_object()) {
        return {whole};
    }
    // Each line is parsed alone; blank lines and fragments give discarded values and are skipped,
    // so empty output gives no records and two object lines give two.
    for (const QByteArray& line : text.split('\n')) {
        const json item = json::parse(line.trimmed().toStdString(), nullptr, false);
        if (item.is_object()) {
            records.push_back(item);
        }
    }
    return records;
}

// A root.env as the deployment scripts make it: the example with every empty value generated.
QByteArray root_env_from_example(const QByteArray& example) {
    // Matches only a bare key followed by "=" and nothing else; "KEY=value", comment lines and
    // "KEY = " are kept as they are.
    const QRegularExpression empty_key(QStringLiteral("^([A-Za-z_][A-Za-z0-9_]*)=$"));
    QStringList lines;
    for (const QByteArray& raw : example.split('\n')) {
        QString line = QString::fromUtf8(raw);
        if (empty_key.match(line).hasMatch()) {
            // Appends a random 64-bit number in hex, up to 16 digits, drawn separately for each
            // empty key.
            line += QString::number(QRandomGenerator::global()->generate64(), 16);
        }
        lines << line;
    }
    // A trailing newline in the example splits into a last empty element, so joining with "\n"
    // keeps it.
    return lines.join(QLatin1Char('\n')).toUtf8();
}

} // namespace

// Slots run in declaration order and build on each other: initTestCase prepares the environment
// and the deploy folder, stack_starts_as_the_manager_starts_it brings the stack up, the next three
// read it, and stack_goes_down_and_keeps_its_volumes stops it; cleanupTestCase then removes
// whatever "up" created, volumes included.
class ComposeStandinTest : public QObject {
    Q_OBJECT

private:
    // Environment for every docker command: this process's, overlaid with the sandbox's variables,
    // minus the compose selection variables, plus the port and folder variables.
    QProcessEnvironment _env;
    // Holds the deploy folder copy, state and media; removed with the test object.
    QTemporaryDir _root;
    // Working directory of every command once set; empty until initTestCase copies the release
    // folder.
    QString _docker_dir;
    // Passed with "-p" to every compose call, so this run's containers, volumes and labels carry
    // it.
    QString _project;
    // Image repository without tag mapped to the version the table expects for it.
    QMap<QString, QString> _version_of_repository;
    quint16 _web_port = 0;
    quint16 _mongo_port = 0;
    // Set before "up" runs, so cleanup also removes a stack that "up" left half started.
    bool _stack_created = false;

    Run run(const QString& program, const QStringList& args, int timeout_ms = 60'000) const {
        // Before the deploy copy exists, commands run in SOURCE_DIR; the default timeout is 60 s.
        return run_program(program, args, _docker_dir.isEmpty() ? SOURCE_DIR : _docker_dir, timeout_ms, _env);
    }

    Run docker(const QStringList& args, int timeout_ms = 60'000) const {
        return run(QStringLiteral("docker"), args, timeout_ms);
    }

    // The project's compose command as the manager builds it, plus this run's project name.
    Run compose(const QStringList& args, int timeout_ms = 60'000) const {
        // The relative "-f docker-compose.yml" resolves against the working directory, which is
        // the deploy copy.
        return docker(QStringList{QStringLiteral("compose"), QStringLiteral("-p"), _project,
                                  QStringLiteral("-f"), QStringLiteral("docker-compose.yml")} +
                          args,
                      timeout_ms);
    }

    std::vector<json> ps_records() const {
        // With the remote profile both profiled services are listed, and "--all" keeps exited
        // one-shot containers.
        const Run ps = compose({QStringLiteral("--profile"), QStringLiteral("remote"), QStringLiteral("ps"),
                                QStringLiteral("--all"), QStringLiteral("--format"), QStringLiteral("json")});
        // A failed "ps" gives no records, which the poll below counts as not settled.
        return ps.ok() ? json_records(ps.out) : std::vector<json>{};
    }

    static QMap<QString, json> by_name(const std::vector<json>& records) {
        QMap<QString, json> result;
        for (const auto& record : records) {
            // Keyed by container name; a record without "Name" lands under "", and a later
            // duplicate replaces an earlier one.
            result.insert(str(record, "Name"), record);
        }
        return result;
    }

    // Reads the sandbox's environment from this process or, when it is not there, from the sandbox.
    bool load_sandbox_env(QString* why) {
        // The sandbox's variables override same-named ones of this process; an empty map means no
        // sandbox, with the reason left in why.
        _env = QProcessEnvironment::systemEnvironment();
        const QMap<QString, QString> variables = sandbox_environment(why);
        for (auto it = variables.begin(); it != variables.end(); ++it) {
            _env.insert(it.key(), it.value());
        }
        return !variables.isEmpty();
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (!load_sandbox_env(&why)) {
            // Skipping here skips the whole test case rather than failing it when no sandbox runs.
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        // Settings of the developer's shell must not choose another project, file or profile.
        for (const char* name :
             {"COMPOSE_PROJECT_NAME", "COMPOSE_FILE", "COMPOSE_PROFILES", "DOCKER_CONTEXT"}) {
            // Removed after loading the sandbox, so neither the shell nor the sandbox can select
            // another project, file, profile or context.
            _env.remove(QString::fromLatin1(name));
        }

        // Both checks fail early when the engine or the Compose plugin cannot be reached through
        // this environment; the versions are logged for the run's record.
        const Run info = docker(
            {QStringLiteral("info"), QStringLiteral("--format"), QStringLiteral("{{.ServerVersion}}")});
        QVERIFY2(info.ok(), qPrintable(info.describe()));
        const Run version =
            docker({QStringLiteral("compose"), QStringLiteral("version"), QStringLiteral("--short")});
        QVERIFY2(version.ok(), qPrintable(version.describe()));
        qInfo("Docker Engine %s, Compose %s", info.out.trimmed().constData(),
              version.out.trimmed().constData());

        // Every repository in the table must exist locally as ":latest"; the map filled here later
        // supplies the expected versions.
        const QMap<QString, Standin> standins = read_standin_table();
        QVERIFY2(!standins.isEmpty(), qPrintable(STANDIN_TABLE));
        for (const Standin& standin : standins) {
            _version_of_repository.insert(standin.repository, standin.version);
            const Run image = docker({QStringLiteral("image"), QStringLiteral("inspect"),
                                      standin.repository + QStringLiteral(":latest")});
            QVERIFY2(image.ok(),
                     qPrintable(QStringLiteral(
                                    "stand-in image %1 is missing: run tests/e2e/build-standin-images\n%2")
                                    .arg(standin.repository, image.describe())));
        }

        // A deploy folder laid out as on a host: <root>/Tarnis-Deploy/docker beside state/ and media/.
        QVERIFY(_root.isValid());
        // The layout puts state/ and media/ in the root beside Tarnis-Deploy/, matching the folder
        // variables set below.
        _docker_dir = _root.path() + QStringLiteral("/Tarnis-Deploy/docker");
        QVERIFY(copy_tree(RELEASE_DOCKER_DIR, _docker_dir));
        // root.env is written into the copy only, so the release folder itself is never changed.
        tarnis::test::write_bytes(_docker_dir + QStringLiteral("/root.env"),
                                  root_env_from_example(tarnis::test::read_bytes(
                                      _docker_dir + QStringLiteral("/root.env.example"))));
        QVERIFY(QDir().mkpath(_root.path() + QStringLiteral("/state")));
        QVERIFY(QDir().mkpath(_root.path() + QStringLiteral("/media")));

        // Process id plus a random number below 2^30 in base 36; pid 4242 and 1000 give
        // "tarnis-e2e-4242-rs".
        _project = QStringLiteral("tarnis-e2e-%1-%2")
                       .arg(QCoreApplication::applicationPid())
                       .arg(QRandomGenerator::global()->bounded(1 << 30), 0, 36);
        _web_port = free_port();
        _mongo_port = free_port();
        // A zero port fails the test here, before anything binds it.
        QVERIFY(_web_port != 0 && _mongo_port != 0);
        _env.insert(QStringLiteral("TARNIS_WEB_PORT_PUBLIC"), QString::number(_web_port));
        _env.insert(QStringLiteral("TARNIS_MONGO_PORT_PUBLIC"), QString::number(_mongo_port));
        _env.insert(QStringLiteral("TARNIS_REMOTE_GATEWAY_PORT_PUBLIC"), QString::number(free_port()));
        // State and media folders reach the compose file only through these variables.
        _env.insert(QStringLiteral("HOLLOWMARK_STATE_DIR"), _root.path() + QStringLiteral("/state"));
        _env.insert(QStringLiteral("HOLLOWMARK_MEDIA_DIR"), _root.path() + QStringLiteral("/media"));
    }

    void cleanupTestCase() {
        if (_stack_created) {
            // "--volumes" removes the named volumes too, unlike the last test's "down"; its result
            // is not checked.
            compose({QStringLiteral("--profile"), QStringLiteral("remote"), QStringLiteral("down"),
                     QStringLiteral("--volumes"), QStringLiteral("--remove-orphans")},
                    COMPOSE_TIMEOUT_MS);
        }
    }

    void compose_file_defines_every_service_with_its_container_and_a_local_image() {
        // Without the profile only core services are printed, one per line; blank lines are
        // skipped.
        const Run core = compose({QStringLiteral("config"), QStringLiteral("--services")});
        QVERIFY2(core.ok(), qPrintable(core.describe()));
        QSet<QString> core_services;
        for (const QByteArray& line : core.out.split('\n')) {
            if (!line.trimmed().isEmpty()) {
                core_services.insert(QString::fromUtf8(line.trimmed()));
            }
        }
        QSet<QString> expected_core(CONTAINER_NAMES.keyBegin(), CONTAINER_NAMES.keyEnd());
        for (const QString& remote : REMOTE_SERVICES) {
            expected_core.remove(remote);
        }
        // Expected core set: the eight mapped services minus the two remote ones, six in all.
        QCOMPARE(core_services, expected_core);

        const Run config =
            compose({QStringLiteral("--profile"), QStringLiteral("remote"), QStringLiteral("config"),
                     QStringLiteral("--format"), QStringLiteral("json")});
        QVERIFY2(config.ok(), qPrintable(config.describe()));
        const json project = json::parse(config.out.toStdString(), nullptr, false);
        QVERIFY2(project.contains("services") && project.at("services").is_object(), config.out.constData());
        // The count must equal the map's eight entries, so an extra service fails too.
        QCOMPARE(static_cast<qsizetype>(project.at("services").size()), CONTAINER_NAMES.size());
        for (auto it = CONTAINER_NAMES.cbegin(); it != CONTAINER_NAMES.cend(); ++it) {
            const std::string service = it.key().toStdString();
            QVERIFY2(project.at("services").contains(service), qPrintable(it.key()));
            const json& definition = project.at("services").at(service);
            QCOMPARE(str(definition, "container_name"), it.value());
            // Every image is present in the engine, so that "up" never pulls.
            const QString image = str(definition, "image");
            // Each service's image must already be in the engine; a missing one fails here instead
            // of being pulled.
            const Run inspect = docker({QStringLiteral("image"), QStringLiteral("inspect"), image});
            QVERIFY2(inspect.ok(), qPrintable(inspect.describe()));
            const bool remote = REMOTE_SERVICES.contains(it.key());
            // A "profiles" key must be present exactly on the remote services.
            QCOMPARE(definition.contains("profiles"), remote);
        }
    }

    void stack_starts_as_the_manager_starts_it() {
        // Stack containers have fixed names, so only one such project can exist in the engine.
        const Run others =
            docker({QStringLiteral("ps"), QStringLiteral("--all"), QStringLiteral("--filter"),
                    QStringLiteral("name=^/tarnis-"), QStringLiteral("--format"),
                    QStringLiteral("{{.Names}} (project {{.Label \"com.docker.compose.project\"}})")});
        QVERIFY2(others.ok(), qPrintable(others.describe()));
        QVERIFY2(others.out.trimmed().isEmpty(),
                 qPrintable(QStringLiteral("stack containers of another project exist in the sandbox:\n") +
                            QString::fromUtf8(others.out)));

        QElapsedTimer timer;
        timer.start();
        // Set before "up", so cleanup runs even when the next step fails.
        _stack_created = true;
        // The services are named as the manager names them; compose adds their dependencies, the
        // one-shot services among them.
        const Run up = compose(
            QStringList{QStringLiteral("up"), QStringLiteral("-d"), QStringLiteral("--remove-orphans")} +
                DESIRED_SERVICES,
            COMPOSE_TIMEOUT_MS);
        QVERIFY2(up.ok(), qPrintable(up.describe()));
        qInfo("compose up took %lld ms", static_cast<long long>(timer.elapsed()));
    }

    void every_container_runs_its_stand_in_version() {
        // "up" returns once every container is started; those that nothing waits for may still be
        // in their health check's start period.
        QMap<QString, json> containers;
        QElapsedTimer timer;
        timer.start();
        // Settled needs all eight names present, every one-shot exited and every other one
        // healthy; on timeout the loop also ends and the checks below name the container that is
        // not ready.
        for (;;) {
            containers = by_name(ps_records());
            bool settled = containers.size() == CONTAINER_NAMES.size();
            for (const json& record : containers) {
                const bool one_shot = ONE_SHOT_SERVICES.contains(str(record, "Service"));
                settled = settled && (one_shot ? str(record, "State") == QStringLiteral("exited")
                                               : str(record, "Health") == QStringLiteral("healthy"));
            }
            if (settled || timer.elapsed() > HEALTHY_TIMEOUT_MS) {
                break;
            }
            QThread::msleep(1000);
        }

        QStringList ids;
        // Iterates in the map's key order, so the ids follow that order.
        for (auto it = CONTAINER_NAMES.cbegin(); it != CONTAINER_NAMES.cend(); ++it) {
            QVERIFY2(containers.contains(it.value()),
                     qPrintable(QStringLiteral("no container %1 among: %2")
                                    .arg(it.value(), QStringList(containers.keys()).join(QLatin1Char(' ')))));
            const json& record = containers.value(it.value());
            QCOMPARE(str(record, "Service"), it.key());
            QCOMPARE(str(record, "Project"), _project);
            if (ONE_SHOT_SERVICES.contains(it.key())) {
                QCOMPARE(str(record, "State"), QStringLiteral("exited"));
                // A missing ExitCode defaults to -1 and fails the check.
                QVERIFY2(record.value("ExitCode", -1) == 0,
                         qPrintable(QString::fromStdString(record.dump())));
            } else {
                QCOMPARE(str(record, "State"), QStringLiteral("running"));
                QVERIFY2(str(record, "Health") == QStringLiteral("healthy"),
                         qPrintable(QString::fromStdString(record.dump())));
            }
            ids << str(record, "ID");
        }

        // One inspect call for all ids returns a JSON array; its length must match the ids.
        const Run inspect = docker(QStringList{QStringLiteral("inspect")} + ids);
        QVERIFY2(inspect.ok(), qPrintable(inspect.describe()));
        const std::vector<json> details = json_records(inspect.out);
        QCOMPARE(static_cast<qsizetype>(details.size()), ids.size());
        for (const json& detail : details) {
            // Inspect names begin with "/", which mid(1) drops.
            const QString name = str(detail, "Name").mid(1);
            const json config = detail.value("Config", json::object());
            const QString reference = str(config, "Image");
            // The repository is the reference before its last colon: "repo:latest" gives "repo";
            // without a colon left(-1) returns the whole reference.
            const QString repository = reference.left(reference.lastIndexOf(QLatin1Char(':')));
            QVERIFY2(_version_of_repository.contains(repository),
                     qPrintable(name + QStringLiteral(": ") + reference));
            const QString expected = _version_of_repository.value(repository);

            // The version the status table shows: the image's version label, else MONGO_VERSION.
            QString version = str(config.value("Labels", json::object()), "org.opencontainers.image.version");
            // Without a version label the MONGO_VERSION environment entry is used, allowed only
            // for the two mongo containers.
            if (version.isEmpty()) {
                for (const auto& entry : config.value("Env", json::array())) {
                    const QString text = QString::fromStdString(entry.get<std::string>());
                    if (text.startsWith(QStringLiteral("MONGO_VERSION="))) {
                        // mid(14) skips the 14 characters of "MONGO_VERSION="; with several
                        // entries the last one wins.
                        version = text.mid(14);
                    }
                }
                QVERIFY2(name == QStringLiteral("tarnis-mongodb") ||
                             name == QStringLiteral("tarnis-mongo-setup"),
                         qPrintable(name + QStringLiteral(" has no version label")));
            }
            QCOMPARE(version, expected);
        }
    }

    void database_and_web_are_published_on_their_ports() {
        // The database only on the loopback address, as the manager's local access check expects.
        const Run ports =
            docker({QStringLiteral("inspect"), QStringLiteral("--format"),
                    QStringLiteral("{{json .NetworkSettings.Ports}}"), QStringLiteral("tarnis-mongodb")});
        QVERIFY2(ports.ok(), qPrintable(ports.describe()));
        const json bindings = json::parse(ports.out.trimmed().toStdString(), nullptr, false);
        QVERIFY2(bindings.contains("27017/tcp") && bindings.at("27017/tcp").is_array(),
                 ports.out.constData());
        QCOMPARE(static_cast<int>(bindings.at("27017/tcp").size()), 1);
        QCOMPARE(str(bindings.at("27017/tcp").at(0), "HostIp"), QStringLiteral("127.0.0.1"));
        QCOMPARE(str(bindings.at("27017/tcp").at(0), "HostPort"), QString::number(_mongo_port));

        QNetworkAccessManager network;
        // Without NoProxy a proxy from the environment could take the loopback request.
        network.setProxy(QNetworkProxy::NoProxy);
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(_web_port)));
        // The transfer timeout of 10 s ends below the spy's 15 s wait, so a stalled transfer
        // returns an error reply instead of a spy timeout.
        request.setTransferTimeout(10'000);
        // The reply is deleted when the test function returns.
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(15'000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        const QByteArray page = reply->readAll();
        // The page must name the web service and hold the version the table lists for its image.
        QVERIFY2(
            page.contains("tarnis-web") &&
                page.contains(
                    _version_of_repository.value(QStringLiteral("ghcr.io/hollowmark/tarnis-web")).toUtf8()),
            page.constData());
    }

    void logs_show_what_each_service_wrote() {
        // "--tail 1000" applies per container; the remote profile adds both remote services' logs.
        const Run all =
            compose({QStringLiteral("--profile"), QStringLiteral("remote"), QStringLiteral("logs"),
                     QStringLiteral("--no-color"), QStringLiteral("--tail"), QStringLiteral("1000")});
        QVERIFY2(all.ok(), qPrintable(all.describe()));
        // These lines carry fixed versions and are checked independently of the table read in
        // initTestCase.
        for (const char* expected :
             {"MongoDB key file created.", "\"msg\":\"Waiting for connections\"",
              "init-rs: replica set rs0 initiated", "init-rs: done", "tarnis-api 1.4.0: ready",
              "tarnis-ingestion 1.3.2: ready", "tarnis-web 1.4.1: reached http://api:8080",
              "tarnis-remote-gateway 0.9.0: ready",
              "tarnis-remote-agent 0.9.1: reached http://tarnis-remote-gateway:8081"}) {
            QVERIFY2(all.out.contains(expected),
                     qPrintable(QStringLiteral("missing \"%1\" in:\n%2")
                                    .arg(QString::fromUtf8(expected), QString::fromUtf8(all.out))));
        }

        // One service's logs, as the log view asks for them, hold only that service's lines.
        const Run api = compose({QStringLiteral("logs"), QStringLiteral("--no-color"),
                                 QStringLiteral("--tail"), QStringLiteral("100"), QStringLiteral("api")});
        QVERIFY2(api.ok(), qPrintable(api.describe()));
        QVERIFY2(api.out.contains("tarnis-api 1.4.0: starting"), api.out.constData());
        QVERIFY2(!api.out.contains("init-rs:") && !api.out.contains("tarnis-web"), api.out.constData());
    }

    void stack_goes_down_and_keeps_its_volumes() {
        // No "--volumes" here, so the named volumes must remain after the containers are gone.
        const Run down = compose({QStringLiteral("--profile"), QStringLiteral("remote"),
                                  QStringLiteral("down"), QStringLiteral("--remove-orphans")},
                                 COMPOSE_TIMEOUT_MS);
        QVERIFY2(down.ok(), qPrintable(down.describe()));

        const Run ps = compose({QStringLiteral("--profile"), QStringLiteral("remote"), QStringLiteral("ps"),
                                QStringLiteral("--all"), QStringLiteral("--format"), QStringLiteral("json")});
        QVERIFY2(ps.ok(), qPrintable(ps.describe()));
        QVERIFY2(json_records(ps.out).empty(), ps.out.constData());
        // Beyond compose's own listing, no container of any kind may still carry this project's
        // label.
        const Run left = docker({QStringLiteral("ps"), QStringLiteral("--all"), QStringLiteral("--quiet"),
                                 QStringLiteral("--filter"),
                                 QStringLiteral("label=com.docker.compose.project=%1").arg(_project)});
        QVERIFY2(left.ok() && left.out.trimmed().isEmpty(), qPrintable(left.describe()));

        // The database and its key file survive a stop; only an explicit removal deletes them.
        const Run volumes = docker({QStringLiteral("volume"), QStringLiteral("ls"), QStringLiteral("--quiet"),
                                    QStringLiteral("--filter"),
                                    QStringLiteral("label=com.docker.compose.project=%1").arg(_project)});
        QVERIFY2(volumes.ok(), qPrintable(volumes.describe()));
        const QString names = QString::fromUtf8(volumes.out);
        // Compose names volumes with the project and an underscore, e.g. "<project>_mongo_data".
        QVERIFY2(names.contains(_project + QStringLiteral("_mongo_data")) &&
                     names.contains(_project + QStringLiteral("_mongo_keyfile")),
                 qPrintable(names));
    }
};

// A core application without GUI suffices for the network manager and the signal spy's event loop.
QTEST_GUILESS_MAIN(ComposeStandinTest)
#include "tst_compose_standin.moc"
