// LinuxDockerCompose against a real Docker Engine and Compose v2: the private engine of
// tests/e2e/docker-sandbox with the stand-in images of tests/e2e/build-standin-images. The backend
// runs the release's compose file from a deploy folder laid out as on a host, with a test twin of
// the secrets script, and reaches the engine only through the sandbox's DOCKER_HOST and
// DOCKER_CONFIG. One stack is started once and then reused by the functions in their order: status,
// logs, single services, remote access, the remote policy, stop and down; cancelling then starts a
// fresh stack of its own.

#include "backends/linux_docker_compose.h"
#include "config/status_parsing.h"
#include "support/e2e_support.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <mutex>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// A fixed project name, so that a run that died half-way is cleared by the next one.
const QString PROJECT = QStringLiteral("tarnis-e2e-linux-backend");
// Never contacted: the stand-ins only reach addresses without a dot in the host name.
const QString REMOTE_URL = QStringLiteral("https://remote.tarnis.test");

const QStringList ONE_SHOT_SERVICES = {QStringLiteral("mongo-keyfile-init"), QStringLiteral("mongo-setup")};
// Compose service and container of everything "up" starts with remote access off.
const QMap<QString, QString> CORE_CONTAINERS = {
    {QStringLiteral("mongo-keyfile-init"), QStringLiteral("tarnis-mongo-keyfile-init")},
    {QStringLiteral("mongodb"), QStringLiteral("tarnis-mongodb")},
    {QStringLiteral("mongo-setup"), QStringLiteral("tarnis-mongo-setup")},
    {QStringLiteral("api"), QStringLiteral("tarnis-api")},
    {QStringLiteral("ingestion"), QStringLiteral("tarnis-ingestion")},
    {QStringLiteral("web"), QStringLiteral("tarnis-web")},
};
const QMap<QString, QString> REMOTE_CONTAINERS = {
    {QStringLiteral("tarnis-remote-gateway"), QStringLiteral("tarnis-remote-gateway")},
    {QStringLiteral("tarnis-remote-agent"), QStringLiteral("tarnis-remote-agent")},
};

constexpr int SETTLE_TIMEOUT_MS = 120'000;
constexpr int POLL_INTERVAL_MS = 1000;


// The lines an operation streams; the callback runs on the operation's thread.
class Lines {
public:
    OutputCallback callback() {
        return [this](const QString& line) {
            std::lock_guard guard(_lock);
            _lines << line;
        };
    }
    QStringList all() const {
        std::lock_guard guard(_lock);
        return _lines;
    }
    bool any_contains(const QString& text) const {
        std::lock_guard guard(_lock);
        for (const QString& line : _lines) {
            if (line.contains(text)) {
                return true;
            }
        }
        return false;
    }
    QString text() const { return all().join(QLatin1Char('\n')); }

private:
    mutable std::mutex _lock;
    QStringList _lines;
};

// The lines of a log read. Compose 2.26 writes an erase-line sequence in front of every log line,
// also into a pipe; the manager's text cleaning takes it out whole, so none of "[2K" stays.
QStringList log_lines(const QString& text) {
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QMap<QString, StatusRow> rows_by_name(const StatusRows& rows) {
    QMap<QString, StatusRow> result;
    for (const StatusRow& row : rows) {
        result.insert(row.name, row);
    }
    return result;
}

QString describe(const StatusRows& rows) {
    QStringList lines;
    for (const StatusRow& row : rows) {
        lines << QStringLiteral("%1 | %2 | %3 | %4 | %5")
                     .arg(row.name, row.service, row.version, row.state, row.status);
    }
    return lines.join(QLatin1Char('\n'));
}

// Whether the row is in its final state after a start: one-shot services exited with code 0,
// the others running with a passed health check.
bool settled(const StatusRow& row) {
    if (ONE_SHOT_SERVICES.contains(row.service)) {
        return row.state == QLatin1String("exited") && row.status.startsWith(QLatin1String("Exited (0)"));
    }
    return row.state == QLatin1String("running") && row.status.contains(QLatin1String("(healthy)"));
}

// The processes whose working directory is `folder`: the docker command line and its compose
// plugin while the backend runs compose there.
QStringList processes_in(const QString& folder) {
    const QString wanted = QDir(folder).canonicalPath();
    QStringList found;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        if (!numeric) {
            continue;
        }
        char target[4096];
        const QByteArray link = QStringLiteral("/proc/%1/cwd").arg(entry).toLocal8Bit();
        const ssize_t size = ::readlink(link.constData(), target, sizeof target - 1);
        if (size > 0 && QString::fromLocal8Bit(target, size) == wanted) {
            found << entry + QLatin1Char(' ') +
                         QString::fromUtf8(
                             read_bytes(QStringLiteral("/proc/%1/cmdline").arg(entry)).replace('\0', ' '));
        }
    }
    return found;
}

} // namespace

