// The prerequisite gate in front of compose runs: blocking states, blockers, Docker start and preparation.
#include "support/line_log.h"
#include "support/wsl_compose_setup.h"

#include <QFileInfo>
#include <QtTest>

using namespace tarnis;
using tarnis::test::LineLog;
using tarnis::test::write_bytes;

namespace {

// Expected stderr when the configured distribution does not exist; `gate_blocker` points the
// config at "Debian", so the text names that distribution, and it is that test's default expected
// text.
const QString DISTRO_MISSING_BLOCKER = QStringLiteral(
    "WSL-Distribution nicht installiert: Debian\n\nBitte zuerst die Voraussetzungen vorbereiten.");
// Expected stderr when the prerequisites marker is absent; the gate refuses the command and does
// not run compose.
const QString NOT_CONFIRMED_BLOCKER = QStringLiteral(
    "Die Tarnis-Voraussetzungen wurden noch nicht bestätigt vorbereitet.\n\nBitte starte den Stack über "
    "Tarnis Manager. Der Manager fragt dann nach und führt die Vorbereitung kontrolliert aus.");
// Line the backend passes to the output callback when it starts the preparation; tests use its
// presence in the `LineLog` to tell whether a preparation was launched.
const QString PREPARATION_LINE =
    QStringLiteral("Docker ist in WSL nicht erreichbar. Der Manager startet die Vorbereitung erneut.");
// Expected stderr, with return code 11, when Docker is down in the distribution and starting it
// fails, whether or not a preparation ran in between.
const QString DOCKER_NOT_STARTED = QStringLiteral(
    "Docker läuft in WSL nicht und konnte nicht automatisch gestartet werden.\nDOCKER_NOT_RUNNING");

} // namespace

// Test class mixing QObject with the `WslComposeSetup` fixture, which supplies the simulated
// distribution, host launches, marker file, probe counters and config used by every test here.
class WslComposeGateTest : public QObject, public tarnis::test::WslComposeSetup {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before all tests; if the fixture cannot be prepared, every test is skipped as
    // failed.
    void initTestCase() { QVERIFY(prepare()); }
    // Runs before every data row, so marker, distribution files and launch records from one row
    // don't leak into the next.
    void init() { reset(); }

