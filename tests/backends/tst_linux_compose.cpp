/*
 * Tests LinuxDockerCompose against a FakeDockerHost: a scripted docker on a test PATH that answers
 * from shell case statements and records each call's arguments, working folder and stdin. Most
 * tests compare those recorded argument lists with what each backend method should run. init
 * builds a fresh fake and a project folder whose name holds a space and an apostrophe. It also
 * provides a secrets script and points RUNNING_MARK at a file whose presence makes the
 * running-container query answer. LinuxDockerComposeAs overrides the effective UID and the
 * root-helper path, so the pkexec, sudo and root paths can run without switching users. The cancel
 * tests run an operation on a std::async thread and call cancel_current from the test thread.
 */
#include "backends/linux_docker_compose.h"
#include "config/paths.h"
#include "config/status_parsing.h"
#include "support/fake_docker.h"
#include "support/test_timing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <future>

using namespace tarnis;
using tarnis::test::FakeDockerHost;
using tarnis::test::read_bytes;
using tarnis::test::scaled_ms;
using tarnis::test::write_bytes;

namespace {

// The fake answers each call from this case statement over all arguments ("$*"), and the first
// matching pattern wins. The pattern holding the literal "--profile *" therefore has to come
// before the plain " config --services" one: the all-profiles query then lists eight services,
// including the remote ones, while the plain query lists four. "stop web" fails with exit 1. The
// running query answers only when the RUNNING_MARK file exists.
const QString RESPONSES = QStringLiteral(R"(
case "$*" in
  "compose version") echo "Docker Compose version v2.26.1" ;;
  "info") echo "Server Version: 24.0" ;;
  *"--profile * config --services") printf 'mongodb\nmongo-keyfile-init\nmongo-setup\napi\ningestion\nweb\ntarnis-remote-gateway\ntarnis-remote-agent\n' ;;
  *" config --services") printf 'mongodb\napi\ningestion\nweb\n' ;;
  *" ps --all --format json") printf '{"ID":"aaaaaaaaaaaa","Name":"tarnis-api","Service":"api","State":"running","Status":"Up 2 minutes"}\n' ;;
  "inspect "*) printf '[{"Id":"aaaaaaaaaaaa1111","Name":"/tarnis-api","Config":{"Image":"ghcr.io/hollowmark/tarnis-api:1.4.0","Labels":{"org.opencontainers.image.version":"1.4.0"}}}]' ;;
  *" ps --status running --quiet") [ -f "$RUNNING_MARK" ] && echo 0123456789ab ;;
  *" stop web") echo "stop failed" >&2; FAKE_EXIT=1 ;;
esac
)");

// A backend that runs as the given user, so the root, pkexec and sudo paths can be exercised.
// It may start a stand-in for the root helper.
template <unsigned UID> class LinuxDockerComposeAs : public LinuxDockerCompose {
public:
    using LinuxDockerCompose::LinuxDockerCompose;
    // When set, this replaces the root helper program; left empty, the base class's helper path is
    // used.
    QString helper;

protected:
    // The UID the backend believes it runs as: 0 takes the direct root path, and any other value
    // takes the pkexec and sudo path.
    unsigned _effective_uid() const override { return UID; }
    QString _root_helper_program() const override {
        return helper.isEmpty() ? LinuxDockerCompose::_root_helper_program() : helper;
    }
};
using UnprivilegedLinuxDockerCompose = LinuxDockerComposeAs<1000>;

} // namespace

class LinuxComposeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeDockerHost> _fake;
    // The project folder, "deploy it's/docker". Its name and the compose file "it's compose.yml"
    // both contain a space and an apostrophe, so a path split or mis-quoted anywhere shows up in
    // the recorded arguments and working folder.
    QString _project;

    // The remote flag switches the gateway, mobile and browser access and the public URL together.
    // Only api is pinned (to 1.4.0); the other services keep their default tag.
    AppConfig make_config(bool remote) {
        AppConfig config = AppConfig::defaults();
        config.compose_project_dir = _project;
        config.compose_file = QStringLiteral("it's compose.yml");
        config.scripts_dir = _fake->path(QStringLiteral("scripts"));
        config.remote_gateway_enabled = remote;
        config.remote_mobile_access_enabled = remote;
        config.remote_browser_access_enabled = remote;
        config.remote_gateway_public_url = remote ? QStringLiteral("https://gw.example.org") : QString();
        config.stack_image_tags[QStringLiteral("api")] = QStringLiteral("1.4.0");
        return config;
    }

    // The recorded docker calls without the probes every operation makes first.
    QStringList operation_calls() const {
        // "compose version" and "info" are probes that come before the real commands, so they are
        // removed to leave just the operation's own calls.
        QStringList lines = _fake->call_lines();
        lines.removeAll(QStringLiteral("compose version"));
        lines.removeAll(QStringLiteral("info"));
        return lines;
    }