class LinuxBackendTest : public QObject {
    Q_OBJECT

private:
    ScopedEnv _env;
    QTemporaryDir _root;
    DeployFolder _deploy;
    QString& _deploy_dir = _deploy.deploy_dir;
    QString& _docker_dir = _deploy.docker_dir;
    QString& _scripts_dir = _deploy.scripts_dir;
    QMap<QString, Standin> _standins;
    quint16 _gateway_port = 0;
    bool _touched_engine = false;
    QDateTime _before_up;
    QDateTime _after_up;

    AppConfig base_config() const {
        AppConfig config = AppConfig::defaults();
        config.compose_project_dir = _docker_dir;
        config.compose_file = QStringLiteral("docker-compose.yml");
        config.scripts_dir = _scripts_dir;
        config.deploy_dir = _deploy_dir;
        config.hollowmark_root = _root.path();
        config.remote_gateway_public_port = _gateway_port;
        // One pinned component shows that the tags in .env reach compose.
        config.stack_image_tags[QStringLiteral("api")] = _standins.value(QStringLiteral("api")).version;
        return config;
    }

    AppConfig remote_config() const {
        AppConfig config = base_config();
        config.remote_gateway_enabled = true;
        config.remote_mobile_access_enabled = true;
        config.remote_browser_access_enabled = true;
        config.remote_gateway_public_url = REMOTE_URL;
        return config;
    }

    QString expected_version(const QString& service) const {
        // The database set-up runs in the database image.
        return _standins.value(service == QLatin1String("mongo-setup") ? QStringLiteral("mongodb") : service)
            .version;
    }

    // What a service stand-in logs: "tarnis-api 1.4.0: ready".
    QString said(const QString& service, const QString& message) const {
        return QStringLiteral("tarnis-%1 %2: %3").arg(service, expected_version(service), message);
    }

    // The backend's status rows; empty when ps failed (the failure is in `error`).
    static StatusRows status_rows(LinuxDockerCompose& backend, QString* error = nullptr) {
        const CommandResult ps = backend.ps();
        if (!ps.ok) {
            if (error) {
                *error = describe(ps);
            }
            return {};
        }
        return parse_status_rows(ps.stdout_text);
    }

    // Polls the status until every container of `containers` is there and settled, at most
    // SETTLE_TIMEOUT_MS; returns the last rows.
    StatusRows wait_until_settled(LinuxDockerCompose& backend, const QMap<QString, QString>& containers) {
        QDeadlineTimer deadline(SETTLE_TIMEOUT_MS);
        StatusRows rows;
        for (;;) {
            rows = status_rows(backend);
            const QMap<QString, StatusRow> named = rows_by_name(rows);
            bool done = true;
            for (const QString& container : containers) {
                done = done && named.contains(container) && settled(named.value(container));
            }
            if (done || deadline.hasExpired()) {
                return rows;
            }
            QTest::qWait(POLL_INTERVAL_MS);
        }
    }

    static QString inspect(const QString& container, const QString& format) {
        const Run run = docker({QStringLiteral("inspect"), QStringLiteral("--format"), format, container});
        return run.ok() ? QString::fromUtf8(run.out).trimmed() : QString();
    }