    // Only "restart" may start Docker before acting; a plain "stop" against a stopped daemon fails
    // instead of starting it just to stop it again.
    void failed_stop_never_starts_docker_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("starts_docker");
        QTest::newRow("stop") << "stop" << false << false;
        QTest::newRow("restart starts Docker first") << "restart" << true << true;
    }
    void failed_stop_never_starts_docker() {
        QFETCH(QString, action);
        QFETCH(bool, ok);
        QFETCH(bool, starts_docker);
        // Docker is stopped but could be started.
        make_distro({QStringLiteral("docker"), QStringLiteral("service")},
                    {QStringLiteral("startable"), QStringLiteral("compose")});
        // Launch count taken before the call so the final check sees only launches this action
        // caused: starting Docker must never go through an elevated launch.
        const int launches = static_cast<int>(host()->launches().size());
        const CommandResult result = make_backend(config())->service_action(action, QStringLiteral("web"));
        QCOMPARE(result.ok, ok);
        if (!ok) {
            // A failed stop passes the daemon's own connection error through with return code 1,
            // not a gate blocker text.
            QCOMPARE(result.returncode, 1);
            QCOMPARE(result.stderr_text,
                     QStringLiteral("Cannot connect to the Docker daemon at unix:///var/run/docker.sock."));
        }
        // "restart" probes once and records exactly one "docker start" in the service call log;
        // "stop" neither probes nor calls the service.
        QCOMPARE(probe_count(), starts_docker ? 1 : 0);
        QCOMPARE(distro_file(QStringLiteral("state/service.calls")),
                 starts_docker ? QStringLiteral("docker start\n") : QString());
        QCOMPARE(host()->launches().size(), launches);
        QVERIFY(!preparation_ran());
        // The marker survives, so a refused or Docker-starting service action never revokes the
        // prerequisites confirmation.
        QVERIFY(QFileInfo::exists(marker()));
    }

    // Each blocking prerequisite state with the return code all compose entry points must give for
    // it, e.g. "engine_restart_required" gives 3010 and "blocked" gives 20.
    void blocking_state_ends_every_compose_run_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("code");
        QTest::newRow("downloading") << "downloading" << 1;
        QTest::newRow("restart pending") << "engine_restart_required" << 3010;
        QTest::newRow("blocked") << "blocked" << 20;
    }
    void blocking_state_ends_every_compose_run() {
        QFETCH(QString, state);
        QFETCH(int, code);
        // The state file is written without spaces after the colons, while the expected stdout
        // below has them, so a match shows the output is rebuilt from the parsed state rather than
        // copied byte for byte.
        write_bytes(state_file(),
                    QStringLiteral("{\"operationId\":\"op-7\",\"state\":\"%1\",\"note\":\"Prüfung läuft\"}")
                        .arg(state)
                        .toUtf8());
        auto backend = make_backend(config());
        const QString json =
            QStringLiteral("{\"operationId\": \"op-7\", \"state\": \"%1\", \"note\": \"Prüfung läuft\"}")
                .arg(state);
        LineLog lines;
        // The braced list evaluates all four calls before the loop starts, so every entry point,
        // including `down` without a callback and the gateway query, is hit once with the same
        // state file.
        for (const CommandResult& result :
             {backend->run_compose({QStringLiteral("restart")}, 60, lines.callback()), backend->down(),
              backend->up(lines.callback()), backend->wsl_default_gateway_ip()}) {
            QVERIFY(!result.ok);
            QCOMPARE(result.returncode, code);
            QCOMPARE(result.stdout_text, json);
            // stderr carries a fixed machine-readable prefix followed by the raw state name, e.g.
            // "TARNIS_WSL_PREREQUISITE_STATE:blocked".
            QCOMPARE(result.stderr_text, QStringLiteral("TARNIS_WSL_PREREQUISITE_STATE:") + state);
        }
        // No wsl.exe log exists, so the state check ends each call before any wsl.exe process,
        // even the probe.
        QVERIFY(!QFileInfo::exists(records() + QStringLiteral("/wsl.exe.log")));
        QVERIFY(lines.snapshot().isEmpty());
        QVERIFY(!preparation_ran());
        QVERIFY(QFileInfo::exists(marker()));
    }

    // A preparation is expected only where Docker auto-start is on, prerequisites are not skipped
    // and the call is `run_compose`. Success needs the preparation to fix the blocker as well,
    // which the launch hook can do only in the unconfirmed case.
    void gate_blocker_data() {
        QTest::addColumn<bool>("auto_start_wsl_docker");
        QTest::addColumn<bool>("skip");
        QTest::addColumn<QString>("call");    // run_compose or down (which never starts Docker)
        QTest::addColumn<QString>("blocker"); // distribution or unconfirmed
        QTest::addColumn<bool>("prepares");
        QTest::addColumn<bool>("ok");
        QTest::newRow("Docker start switched off") << false << false << "run_compose"
                                                   << "distribution" << false << false;
        QTest::newRow("prerequisites skipped") << true << true << "run_compose"
                                               << "distribution" << false << false;
        QTest::newRow("operation that never starts Docker") << true << false << "down"
                                                            << "distribution" << false << false;
        QTest::newRow("not confirmed, prerequisites skipped") << true << true << "run_compose"
                                                              << "unconfirmed" << false << false;
        QTest::newRow("preparation allowed, distribution still missing") << true << false << "run_compose"
                                                                         << "distribution" << true << false;
        QTest::newRow("preparation allowed, then confirmed") << true << false << "run_compose"
                                                             << "unconfirmed" << true << true;
    }
    void gate_blocker() {
        QFETCH(bool, auto_start_wsl_docker);
        QFETCH(bool, skip);
        QFETCH(QString, call);
        QFETCH(QString, blocker);
        QFETCH(bool, prepares);
        QFETCH(bool, ok);
        AppConfig c = config();
        c.auto_start_wsl_docker = auto_start_wsl_docker;
        c.skip_wsl_prerequisites = skip;
        // Defaults to the missing-distribution text; the unconfirmed branch replaces it.
        QString text = DISTRO_MISSING_BLOCKER;
        if (blocker == QLatin1String("distribution")) {
            // This row never builds a distribution with `make_distro`, so pointing the config at
            // "Debian" leaves it missing and yields the blocker naming it.
            c.wsl_distribution = QStringLiteral("Debian");
        } else {
            // Never confirmed, and the probe finds no compose.
            set_marker(false);
            // Docker runs but the state lacks "compose", so the gate's probe fails and, with the
            // marker cleared, the unconfirmed blocker applies.
            make_distro({QStringLiteral("docker")}, {QStringLiteral("running")});
            text = NOT_CONFIRMED_BLOCKER;
        }
        // The preparation installs what the probe missed.
        host()->set_launch_hook([this] { touch_state(QStringLiteral("compose")); });
        auto backend = make_backend(c);
        const int launches = static_cast<int>(host()->launches().size());
        LineLog lines;
        // "down" is the row whose entry point never starts Docker; with it the gate reports the
        // blocker without preparing, even though the switches would allow it.
        const CommandResult result = call == QLatin1String("down")
                                         ? backend->down(lines.callback())
                                         : backend->run_compose({QStringLiteral("ps")}, 60, lines.callback());
        QCOMPARE(result.ok, ok);
        // Exactly one extra launch, the preparation, when it is expected; none otherwise.
        QCOMPARE(host()->launches().size(), launches + (prepares ? 1 : 0));
        QCOMPARE(preparation_ran(), prepares);
        QCOMPARE(lines.snapshot().contains(PREPARATION_LINE), prepares);
        if (ok) {
            // The preparation confirmed the system, so the gate let the command through.
            QVERIFY(QFileInfo::exists(marker()));
            // After the gate opens, the real "compose ps" call reached wsl.exe with the arguments
            // built from this row's config `c`.
            QVERIFY(wsl_argument_lists().contains(expected_wsl_args(QStringLiteral("compose ps"), c)));
            return;
        }
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text, text);
        QCOMPARE(result.stdout_text, QString());
        // On refusal, every wsl.exe call has "sh" at index 5, so only the gate's shell probe ran
        // and never a compose command.
        for (const QStringList& args : wsl_argument_lists()) {
            QCOMPARE(args.value(5), QStringLiteral("sh")); // at most the gate's probe ran
        }
    }

    // Skipped prerequisites give one probe and code 11 without preparing. Script exit 0 prepares,
    // probes again and still fails with 11. Exit 3010 prepares, skips the second probe and returns
    // ok with code 3010 and empty stderr.
    void docker_start_failure_data() {
        QTest::addColumn<bool>("skip");
        QTest::addColumn<QString>("script_exit"); // exit code of the preparation
        QTest::addColumn<bool>("prepares");
        QTest::addColumn<int>("probes");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("err");
        QTest::newRow("prerequisites skipped")
            << true << "0" << false << 1 << false << 11 << DOCKER_NOT_STARTED;
        QTest::newRow("prepared, Docker still down")
            << false << "0" << true << 2 << false << 11 << DOCKER_NOT_STARTED;
        QTest::newRow("preparation needs a restart") << false << "3010" << true << 1 << true << 3010 << "";
    }
    void docker_start_failure() {
        QFETCH(bool, skip);
        QFETCH(QString, script_exit);
        QFETCH(bool, prepares);
        QFETCH(int, probes);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(QString, err);
        // Sets the fake preparation script's exit code for this test only; the variable is
        // restored when `env` goes out of scope.
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_EXIT", script_exit);
        // Confirmed before, but Docker neither runs nor can be started.
        make_distro({QStringLiteral("docker")}, {QStringLiteral("compose")});
        AppConfig c = config();
        c.skip_wsl_prerequisites = skip;
        const int launches = static_cast<int>(host()->launches().size());
        LineLog lines;
        const CommandResult result =
            make_backend(c)->run_compose({QStringLiteral("restart")}, 60, lines.callback());
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.stderr_text, err);
        QCOMPARE(host()->launches().size(), launches + (prepares ? 1 : 0));
        QCOMPARE(lines.snapshot().contains(PREPARATION_LINE), prepares);
        // The probe count equals all wsl.exe calls, so after the failed start no compose command
        // ran.
        QCOMPARE(probe_count(), probes);
        QCOMPARE(wsl_calls().size(), probes); // no compose command ran
        // The preparation takes the marker away first; only a finished one without restart puts it back.
        QCOMPARE(QFileInfo::exists(marker()), !prepares || script_exit == QLatin1String("0"));
    }
};

QTEST_GUILESS_MAIN(WslComposeGateTest)
#include "tst_wsl_compose_gate.moc"