private Q_SLOTS:
    void init() {
        _fake = std::make_unique<FakeDockerHost>();
        _fake->set_responses(RESPONSES);
        _project = _fake->path(QStringLiteral("deploy it's/docker"));
        QDir().mkpath(_project);
        write_bytes(_fake->path(QStringLiteral("scripts/ensure-root-env-secrets.sh")), "echo secrets ready\n");
        // The file does not exist yet, so the stack counts as stopped until a test writes it, as
        // remote_policy does.
        qputenv("RUNNING_MARK", _fake->path(QStringLiteral("running")).toUtf8());
    }
    void cleanup() { _fake.reset(); }

    void argument_lists_data() {
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("expected");
        const QString f = QStringLiteral("compose -f it's compose.yml ");
        const QString p = QStringLiteral("--profile remote ");
        for (bool remote : {false, true}) {
            const QString profile = remote ? p : QString();
            const char* tag = remote ? "remote on" : "remote off";
            QTest::addRow("ps, %s", tag) << remote << "ps"
                                         << QStringList{f + profile + "ps --all --format json", "inspect aaaaaaaaaaaa"};
            QTest::addRow("down, %s", tag) << remote << "down" << QStringList{f + profile + "down --remove-orphans"};
            QTest::addRow("logs, %s", tag) << remote << "logs" << QStringList{f + profile + "logs --no-color --tail 1000"};
            QTest::addRow("logs since, %s", tag)
                << remote << "logs-since" << QStringList{f + profile + "logs --no-color --since 2026-12-16T07:00:00 api web"};
            QTest::addRow("services, %s", tag) << remote << "services" << QStringList{f + profile + "config --services"};
            QTest::addRow("stop stack, %s", tag) << remote << "stop" << QStringList{f + profile + "stop"};
            QTest::addRow("start mongodb, %s", tag)
                << remote << "start-mongodb" << QStringList{f + profile + "up -d mongodb mongo-setup"};
            // No access step follows a start on Linux: the stack's ports are the host's own.
            QTest::addRow("start web, %s", tag) << remote << "start-web" << QStringList{f + profile + "up -d web"};
            QTest::addRow("restart web, %s", tag) << remote << "restart-web" << QStringList{f + profile + "restart web"};
            QTest::addRow("restart mongodb, %s", tag)
                << remote << "restart-mongodb" << QStringList{f + profile + "restart mongodb"};
            QTest::addRow("restart stack, %s", tag) << remote << "restart-stack" << QStringList{f + profile + "restart"};
        }
        // up first asks for the services of every profile. With remote off, the two remote
        // services are removed with "rm --stop --force" before only mongodb, api, ingestion and
        // web are started. With remote on, no removal happens and the remote services join the
        // list. mongo-keyfile-init and mongo-setup from the listing are not named in either case.
        QTest::addRow("up, remote off removes the remote services first")
            << false << "up"
            << QStringList{f + "--profile * config --services", f + "rm --stop --force tarnis-remote-gateway tarnis-remote-agent",
                           f + "up -d --remove-orphans mongodb api ingestion web"};
        QTest::addRow("up, remote on")
            << true << "up"
            << QStringList{f + "--profile * config --services",
                           f + "up -d --remove-orphans mongodb api ingestion web tarnis-remote-gateway tarnis-remote-agent"};
        QTest::addRow("restart, remote on")
            << true << "restart"
            << QStringList{f + "--profile * config --services",
                           f + "restart mongodb api ingestion web tarnis-remote-gateway tarnis-remote-agent"};
    }

    void argument_lists() {
        QFETCH(bool, remote);
        QFETCH(QString, operation);
        QFETCH(QStringList, expected);
        LinuxDockerCompose backend(make_config(remote));
        CommandResult result;
        if (operation == QLatin1String("ps")) {
            result = backend.ps();
            QVERIFY(result.stdout_text.contains(QStringLiteral("1.4.0")));
        } else if (operation == QLatin1String("down")) {
            result = backend.down();
        } else if (operation == QLatin1String("logs")) {
            result = backend.logs();
        } else if (operation == QLatin1String("logs-since")) {
            result = backend.logs({QStringLiteral("api"), QStringLiteral("web")}, QStringLiteral("2026-12-16T07:00:00"));
        } else if (operation == QLatin1String("services")) {
            result = backend.compose_services();
            QCOMPARE(result.stdout_text, QStringLiteral("mongodb\napi\ningestion\nweb"));
        } else if (operation == QLatin1String("stop")) {
            result = backend.service_action(QStringLiteral("stop"));
        } else if (operation == QLatin1String("start-mongodb")) {
            result = backend.service_action(QStringLiteral("start"), QStringLiteral("mongodb"));
        } else if (operation == QLatin1String("start-web")) {
            result = backend.service_action(QStringLiteral("start"), QStringLiteral("web"));
        } else if (operation.startsWith(QLatin1String("restart-"))) {
            // Drops the 8 characters of "restart-": "restart-web" gives "web", and "restart-stack"
            // gives "stack", which becomes an empty service, meaning the whole stack.
            const QString service = operation.mid(8);
            result = backend.service_action(QStringLiteral("restart"),
                                            service == QLatin1String("stack") ? QString() : service);
        } else if (operation == QLatin1String("up")) {
            result = backend.up();
        } else if (operation == QLatin1String("restart")) {
            result = backend.restart();
        }
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(operation_calls(), expected);
        // Every compose call, recognised by "-f" as its second argument, must run with the project
        // folder as its working folder.
        for (const auto& call : _fake->calls()) {
            if (call.args.value(1) == QLatin1String("-f")) {
                QCOMPARE(call.cwd, _project);
            }
        }
    }

    // up writes the image tags into the project's .env before starting. Pinned api gets 1.4.0, and
    // unpinned web gets "latest".
    void up_prepares_secrets_and_tags() {
        LinuxDockerCompose backend(make_config(false));
        QStringList lines;
        const CommandResult result = backend.up([&](const QString& line) { lines << line; });
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        const QByteArray env = read_bytes(_project + QStringLiteral("/.env"));
        QVERIFY(env.contains("TARNIS_API_IMAGE_TAG=1.4.0"));
        QVERIFY(env.contains("TARNIS_WEB_IMAGE_TAG=latest"));
        // A second start finds the tags current and leaves the file alone.
        QCOMPARE(backend.apply_stack_image_tags().stdout_text,
                 QStringLiteral("Tarnis image tags already current in %1/.env.").arg(_project));
    }

    void failures_stop_the_operation_data() {
        QTest::addColumn<QString>("case_name");
        QTest::newRow("missing secrets script") << "secrets";
        QTest::newRow("invalid pinned tag") << "tag";
        QTest::newRow("missing compose folder") << "folder";
    }
    // Each case must fail with code 1 and the given message before any compose up is run.
    void failures_stop_the_operation() {
        QFETCH(QString, case_name);
        AppConfig config = make_config(false);
        QString expected;
        if (case_name == QLatin1String("secrets")) {
            // Without the secrets script, up stops at its first preparation step.
            QFile::remove(config.scripts_dir + QStringLiteral("/ensure-root-env-secrets.sh"));
            expected = QStringLiteral("Script nicht gefunden: %1/ensure-root-env-secrets.sh").arg(config.scripts_dir);
        } else if (case_name == QLatin1String("tag")) {
            // Loading never yields such a tag; a hand-built record must still not reach the file.
            config.stack_image_tags[QStringLiteral("web")] = QStringLiteral("bad tag");
            expected = QStringLiteral("Tarnis image tags could not be written to %1/.env: Invalid Docker image tag for web: bad tag")
                           .arg(_project);
        } else {
            // A compose folder that does not exist.
            config.compose_project_dir = _fake->path(QStringLiteral("missing"));
            expected = QStringLiteral("Compose-Projektordner nicht gefunden: %1").arg(config.compose_project_dir);
        }
        LinuxDockerCompose backend(config);
        // `up` writes the tags first, which creates the folder; `down` meets the missing folder.
        const CommandResult result = case_name == QLatin1String("folder") ? backend.down() : backend.up();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text, expected);
        // The spaces around "up" keep words that merely contain those letters from matching.
        QVERIFY(!operation_calls().join(QLatin1Char('\n')).contains(QStringLiteral(" up ")));
    }

    // RESPONSES makes "stop web" fail. The backend then reports docker's own stderr without
    // probing "info" or calling systemctl, so a failing compose command does not lead to an
    // attempt to start Docker.
    void failed_stop_never_starts_docker() {
        LinuxDockerCompose backend(make_config(false));
        _fake->add_script(QStringLiteral("systemctl"), QStringLiteral("#!/bin/sh\necho systemctl >> \"$FAKE_DOCKER_LOG\"\n"));
        const CommandResult result = backend.service_action(QStringLiteral("stop"), QStringLiteral("web"));
        QVERIFY(!result.ok);
        QCOMPARE(result.stderr_text, QStringLiteral("stop failed"));
        QVERIFY(!_fake->call_lines().contains(QStringLiteral("info")));
        QVERIFY(!read_bytes(_fake->path(QStringLiteral("docker.log"))).contains("systemctl"));
    }

    // Each refusal returns code 1 with its message before any docker call is made, checked by an
    // empty call list.
    void service_refusals_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown action") << "kill" << "web" << "Ungültige Aktion: kill";
        QTest::newRow("optional service not wanted")
            << "start" << "tarnis-remote-gateway" << "Der Dienst tarnis-remote-gateway ist in den Manager-Einstellungen nicht aktiviert.";
        QTest::newRow("remote service while remote is off")
            << "stop" << "tarnis-remote-agent"
            << "Remote-Zugriff ist in den Manager-Einstellungen nicht aktiviert; der Dienst tarnis-remote-agent wird nicht ausgeführt.";
    }
    void service_refusals() {
        QFETCH(QString, action);
        QFETCH(QString, service);
        QFETCH(QString, error);
        LinuxDockerCompose backend(make_config(false));
        const CommandResult result = backend.service_action(action, service);
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text, error);
        QVERIFY(_fake->calls().isEmpty());
    }

    // Without the RUNNING_MARK file, the running query answers nothing, so the policy is only
    // saved and no up runs. Once the file exists, the query answers a container ID, and the policy
    // is applied by an up that includes the remote services.
    void remote_policy() {
        LinuxDockerCompose backend(make_config(true));
        const CommandResult stopped = backend.apply_remote_policy();
        QVERIFY(stopped.ok);
        QCOMPARE(stopped.stdout_text, QStringLiteral("Remote policy saved; the Tarnis stack is not running."));
        QVERIFY(!operation_calls().join(QLatin1Char('\n')).contains(QStringLiteral(" up ")));
        write_bytes(_fake->path(QStringLiteral("running")), "");
        _fake->clear_calls();
        QVERIFY(backend.apply_remote_policy().ok);
        QVERIFY(operation_calls().last().endsWith(QStringLiteral("up -d --remove-orphans mongodb api ingestion web "
                                                                 "tarnis-remote-gateway tarnis-remote-agent")));
    }

    // A token of blanks is refused before docker is called. Otherwise the token is trimmed
    // (leading spaces and trailing newline removed) and handed over on stdin with
    // --password-stdin. It must appear in no argument list and in neither output of the result.
    void registry_login_keeps_the_token_off_the_command_line() {
        LinuxDockerCompose backend(make_config(false));
        const CommandResult blank = backend.ghcr_login(QStringLiteral("   "));
        QCOMPARE(blank.stderr_text, QStringLiteral("Access token fehlt."));
        QVERIFY(operation_calls().isEmpty());

        const QString token = QStringLiteral("ghp_s3cr3tT0ken");
        const CommandResult login = backend.ghcr_login(QStringLiteral("  ") + token + QStringLiteral("\n"));
        QVERIFY(login.ok);
        const auto calls = _fake->calls();
        const auto& last = calls.last();
        QCOMPARE(last.args, QStringList({"login", "ghcr.io", "--username", "token", "--password-stdin"}));
        QCOMPARE(last.stdin_text, token);
        for (const auto& call : calls) {
            QVERIFY(!call.args.join(QLatin1Char(' ')).contains(token));
        }
        QVERIFY(!login.stdout_text.contains(token) && !login.stderr_text.contains(token));
    }

    void docker_start_and_prerequisites() {
        // Only "info" fails here; every other call succeeds with no output.
        _fake->set_responses(QStringLiteral("case \"$*\" in info) echo 'Cannot connect' >&2; FAKE_EXIT=1 ;; esac\n"));
        LinuxDockerCompose backend(make_config(false));
        // No systemctl on PATH: nothing is started, the user learns Docker is not reachable.
        CommandResult result = backend.ensure_wsl_docker_running();
        QVERIFY(!result.ok);
        // The Docker error text is appended after the backend's own message, on a new line.
        QCOMPARE(result.stderr_text,
                 QStringLiteral("Docker läuft nicht oder ist für den aktuellen Benutzer nicht erreichbar.\nCannot connect"));

        // With systemctl: started with root rights (the test runs as root, so directly).
        _fake->add_script(QStringLiteral("systemctl"),
                          QStringLiteral("#!/bin/sh\necho \"systemctl $*\" >> \"$FAKE_DOCKER_LOG.systemctl\"\nexit 1\n"));
        result = backend.ensure_wsl_docker_running();
        QCOMPARE(result.stderr_text, QStringLiteral("Docker läuft nicht und konnte nicht gestartet werden."));
        // The direct "systemctl start docker" call is expected only when the test itself runs as
        // root.
        if (geteuid() == 0) {
            QCOMPARE(read_bytes(_fake->path(QStringLiteral("docker.log.systemctl"))), QByteArray("systemctl start docker\n"));
        }

        // The docker binary exists but "info" fails, so the prerequisite check names Docker as
        // unreachable rather than as missing.
        const CommandResult check = backend.check_prerequisites();
        QCOMPARE(check.stderr_text, QStringLiteral("Docker ist installiert, aber nicht erreichbar. Starte die Vorbereitung oder "
                                                   "füge den Benutzer zur Docker-Gruppe hinzu."));
    }

    void prerequisite_check_writes_the_ready_marker() {
        // The ready marker is placed under XDG_STATE_HOME, so the test points it into the fake's
        // folder.
        tarnis::test::ScopedEnv state("XDG_STATE_HOME", _fake->path(QStringLiteral("state")));
        LinuxDockerCompose backend(make_config(false));
        CommandResult check = backend.check_prerequisites();
        // The compose file is checked before the marker is written, so a failed check leaves no
        // marker.
        QCOMPARE(check.stderr_text, QStringLiteral("Docker Compose Datei fehlt: %1/it's compose.yml").arg(_project));
        QVERIFY(!QFile::exists(linux_prerequisites_ready_marker()));
        write_bytes(_project + QStringLiteral("/it's compose.yml"), "services: {}\n");
        check = backend.check_prerequisites();
        QVERIFY2(check.ok, qPrintable(check.stderr_text));
        // On success, stdout joins the "info" answer and the "compose version" answer.
        QCOMPARE(check.stdout_text, QStringLiteral("Server Version: 24.0\nDocker Compose version v2.26.1"));
        QCOMPARE(read_bytes(linux_prerequisites_ready_marker()), QByteArray("ready\n"));

        // Removing the fake docker binary turns the failure into "not installed".
        QFile::remove(_fake->bin_dir() + QStringLiteral("/docker"));
        QCOMPARE(backend.check_prerequisites().stderr_text, QStringLiteral("Docker ist nicht installiert oder nicht im PATH."));
    }

    void status_read_without_records_data() {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        // What Compose v1 does with "--format": its usage text on stderr, and exit code 0.
        QTest::newRow("usage text, exit 0")
            << "echo 'List containers.' >&2; echo 'Usage: ps [options] [--] [SERVICE...]' >&2" << false
            << "List containers.\nUsage: ps [options] [--] [SERVICE...]";
        QTest::newRow("no containers, warnings only")
            << "echo 'WARN[0000] The \"TARNIS_API_IMAGE_TAG\" variable is not set.' >&2; "
               "echo 'time=\"2026-12-16T07:00:00Z\" level=warning msg=\"version is obsolete\"' >&2"
            << true
            << "WARN[0000] The \"TARNIS_API_IMAGE_TAG\" variable is not set.\n"
               "time=\"2026-12-16T07:00:00Z\" level=warning msg=\"version is obsolete\"";
        QTest::newRow("an empty array") << "echo '[]'" << true << "";
    }
    void status_read_without_records() {
        QFETCH(QString, listing);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        // The prepended statement ends the fake script with "exit 0", so RESPONSES' own ps answer
        // never runs for this call.
        _fake->set_responses(
            QStringLiteral("case \"$*\" in *\" ps --all --format json\") %1; exit 0 ;; esac\n").arg(listing) +
            RESPONSES);
        LinuxDockerCompose backend(make_config(false));
        const CommandResult result = backend.ps();
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.returncode, ok ? 0 : 1);
        QCOMPARE(result.stderr_text, error);
        QVERIFY(parse_status_rows(result.stdout_text).isEmpty());
        // With no container records, no "inspect" call is made in any row.
        QVERIFY(!_fake->call_lines().join(QLatin1Char('\n')).contains(QStringLiteral("inspect")));
    }

    void compose_version_is_checked_data() {
        QTest::addColumn<QString>("plugin");
        QTest::addColumn<QString>("standalone");
        QTest::addColumn<QString>("found");
        // The plugin's answer to "version" (empty: no plugin), and that of a stand-alone docker-compose.
        QTest::newRow("Compose v1 as the only one")
            << ""
            << "docker-compose version 1.29.2, build unknown\ndocker-py version: 5.0.3"
            << "1.29.2";
        QTest::newRow("early v2 plugin") << "Docker Compose version v2.20.2"
                                         << ""
                                         << "2.20.2";
        QTest::newRow("the last release before path and required") << "Docker Compose version v2.23.3"
                                                                   << ""
                                                                   << "2.23.3";
        QTest::newRow("old plugin beside a new stand-alone one") << "Docker Compose version v2.17.2"
                                                                 << "Docker Compose version v2.29.1"
                                                                 << "2.17.2";
        QTest::newRow("the first that reads the file") << "Docker Compose version v2.24.0"
                                                       << ""
                                                       << "";
        QTest::newRow("a distribution build") << "Docker Compose version 2.26.1+ds1-0ubuntu1~24.04.1"
                                              << ""
                                              << "";
        QTest::newRow("a current stand-alone v2") << ""
                                                  << "Docker Compose version v2.40.3"
                                                  << "";
    }
    void compose_version_is_checked() {
        QFETCH(QString, plugin);
        QFETCH(QString, standalone);
        QFETCH(QString, found);
        tarnis::test::ScopedEnv state("XDG_STATE_HOME", _fake->path(QStringLiteral("state")));
        write_bytes(_project + QStringLiteral("/it's compose.yml"), "services: {}\n");
        const QString plugin_answer =
            plugin.isEmpty()
                ? QStringLiteral("echo \"docker: 'compose' is not a docker command.\" >&2; FAKE_EXIT=1")
                : QStringLiteral("echo '%1'").arg(plugin);
        _fake->set_responses(
            QStringLiteral("case \"$*\" in \"compose version\") %1 ;; esac\n").arg(plugin_answer) +
            RESPONSES);
        if (!standalone.isEmpty()) {
            // Every newline in the stand-alone's answer becomes "' '", so printf '%s\n' prints
            // each line separately. For the v1 row, 'docker-compose version 1.29.2, build unknown'
            // and 'docker-py version: 5.0.3' come out as two lines.
            _fake->add_script(
                QStringLiteral("docker-compose"),
                QStringLiteral("#!/bin/sh\necho \"docker-compose $*\" >> \"$FAKE_DOCKER_LOG.standalone\"\n"
                               "[ \"$1\" = version ] && printf '%s\\n' '%1'\nexit 0\n")
                    .arg(QString(standalone).replace(QLatin1Char('\n'), QStringLiteral("' '"))));
        }
        LinuxDockerCompose backend(make_config(false));
        const CommandResult check = backend.check_prerequisites();
        const CommandResult status = backend.ps();
        // An accepted Compose passes both the prerequisite check and ps, and the ready marker is
        // written.
        if (found.isEmpty()) {
            QVERIFY2(check.ok, qPrintable(check.stderr_text));
            QVERIFY2(status.ok, qPrintable(status.stderr_text));
            QVERIFY(QFile::exists(linux_prerequisites_ready_marker()));
            return;
        }
        const QString message =
            QStringLiteral(
                "Docker Compose %1 ist zu alt für die Compose-Datei des Tarnis-Stacks; benötigt wird Docker "
                "Compose 2.24.0 oder neuer. Installiere das Compose-v2-Plugin aus den Paketquellen der "
                "Distribution (`docker-compose-v2` unter Ubuntu, `docker-compose` ab Debian 13) oder "
                "`docker-compose-plugin` aus dem Paketarchiv von Docker.")
                .arg(found);
        QVERIFY(!check.ok);
        QCOMPARE(check.returncode, 1);
        QCOMPARE(check.stderr_text, message);
        QVERIFY(!QFile::exists(linux_prerequisites_ready_marker()));
        // Compose commands are refused the same way instead of failing on the file or printing nothing.
        QCOMPARE(status.stderr_text, message);
        // A refused Compose runs no ps, neither through the plugin nor through the stand-alone
        // docker-compose.
        QVERIFY(!_fake->call_lines().join(QLatin1Char('\n')).contains(QStringLiteral(" ps ")));
        QVERIFY(
            !read_bytes(_fake->path(QStringLiteral("docker.log.standalone"))).contains("docker-compose -f"));
    }

    // Across ten compose operations, "compose version" is asked once.
    void version_probe_runs_once() {
        LinuxDockerCompose backend(make_config(false));
        for (int i = 0; i < 5; ++i) {
            QVERIFY(backend.ps().ok);
            QVERIFY(backend.logs().ok);
        }
        QCOMPARE(_fake->call_lines().count(QStringLiteral("compose version")), 1);
        QCOMPARE(
            _fake->call_lines().count(QStringLiteral("compose -f it's compose.yml ps --all --format json")),
            5);

        // A failed compose run may mean Compose was removed or replaced: the next call asks again.
        _fake->clear_calls();
        // After the failing "stop web", the next call probes the version again. Further calls do
        // not probe, which gives the call order: stop web, compose version, then the two ps runs.
        QVERIFY(!backend.service_action(QStringLiteral("stop"), QStringLiteral("web")).ok);
        QVERIFY(backend.ps().ok);
        QVERIFY(backend.ps().ok);
        const QStringList calls = _fake->call_lines();
        QCOMPARE(calls.count(QStringLiteral("compose version")), 1);
        QCOMPARE(calls.value(0), QStringLiteral("compose -f it's compose.yml stop web"));
        QCOMPARE(calls.value(1), QStringLiteral("compose version"));
    }

    // The root helper is started by its path with its verb and checked arguments: through pkexec,
    // else sudo -n, never through env or a shell, and with no setting in the environment.
    void elevation_without_root() {
        AppConfig config = make_config(false);
        config.deploy_dir = QStringLiteral("/srv/deploy");
        UnprivilegedLinuxDockerCompose backend(config);
        backend.helper = _fake->path(QStringLiteral("tarnis-root-helper"));
        write_bytes(backend.helper, "#!/bin/sh\nexit 0\n");
        // The helper must be an executable file, or the backend reports it as missing before
        // trying pkexec or sudo.
        QFile::setPermissions(backend.helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // Neither pkexec nor sudo is on the test PATH yet.
        CommandResult result = backend._run_elevated_command({QStringLiteral("start-docker")}, 10);
        QCOMPARE(result.stderr_text, QStringLiteral("Für die Vorbereitung werden Administratorrechte benötigt, aber "
                                                    "pkexec/sudo wurde nicht gefunden."));

        _fake->add_script(QStringLiteral("sudo"),
                          QStringLiteral("#!/bin/sh\necho \"sudo $*\" > \"$FAKE_DOCKER_LOG.sudo\"\necho 'a password is required' >&2\nexit 1\n"));
        // sudo runs non-interactively (-n). Its own stderr is appended after a blank line to a
        // message that names the package to install.
        result = backend._run_elevated_command({QStringLiteral("start-docker")}, 10);
        QCOMPARE(result.returncode, 1);
        QVERIFY(result.stderr_text.contains(QStringLiteral("`policykit-1`")));
        QVERIFY(result.stderr_text.endsWith(QStringLiteral("sudo-Rechten.\n\na password is required")));
        QCOMPARE(QString::fromUtf8(read_bytes(_fake->path(QStringLiteral("docker.log.sudo")))),
                 QStringLiteral("sudo -n %1 start-docker\n").arg(backend.helper));

        _fake->add_script(QStringLiteral("pkexec"),
                          QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$FAKE_DOCKER_LOG.pkexec\"\nenv > \"$FAKE_DOCKER_LOG.pkexec-env\"\nexit 0\n"));
        const QString log_path = _fake->path(QStringLiteral("logs/prepare.log"));
        // Each pkexec argument goes to its own log line. The log path adds
        // "--cancel-file=<log>.cancel" as the last argument, and the environment check confirms
        // the cancel path travels only as an argument.
        result = backend._run_elevated_command({QStringLiteral("prepare"), QStringLiteral("--offline")}, 10, {}, log_path);
        QVERIFY(result.ok);
        const QStringList args = QString::fromUtf8(read_bytes(_fake->path(QStringLiteral("docker.log.pkexec")))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(args, (QStringList{backend.helper, QStringLiteral("prepare"), QStringLiteral("--offline"),
                                    QStringLiteral("--cancel-file=") + log_path + QStringLiteral(".cancel")}));
        const QByteArray env = read_bytes(_fake->path(QStringLiteral("docker.log.pkexec-env")));
        QVERIFY2(!env.contains("TARNIS_CANCEL_PATH"), env.constData());
    }

    // A missing helper is said as such, before anything asks for rights.
    void a_missing_root_helper_is_named() {
        UnprivilegedLinuxDockerCompose backend(make_config(false));
        backend.helper = _fake->path(QStringLiteral("no-such-helper"));
        _fake->add_script(QStringLiteral("pkexec"),
                          QStringLiteral("#!/bin/sh\necho called > \"$FAKE_DOCKER_LOG.pkexec\"\nexit 0\n"));
        const CommandResult result = backend._run_elevated_command({QStringLiteral("start-docker")}, 10);
        QVERIFY(!result.ok);
        QVERIFY2(result.stderr_text.startsWith(QStringLiteral("Programm nicht gefunden: ") + backend.helper),
                 qPrintable(result.stderr_text));
        // The pkexec log file is never created, so pkexec was not started.
        QVERIFY(!QFileInfo::exists(_fake->path(QStringLiteral("docker.log.pkexec"))));
    }

    void pkexec_exit_codes_data() {
        QTest::addColumn<int>("pkexec_code");
        QTest::addColumn<bool>("sudo_tried");
        // Only 127 passes on to sudo -n, and then the result is sudo's exit code 0. Every other
        // pkexec code is returned as it is.
        QTest::addColumn<int>("code");
        // 127: no authorisation could be obtained (no agent, as over SSH), so sudo -n has its turn.
        QTest::newRow("127 falls back to sudo -n") << 127 << true << 0;
        // 126: the user dismissed the prompt; asking again through sudo would overrule that.
        QTest::newRow("126 is final") << 126 << false << 126;
        QTest::newRow("the command's own failure is final") << 1 << false << 1;
        QTest::newRow("success") << 0 << false << 0;
    }
    void pkexec_exit_codes() {
        QFETCH(int, pkexec_code);
        QFETCH(bool, sudo_tried);
        QFETCH(int, code);
        UnprivilegedLinuxDockerCompose backend(make_config(false));
        _fake->add_script(QStringLiteral("pkexec"),
                          QStringLiteral("#!/bin/sh\necho \"pkexec $*\" >> \"$FAKE_DOCKER_LOG.elevation\"\n"
                                         "exit %1\n")
                              .arg(pkexec_code));
        _fake->add_script(
            QStringLiteral("sudo"),
            QStringLiteral("#!/bin/sh\necho \"sudo $*\" >> \"$FAKE_DOCKER_LOG.elevation\"\nexit 0\n"));
        const CommandResult result = backend._run_elevated_command({QStringLiteral("start-docker")}, 10);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.ok, code == 0);
        const QStringList calls =
            QString::fromUtf8(read_bytes(_fake->path(QStringLiteral("docker.log.elevation"))))
                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // No helper is set, so the default tarnis-root-helper under program_root is started.
        const QString helper = QDir(program_root()).filePath(QStringLiteral("tarnis-root-helper"));
        QStringList expected = {QStringLiteral("pkexec %1 start-docker").arg(helper)};
        if (sudo_tried) {
            expected << QStringLiteral("sudo -n %1 start-docker").arg(helper);
        }
        QCOMPARE(calls, expected);
    }

    // pkexec's outcome is told as it is, with what to do, and nothing suggests installing what is
    // installed.
    void pkexec_outcomes_are_told_data() {
        QTest::addColumn<int>("pkexec_code");
        QTest::addColumn<QString>("pkexec_error");
        QTest::addColumn<bool>("with_sudo"); // a sudo that needs a password
        QTest::addColumn<QStringList>("told");
        const QString no_agent = QStringLiteral("Error executing command as another user: No authentication agent found.");
        const QString not_authorized = QStringLiteral("Error executing command as another user: Not authorized");
        QTest::newRow("dismissed") << 126 << QString() << true
                                   << QStringList{"Abfrage der Administratorrechte wurde abgebrochen"};
        QTest::newRow("no agent, no sudo") << 127 << no_agent << false
                                           << QStringList{"kein Authentifizierungsagent", no_agent};
        QTest::newRow("no agent, sudo needs a password")
            << 127 << no_agent << true
            << QStringList{"kein Authentifizierungsagent", no_agent, "sudo: a password is required"};
        QTest::newRow("not authorised") << 127 << not_authorized << false
                                        << QStringList{"pkexec: nicht berechtigt", not_authorized};
        QTest::newRow("other refusal") << 127 << QStringLiteral("polkit broke") << false
                                       << QStringList{"Exit-Code 127", "polkit broke"};
    }
    void pkexec_outcomes_are_told() {
        QFETCH(int, pkexec_code);
        QFETCH(QString, pkexec_error);
        QFETCH(bool, with_sudo);
        QFETCH(QStringList, told);
        UnprivilegedLinuxDockerCompose backend(make_config(false));
        _fake->add_script(QStringLiteral("pkexec"),
                          QStringLiteral("#!/bin/sh\necho '%1' >&2\nexit %2\n").arg(pkexec_error).arg(pkexec_code));
        if (with_sudo) {
            _fake->add_script(QStringLiteral("sudo"),
                              QStringLiteral("#!/bin/sh\necho 'a password is required' >&2\nexit 1\n"));
        }
        const CommandResult result = backend._run_elevated_command({QStringLiteral("start-docker")}, 10);
        QVERIFY(!result.ok);
        for (const QString& text : told) {
            QVERIFY2(result.stderr_text.contains(text), qPrintable(result.stderr_text));
        }
        // pkexec exists in every row, so no message may suggest installing policykit or say that
        // something was not found.
        QVERIFY2(!result.stderr_text.contains(QStringLiteral("policykit")) &&
                     !result.stderr_text.contains(QStringLiteral("nicht gefunden")),
                 qPrintable(result.stderr_text));
    }

    void docker_auto_start_off_starts_nothing() {
        // Docker is down and could be started; the user switched that off (and with it the prompts).
        _fake->set_responses(
            QStringLiteral("case \"$*\" in info) echo 'Cannot connect' >&2; FAKE_EXIT=1 ;; esac\n") +
            RESPONSES);
        // Each of the four fakes logs its calls to one shared file, so an empty file shows that
        // none was used.
        for (const QString& manager : {QStringLiteral("systemctl"), QStringLiteral("service"),
                                       QStringLiteral("pkexec"), QStringLiteral("sudo")}) {
            _fake->add_script(
                manager,
                QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> \"$FAKE_DOCKER_LOG.managers\"\nexit 0\n")
                    .arg(manager));
        }
        AppConfig config = make_config(false);
        // With auto start off, the operations below neither probe "info" nor call any of the four
        // programs, and each one succeeds.
        config.auto_start_wsl_docker = false;
        UnprivilegedLinuxDockerCompose backend(config);
        QVERIFY(backend.up().ok);
        QVERIFY(backend.restart().ok);
        QVERIFY(backend.service_action(QStringLiteral("restart")).ok);
        QVERIFY(backend.service_action(QStringLiteral("start"), QStringLiteral("web")).ok);
        QVERIFY(backend.service_action(QStringLiteral("restart"), QStringLiteral("api")).ok);
        QVERIFY(backend.run_compose({QStringLiteral("pull")}).ok);
        QVERIFY(backend.ghcr_login(QStringLiteral("token")).ok);
        QVERIFY(!_fake->call_lines().contains(QStringLiteral("info")));
        QCOMPARE(read_bytes(_fake->path(QStringLiteral("docker.log.managers"))), QByteArray());

        // The same backend with the setting on would have tried: the fakes above do get called.
        config.auto_start_wsl_docker = true;
        UnprivilegedLinuxDockerCompose starting(config);
        QVERIFY(!starting.restart().ok);
        QVERIFY(_fake->call_lines().contains(QStringLiteral("info")));
        // With auto start on, restart probes "info", sees Docker down, and asks the root helper to
        // start it through one of the fakes.
        QVERIFY(read_bytes(_fake->path(QStringLiteral("docker.log.managers"))).contains("tarnis-root-helper start-docker"));
    }

    void cancel_reaches_the_compose_plugin() {
        // Like older Docker command lines (20.10 among them): the fake only waits on the termination
        // signal and leaves it to reach the compose plugin through the process group, as from a terminal.
        _fake->set_responses(RESPONSES + QStringLiteral(R"(
case "$*" in
  *" up -d --remove-orphans "*)
    # The plugin's exit status goes through a file: bash loses it when the trap interrupts the wait.
    trap ':' TERM
    STATUS_FILE="$FAKE_DOCKER_LOG.plugin" bash -c 'cancel() { echo canceled >&2; echo 130 > "$STATUS_FILE"; exit 130; }
      trap cancel TERM; echo "Container tarnis-mongodb  Creating"; sleep 20 & wait $!; echo 0 > "$STATUS_FILE"' &
    plugin=$!
    while kill -0 "$plugin" 2>/dev/null; do wait "$plugin"; done
    FAKE_EXIT=$(cat "$FAKE_DOCKER_LOG.plugin") ;;
esac
)"));
        LinuxDockerCompose backend(make_config(false));
        // Set from the output callback on the worker thread and read by the test thread, hence
        // atomic.
        std::atomic<bool> creating = false;
        std::future<CommandResult> pending = std::async(std::launch::async, [&] {
            return backend.up([&](const QString& line) { creating = creating || line.contains(QStringLiteral("Creating")); });
        });
        // Cancels only after the plugin has printed its "Creating" line, so the signal arrives
        // while it sleeps.
        QTRY_VERIFY_WITH_TIMEOUT(creating.load(), scaled_ms(10'000));
        QVERIFY(backend.cancel_current());
        // The plugin would sleep for 20 s more if the signal did not reach it.
        QTRY_VERIFY_WITH_TIMEOUT(pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                                 scaled_ms(10'000));
        const CommandResult result = pending.get();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 130);
        QVERIFY2(result.stderr_text.endsWith(QStringLiteral("canceled")), qPrintable(result.stderr_text));
        // Once the operation has ended, there is nothing left to cancel.
        QVERIFY(!backend.cancel_current());
    }

    // A child that runs as root ignores the manager's signals; the cancel file stops it.
    void cancel_reaches_a_root_run_through_its_cancel_file_data() {
        QTest::addColumn<bool>("root");
        QTest::newRow("manager runs as root") << true;
        QTest::newRow("through pkexec") << false;
    }
    void cancel_reaches_a_root_run_through_its_cancel_file() {
        QFETCH(bool, root);
        // pkexec runs its command as root: the program it starts keeps ignoring the signal.
        _fake->add_script(QStringLiteral("pkexec"),
                          QStringLiteral("#!/bin/sh\ntrap '' TERM INT\nexec \"$@\"\n"));
        _fake->add_program(QStringLiteral("cancel-file-wait"), QStringLiteral("cancel-file-wait"));
        const QString helper = QDir(_fake->bin_dir()).filePath(QStringLiteral("cancel-file-wait"));
        // A base-class pointer lets both UID variants share the rest of the test.
        std::unique_ptr<LinuxDockerCompose> backend;
        if (root) {
            auto as_root = std::make_unique<LinuxDockerComposeAs<0>>(make_config(false));
            as_root->helper = helper;
            backend = std::move(as_root);
        } else {
            auto as_user = std::make_unique<UnprivilegedLinuxDockerCompose>(make_config(false));
            as_user->helper = helper;
            backend = std::move(as_user);
        }
        const QString log_path = _fake->path(QStringLiteral("prepare.log"));
        std::atomic<bool> started = false;
        std::future<CommandResult> pending = std::async(std::launch::async, [&] {
            // The helper reports "started" once it is waiting; the cancel file it watches is the
            // log path with ".cancel" appended.
            return backend->_run_elevated_command(
                {QStringLiteral("prepare")}, 60,
                [&](const QString& line) { started = started || line == QLatin1String("started"); },
                log_path);
        });
        QTRY_VERIFY_WITH_TIMEOUT(started.load(), scaled_ms(10'000));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(backend->cancel_current());
        // The fake ends on its own after a minute; a cancel that does not reach it takes that long.
        const int limit_ms = scaled_ms(3000, 60'000);
        QVERIFY(pending.wait_for(std::chrono::milliseconds(limit_ms)) == std::future_status::ready);
        QVERIFY2(clock.elapsed() < limit_ms, qPrintable(QString::number(clock.elapsed())));
        const CommandResult result = pending.get();
        // The cancel file ends the helper with the backend's cancelled exit code and "cancel file
        // seen", and the file is removed afterwards.
        QCOMPARE(result.returncode, LINUX_CANCELLED_EXIT_CODE);
        QCOMPARE(result.stderr_text, QStringLiteral("cancel file seen"));
        QVERIFY(!QFileInfo::exists(log_path + QStringLiteral(".cancel")));
        // The operation stops: no fallback and no further step runs.
        QCOMPARE(backend->_run_elevated_command({QStringLiteral("start-docker")}, 10).returncode,
                 LINUX_CANCELLED_EXIT_CODE);
        QVERIFY(!backend->cancel_current());
    }

    // Operations that exist only on Windows return fixed marker texts without running any program,
    // checked by an empty call list.
    void fixed_results_start_nothing() {
        LinuxDockerCompose backend(make_config(false));
        QCOMPARE(backend.restart_windows().stderr_text, QStringLiteral("TARNIS_WINDOWS_RESTART_UNAVAILABLE_ON_LINUX"));
        QCOMPARE(backend.current_windows_boot_time().stderr_text, QStringLiteral("TARNIS_WINDOWS_BOOT_TIME_UNAVAILABLE_ON_LINUX"));
        QCOMPARE(backend.compact_wsl_disk().stderr_text, QStringLiteral("TARNIS_WSL_COMPACTION_UNAVAILABLE_ON_LINUX"));
        QVERIFY(_fake->calls().isEmpty());
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(LinuxComposeTest)
#include "tst_linux_compose.moc"