    // Names of this project's containers, all or only the running ones.
    static QStringList project_containers(bool running_only = false) {
        QStringList args = {QStringLiteral("ps"), QStringLiteral("--all"), QStringLiteral("--filter"),
                            QStringLiteral("label=com.docker.compose.project=") + PROJECT};
        if (running_only) {
            args << QStringLiteral("--filter") << QStringLiteral("status=running");
        }
        args << QStringLiteral("--format") << QStringLiteral("{{.Names}}");
        const Run run = docker(args);
        if (!run.ok()) {
            return {QStringLiteral("docker ps failed: ") + run.describe()};
        }
        QStringList names = QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        names.sort();
        return names;
    }

    void remove_project() const { remove_compose_project(_docker_dir); }

    // Brings the core stack to its settled state when an earlier function left it otherwise, so a
    // failure further up does not cascade; returns what went wrong, empty when the stack is ready.
    QString ready_stack_problem() {
        LinuxDockerCompose backend(base_config());
        auto ready = [&] {
            const QMap<QString, StatusRow> named = rows_by_name(status_rows(backend));
            for (const QString& container : CORE_CONTAINERS) {
                if (!named.contains(container) || !settled(named.value(container))) {
                    return false;
                }
            }
            return true;
        };
        if (ready()) {
            return {};
        }
        qWarning("the stack is not in its settled state; starting it again");
        _before_up = QDateTime::currentDateTimeUtc().addSecs(-2);
        const CommandResult up = backend.up();
        if (!up.ok) {
            return describe(up);
        }
        _after_up = QDateTime::currentDateTimeUtc();
        const StatusRows rows = wait_until_settled(backend, CORE_CONTAINERS);
        return ready() ? QString() : QStringLiteral("the stack did not settle:\n") + describe(rows);
    }

    // Reads the sandbox's environment from this process or, when it is not there, from the sandbox.
private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (enter_sandbox(_env, PROJECT, &why).isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        QVERIFY(_root.isValid());

        const Run info = docker(
            {QStringLiteral("info"), QStringLiteral("--format"), QStringLiteral("{{.ServerVersion}}")});
        QVERIFY2(info.ok(), qPrintable(info.describe()));
        const Run version =
            docker({QStringLiteral("compose"), QStringLiteral("version"), QStringLiteral("--short")});
        QVERIFY2(version.ok(), qPrintable(version.describe()));
        qInfo("Docker Engine %s, Compose %s", info.out.trimmed().constData(),
              version.out.trimmed().constData());

        _standins = read_standin_table();
        for (const QString& service : CORE_CONTAINERS.keys() + REMOTE_CONTAINERS.keys()) {
            QVERIFY2(!expected_version(service).isEmpty(),
                     qPrintable(service + QStringLiteral(" has no stand-in in ") + STANDIN_TABLE));
        }
        const QString missing = missing_standin_image(_standins);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));

        const QString laid_out = lay_out_deploy_folder(_root.path(), _env, &_deploy);
        QVERIFY2(laid_out.isEmpty(), qPrintable(laid_out));
        QVERIFY(!QFile::exists(_docker_dir + QStringLiteral("/root.env")));

        // Host ports are operator settings; the environment takes precedence over .env.
        const quint16 web_port = free_port();
        const quint16 mongo_port = free_port();
        _gateway_port = free_port();
        QVERIFY(web_port != 0 && mongo_port != 0 && _gateway_port != 0);
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(web_port));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(mongo_port));

        // A run that died half-way leaves this project behind; stack containers of any other
        // project would clash with the fixed container names.
        _touched_engine = true;
        remove_project();
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));
    }

    void cleanupTestCase() {
        if (!_touched_engine) {
            return;
        }
        // Through the backend first (with the remote profile, so nothing optional stays), then
        // whatever is left, volumes included.
        LinuxDockerCompose backend(remote_config());
        const CommandResult down = backend.down();
        if (!down.ok) {
            qWarning("down failed: %s", qPrintable(describe(down)));
        }
        remove_project();
        const QStringList left = project_containers();
        if (!left.isEmpty()) {
            qWarning("containers left behind: %s", qPrintable(left.join(QLatin1Char(' '))));
        }
    }

    void up_starts_every_service_with_its_stand_in_version() {
        LinuxDockerCompose backend(base_config());
        Lines lines;
        // Compose reads --since in whole seconds; the margin keeps the first line of the start inside.
        _before_up = QDateTime::currentDateTimeUtc().addSecs(-2);
        QElapsedTimer timer;
        timer.start();
        const CommandResult up = backend.up(lines.callback());
        QVERIFY2(up.ok, qPrintable(describe(up)));
        _after_up = QDateTime::currentDateTimeUtc();
        qInfo("up took %lld ms", static_cast<long long>(timer.elapsed()));
        QCOMPARE(up.returncode, 0);
        // Compose's progress reaches the live log while it runs.
        QVERIFY2(lines.any_contains(QStringLiteral("tarnis-web")), qPrintable(lines.text()));

        // The secrets script ran before the start and made root.env; the pinned tag is in .env.
        QCOMPARE(read_bytes(_deploy_dir + QStringLiteral("/secrets-runs")), QByteArray("run\n"));
        const QByteArray root_env = read_bytes(_docker_dir + QStringLiteral("/root.env"));
        QVERIFY2(QRegularExpression(QStringLiteral("(?m)^MONGO_APP_PASS=[0-9a-f]{32}$"))
                     .match(QString::fromUtf8(root_env))
                     .hasMatch(),
                 root_env.constData());
        const QByteArray env = read_bytes(_docker_dir + QStringLiteral("/.env"));
        const QString api_version = _standins.value(QStringLiteral("api")).version;
        QVERIFY2(env.contains(QByteArray("\nTARNIS_API_IMAGE_TAG=" + api_version.toUtf8() + '\n')),
                 env.constData());
        QVERIFY2(env.contains("\nTARNIS_WEB_IMAGE_TAG=latest\n"), env.constData());
        QCOMPARE(inspect(QStringLiteral("tarnis-api"), QStringLiteral("{{.Config.Image}}")),
                 _standins.value(QStringLiteral("api")).repository + QLatin1Char(':') + api_version);
        QCOMPARE(inspect(QStringLiteral("tarnis-web"), QStringLiteral("{{.Config.Image}}")),
                 _standins.value(QStringLiteral("web")).repository + QStringLiteral(":latest"));

        // Every expected container is in the status rows, with its stand-in's version.
        const StatusRows rows = wait_until_settled(backend, CORE_CONTAINERS);
        const QMap<QString, StatusRow> named = rows_by_name(rows);
        QCOMPARE(named.size(), CORE_CONTAINERS.size());
        for (auto it = CORE_CONTAINERS.cbegin(); it != CORE_CONTAINERS.cend(); ++it) {
            QVERIFY2(named.contains(it.value()),
                     qPrintable(it.value() + QStringLiteral(" missing in:\n") + describe(rows)));
            const StatusRow& row = named.value(it.value());
            QCOMPARE(row.service, it.key());
            QCOMPARE(row.version, expected_version(it.key()));
            QVERIFY2(settled(row), qPrintable(describe(rows)));
        }
    }

    void logs_read_the_last_lines_or_since_a_time() {
        const QString problem = ready_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        LinuxDockerCompose backend(base_config());

        const CommandResult all = backend.logs();
        QVERIFY2(all.ok, qPrintable(describe(all)));
        for (const QString& expected :
             {QStringLiteral("MongoDB key file created."),
              QStringLiteral("\"msg\":\"Waiting for connections\""), QStringLiteral("init-rs: done"),
              said(QStringLiteral("api"), QStringLiteral("ready")),
              said(QStringLiteral("ingestion"), QStringLiteral("ready")),
              said(QStringLiteral("web"), QStringLiteral("ready"))}) {
            QVERIFY2(all.stdout_text.contains(expected),
                     qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(expected, all.stdout_text)));
        }
        QVERIFY(!all.stdout_text.contains(QStringLiteral("tarnis-remote")));
        QVERIFY(!all.stdout_text.contains(QChar(0x1b)));

        // One service's lines only, each prefixed with its container.
        const CommandResult api = backend.logs({QStringLiteral("api")});
        QVERIFY2(api.ok, qPrintable(describe(api)));
        const QStringList api_lines = log_lines(api.stdout_text);
        QVERIFY2(api_lines.size() >= 3, qPrintable(api.stdout_text));
        for (const QString& line : api_lines) {
            QVERIFY2(line.startsWith(QStringLiteral("tarnis-api")), qPrintable(api.stdout_text));
        }
        QVERIFY(api.stdout_text.contains(said(QStringLiteral("api"), QStringLiteral("starting"))));

        // log_tail_lines limits each container to its last lines.
        AppConfig short_tail = base_config();
        short_tail.log_tail_lines = 2;
        LinuxDockerCompose tail_backend(short_tail);
        const CommandResult tail = tail_backend.logs({QStringLiteral("api"), QStringLiteral("web")});
        QVERIFY2(tail.ok, qPrintable(describe(tail)));
        const QStringList tail_lines = log_lines(tail.stdout_text);
        QCOMPARE(tail_lines.filter(QRegularExpression(QStringLiteral("^tarnis-api "))).size(), 2);
        QCOMPARE(tail_lines.filter(QRegularExpression(QStringLiteral("^tarnis-web "))).size(), 2);
        QCOMPARE(tail_lines.size(), 4);
        QVERIFY2(!tail.stdout_text.contains(said(QStringLiteral("api"), QStringLiteral("starting"))),
                 qPrintable(tail.stdout_text));

        // Since a time before the start: the whole start is there, past any tail.
        const QString before = _before_up.toString(Qt::ISODate);
        const CommandResult since_start = tail_backend.logs({}, before);
        QVERIFY2(since_start.ok, qPrintable(describe(since_start)));
        for (const QString& expected : {QStringLiteral("MongoDB key file created."),
                                        said(QStringLiteral("api"), QStringLiteral("starting")),
                                        said(QStringLiteral("api"), QStringLiteral("ready")),
                                        said(QStringLiteral("web"), QStringLiteral("starting"))}) {
            QVERIFY2(since_start.stdout_text.contains(expected),
                     qPrintable(QStringLiteral("missing \"%1\" since %2 in:\n%3")
                                    .arg(expected, before, since_start.stdout_text)));
        }

        // Since the end of the start: nothing of the start itself.
        const QString after = _after_up.toString(Qt::ISODate);
        const CommandResult since_end = backend.logs({QStringLiteral("api")}, after);
        QVERIFY2(since_end.ok, qPrintable(describe(since_end)));
        QVERIFY2(!since_end.stdout_text.contains(QStringLiteral(": starting")) &&
                     !since_end.stdout_text.contains(QStringLiteral(": ready")),
                 qPrintable(QStringLiteral("since %1:\n%2").arg(after, since_end.stdout_text)));
    }

    void stop_start_and_restart_one_service() {
        const QString problem = ready_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        LinuxDockerCompose backend(base_config());
        const QString web = QStringLiteral("tarnis-web");
        const QString id = inspect(web, QStringLiteral("{{.Id}}"));
        QVERIFY(!id.isEmpty());

        Lines stop_lines;
        const CommandResult stop =
            backend.service_action(QStringLiteral("stop"), QStringLiteral("web"), stop_lines.callback());
        QVERIFY2(stop.ok, qPrintable(describe(stop)));
        QVERIFY2(stop_lines.any_contains(web), qPrintable(stop_lines.text()));
        QMap<QString, StatusRow> named = rows_by_name(status_rows(backend));
        QCOMPARE(named.value(web).state, QStringLiteral("exited"));
        QCOMPARE(named.value(QStringLiteral("tarnis-api")).state, QStringLiteral("running"));

        const QByteArray runs_before = read_bytes(_deploy_dir + QStringLiteral("/secrets-runs"));
        const CommandResult start = backend.service_action(QStringLiteral("start"), QStringLiteral("web"));
        QVERIFY2(start.ok, qPrintable(describe(start)));
        // A single service starts like the stack: secrets first.
        QCOMPARE(read_bytes(_deploy_dir + QStringLiteral("/secrets-runs")), runs_before + "run\n");
        named = rows_by_name(status_rows(backend));
        QCOMPARE(named.value(web).state, QStringLiteral("running"));
        QCOMPARE(named.value(web).version, expected_version(QStringLiteral("web")));
        const QString started_at = inspect(web, QStringLiteral("{{.State.StartedAt}}"));

        const CommandResult restart =
            backend.service_action(QStringLiteral("restart"), QStringLiteral("web"));
        QVERIFY2(restart.ok, qPrintable(describe(restart)));
        QCOMPARE(inspect(web, QStringLiteral("{{.State.Status}}")), QStringLiteral("running"));
        // The same container, started anew.
        QCOMPARE(inspect(web, QStringLiteral("{{.Id}}")), id);
        QVERIFY2(inspect(web, QStringLiteral("{{.State.StartedAt}}")) != started_at, qPrintable(started_at));

        const StatusRows rows = wait_until_settled(backend, CORE_CONTAINERS);
        QVERIFY2(settled(rows_by_name(rows).value(web)), qPrintable(describe(rows)));
    }

    void starting_the_database_runs_its_set_up_again() {
        const QString problem = ready_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        LinuxDockerCompose backend(base_config());
        const QString setup = QStringLiteral("tarnis-mongo-setup");
        const QString setup_started = inspect(setup, QStringLiteral("{{.State.StartedAt}}"));
        QVERIFY(!setup_started.isEmpty());
        const CommandResult setup_logs = backend.logs({QStringLiteral("mongo-setup")});
        QVERIFY2(setup_logs.ok, qPrintable(describe(setup_logs)));
        const qsizetype runs_before = setup_logs.stdout_text.count(QStringLiteral("init-rs: done"));
        QVERIFY2(runs_before >= 1, qPrintable(setup_logs.stdout_text));

        const CommandResult stop = backend.service_action(QStringLiteral("stop"), QStringLiteral("mongodb"));
        QVERIFY2(stop.ok, qPrintable(describe(stop)));
        QCOMPARE(rows_by_name(status_rows(backend)).value(QStringLiteral("tarnis-mongodb")).state,
                 QStringLiteral("exited"));

        Lines lines;
        const CommandResult start =
            backend.service_action(QStringLiteral("start"), QStringLiteral("mongodb"), lines.callback());
        QVERIFY2(start.ok, qPrintable(describe(start)));
        QVERIFY2(lines.any_contains(setup), qPrintable(lines.text()));

        // Compose waits for the database's health before the set-up runs, and returns once it ran.
        QCOMPARE(inspect(QStringLiteral("tarnis-mongodb"), QStringLiteral("{{.State.Status}}")),
                 QStringLiteral("running"));
        QVERIFY2(inspect(setup, QStringLiteral("{{.State.StartedAt}}")) != setup_started,
                 qPrintable(setup_started));
        QTRY_COMPARE_WITH_TIMEOUT(inspect(setup, QStringLiteral("{{.State.Status}} {{.State.ExitCode}}")),
                                  QStringLiteral("exited 0"), scaled_ms(60'000));
        const CommandResult after_logs = backend.logs({QStringLiteral("mongo-setup")});
        QVERIFY2(after_logs.ok, qPrintable(describe(after_logs)));
        QCOMPARE(after_logs.stdout_text.count(QStringLiteral("init-rs: done")), runs_before + 1);

        const StatusRows rows = wait_until_settled(backend, CORE_CONTAINERS);
        const QMap<QString, StatusRow> named = rows_by_name(rows);
        for (const QString& container : CORE_CONTAINERS) {
            QVERIFY2(settled(named.value(container)), qPrintable(describe(rows)));
        }
    }

    void remote_access_on_starts_the_remote_services() {
        const QString problem = ready_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The window builds new backends from the saved settings.
        LinuxDockerCompose backend(remote_config());
        Lines lines;
        const CommandResult up = backend.up(lines.callback());
        QVERIFY2(up.ok, qPrintable(describe(up)));
        QVERIFY2(lines.any_contains(QStringLiteral("tarnis-remote-agent")), qPrintable(lines.text()));

        QMap<QString, QString> everything = CORE_CONTAINERS;
        everything.insert(REMOTE_CONTAINERS);
        const StatusRows rows = wait_until_settled(backend, everything);
        const QMap<QString, StatusRow> named = rows_by_name(rows);
        QCOMPARE(named.size(), everything.size());
        for (auto it = REMOTE_CONTAINERS.cbegin(); it != REMOTE_CONTAINERS.cend(); ++it) {
            QVERIFY2(named.contains(it.value()), qPrintable(describe(rows)));
            QCOMPARE(named.value(it.value()).service, it.key());
            QCOMPARE(named.value(it.value()).version, expected_version(it.key()));
            QVERIFY2(settled(named.value(it.value())), qPrintable(describe(rows)));
        }

        // The manager's remote settings reach the gateway through the environment of compose.
        const QString gateway_env =
            inspect(QStringLiteral("tarnis-remote-gateway"), QStringLiteral("{{json .Config.Env}}"));
        QVERIFY2(
            gateway_env.contains(QStringLiteral("\"TARNIS_REMOTE_GATEWAY_PUBLIC_URL=%1\"").arg(REMOTE_URL)) &&
                gateway_env.contains(QStringLiteral("\"TARNIS_REMOTE_MOBILE_ACCESS_ENABLED=true\"")),
            qPrintable(gateway_env));
        QCOMPARE(
            inspect(QStringLiteral("tarnis-remote-gateway"),
                    QStringLiteral("{{(index (index .NetworkSettings.Ports \"8443/tcp\") 0).HostPort}}")),
            QString::number(_gateway_port));
    }

    void remote_policy_with_remote_access_off_removes_them() {
        LinuxDockerCompose backend(base_config());
        QVERIFY2(project_containers(true).contains(QStringLiteral("tarnis-remote-gateway")),
                 "the remote services are not running; the previous function failed");
        Lines lines;
        const CommandResult policy = backend.apply_remote_policy(lines.callback());
        QVERIFY2(policy.ok, qPrintable(describe(policy)));
        QVERIFY(policy.stdout_text !=
                QStringLiteral("Remote policy saved; the Tarnis stack is not running."));
        // The running stack went through "up", which removed the services the settings no longer want.
        QVERIFY2(lines.any_contains(QStringLiteral("tarnis-remote-gateway")), qPrintable(lines.text()));
        QVERIFY2(lines.any_contains(QStringLiteral("Container tarnis-web  Running")),
                 qPrintable(lines.text()));

        const QStringList containers = project_containers();
        for (const QString& remote : REMOTE_CONTAINERS) {
            QVERIFY2(!containers.contains(remote), qPrintable(containers.join(QLatin1Char(' '))));
        }
        const StatusRows rows = wait_until_settled(backend, CORE_CONTAINERS);
        const QMap<QString, StatusRow> named = rows_by_name(rows);
        QCOMPARE(named.size(), CORE_CONTAINERS.size());
        for (const QString& container : CORE_CONTAINERS) {
            QVERIFY2(settled(named.value(container)), qPrintable(describe(rows)));
        }
    }

    void remote_policy_on_a_stopped_stack_starts_nothing() {
        const QString problem = ready_stack_problem();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        LinuxDockerCompose backend(base_config());
        const CommandResult stop = backend.service_action(QStringLiteral("stop"));
        QVERIFY2(stop.ok, qPrintable(describe(stop)));
        QCOMPARE(project_containers(true), QStringList());
        const QStringList stopped = project_containers();
        QCOMPARE(stopped.size(), CORE_CONTAINERS.size());

        // Remote access switched on while the stack is stopped: saved, nothing started.
        LinuxDockerCompose remote(remote_config());
        const QByteArray runs_before = read_bytes(_deploy_dir + QStringLiteral("/secrets-runs"));
        const CommandResult policy = remote.apply_remote_policy();
        QVERIFY2(policy.ok, qPrintable(describe(policy)));
        QCOMPARE(policy.stdout_text, QStringLiteral("Remote policy saved; the Tarnis stack is not running."));
        QCOMPARE(policy.returncode, 0);
        QCOMPARE(project_containers(true), QStringList());
        QCOMPARE(project_containers(), stopped);
        QCOMPARE(read_bytes(_deploy_dir + QStringLiteral("/secrets-runs")), runs_before);
    }

    void down_removes_every_container() {
        LinuxDockerCompose backend(base_config());
        QVERIFY2(!project_containers().isEmpty(), "nothing to take down; the previous functions failed");
        Lines lines;
        const CommandResult down = backend.down(lines.callback());
        QVERIFY2(down.ok, qPrintable(describe(down)));
        QVERIFY2(lines.any_contains(QStringLiteral("tarnis-mongodb")), qPrintable(lines.text()));
        QCOMPARE(project_containers(), QStringList());
        QString error;
        const StatusRows rows = status_rows(backend, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(rows.isEmpty(), qPrintable(describe(rows)));
        // The data stays: only an explicit removal deletes the database.
        const Run volumes = docker(
            {QStringLiteral("volume"), QStringLiteral("inspect"), PROJECT + QStringLiteral("_mongo_data")});
        QVERIFY2(volumes.ok(), qPrintable(volumes.describe()));
    }

    void cancelling_a_long_up_data() {
        QTest::addColumn<QString>("cli");
        // Every Docker command line on the search path: older ones leave the termination signal to
        // reach the compose plugin through the process group, newer ones pass it on themselves.
        QSet<QString> seen;
        for (const QString& folder :
             qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
            const QFileInfo candidate(folder + QStringLiteral("/docker"));
            if (!candidate.isExecutable() || candidate.isDir()) {
                continue;
            }
            const QString program = candidate.canonicalFilePath();
            if (seen.contains(program)) {
                continue;
            }
            seen.insert(program);
            const Run version = run_program(program, {QStringLiteral("version"), QStringLiteral("--format"),
                                                      QStringLiteral("{{.Client.Version}}")});
            QTest::newRow(
                qPrintable(QStringLiteral("%1 %2").arg(program, QString::fromUtf8(version.out).trimmed())))
                << program;
        }
    }

    void cancelling_a_long_up() {
        QFETCH(QString, cli);
        if (!project_containers().isEmpty()) {
            QVERIFY(LinuxDockerCompose(base_config()).down().ok);
        }
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        QVERIFY(QFile::link(cli, bin.filePath(QStringLiteral("docker"))));
        ScopedEnv path;
        tarnis::test::prepend_path(path, {bin.path()});

        LinuxDockerCompose backend(base_config());
        Lines lines;
        std::future<CommandResult> pending =
            std::async(std::launch::async, [&] { return backend.up(lines.callback()); });
        // Whatever fails below, the operation is cancelled before the future is given up.
        const auto finish = qScopeGuard([&] {
            while (pending.valid() &&
                   pending.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
                backend.cancel_current();
            }
        });

        // The database is created first; everything after it waits for its health check, so the
        // start has many seconds to go when its first line about the database arrives.
        QTRY_VERIFY2_WITH_TIMEOUT(lines.any_contains(QStringLiteral("Container tarnis-mongodb")) ||
                                      pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                                  qPrintable(lines.text()), scaled_ms(60'000));
        QVERIFY2(pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready,
                 qPrintable(lines.text()));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(backend.cancel_current());
        QTRY_VERIFY_WITH_TIMEOUT(pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                                 scaled_ms(20'000));
        const CommandResult result = pending.get();
        qInfo("the start ended %lld ms after the cancel with code %d",
              static_cast<long long>(timer.elapsed()), result.returncode);

        // The program's own exit status is the result (no cancel code of the Windows backend):
        // -15 when the termination signal ended it, 130 when compose stopped on it as "canceled".
        QVERIFY2(!result.ok, qPrintable(describe(result)));
        QVERIFY2(result.returncode == -SIGTERM || result.returncode == 130, qPrintable(describe(result)));
        QVERIFY2(timer.elapsed() < 10'000, qPrintable(describe(result)));
        // Nothing goes on starting containers behind the manager's back.
        QTRY_COMPARE_WITH_TIMEOUT(processes_in(_docker_dir), QStringList(), scaled_ms(10'000));
        QVERIFY2(!project_containers(true).contains(QStringLiteral("tarnis-web")),
                 qPrintable(describe(result)));

        LinuxDockerCompose after(base_config());
        const CommandResult down = after.down();
        QVERIFY2(down.ok, qPrintable(describe(down)));
        QCOMPARE(project_containers(), QStringList());
    }
};

QTEST_GUILESS_MAIN(LinuxBackendTest)
#include "tst_linux_backend.moc"
