/*
 * Checks how WslDockerCompose decides whether Windows can run the Docker stack inside WSL. It
 * covers the start probe script and its exit codes, the prerequisite state file, the ready marker,
 * the Windows build limit, the distribution list read from the registry, and the boot-time and
 * restart helpers. Each test runs on SimulatedWindowsSetup, which gives a simulated host, a
 * distribution directory whose programs and state flags make_distro sets, and record files naming
 * each launched program and its arguments. Data-driven tests pair a _data function with the
 * same-named test through QFETCH. Many checks also prove that nothing ran in WSL by finding no
 * wsl.exe.log record.
 */
#include "backends/wsl_docker_compose.h"
#include "platform/windows_command_line.h"
#include "support/test_support.h"
#include "support/windows_setup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtTest>

using namespace tarnis;
using tarnis::test::fake_program;
using tarnis::test::read_bytes;
using tarnis::test::write_bytes;

namespace {

// Registry key under which installed_distributions and distribution_not_installed create one
// subkey per distribution with a DistributionName value, which decides what installed_wsl_distros
// reports.
const QString LXSS = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Lxss");

// Expected _wsl_command_blocker text when no ready marker exists and the gate's own probe fails,
// as in the "probe fails" row of gate_probes_without_the_marker.
const QString NOT_CONFIRMED_GATE =
    QStringLiteral("Die Tarnis-Voraussetzungen wurden noch nicht bestätigt vorbereitet.\n\nBitte starte den "
                   "Stack über Tarnis "
                   "Manager. Der Manager fragt dann nach und führt die Vorbereitung kontrolliert aus.");
// Expected lead-in of check_prerequisites when the probe fails and no marker was ever written; the
// test appends "\n\nDetails:\n" and the probe output to it.
const QString NOT_PREPARED_CHECK =
    QStringLiteral("Die Tarnis-Voraussetzungen wurden auf diesem System noch nicht vollständig "
                   "vorbereitet.\n\nBitte bestätige die "
                   "Vorbereitung. Der Manager aktualisiert WSL dabei ohne interaktives wsl.exe-Fenster und "
                   "richtet Ubuntu/Docker ein.");

QString numbered_lines(int first, int last) {
    QStringList lines;
    for (int i = first; i <= last; ++i) {
        lines << QStringLiteral("dockerd log line %1").arg(i);
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// Inheriting the simulated setup makes config, host, record, state_file, marker, make_distro,
// distro_root and distro_file available as members in every test.
class WslPrerequisitesTest : public QObject, public tarnis::test::SimulatedWindowsSetup {
    Q_OBJECT

    using SimulatedWindowsSetup::make_backend;
    // The using-declaration keeps the base overload that takes an AppConfig visible next to this
    // one, which builds from the default config; distribution_not_installed needs the other
    // overload.
    std::unique_ptr<WslDockerCompose> make_backend() const { return make_backend(config()); }

    // QVERIFY fails the current test but returns only from this helper, so the calling test goes
    // on running after a failed install.
    void install(const QString& target, const QString& fake) {
        QVERIFY(tarnis::test::install_fake_program(fake, target));
    }

    // Argument record of the recorded wsl.exe: a "program=" line, then one "arg=" line per
    // argument, which start_probe compares line by line.
    QString wsl_record() const { return record(QStringLiteral("wsl.exe.log")); }

    // A null QByteArray deletes the state file so the backend finds no file; any other content is
    // written unchanged, so a non-null but empty array would still create a file.
    void write_state(const QByteArray& content) {
        if (content.isNull()) {
            QFile::remove(state_file());
        } else {
            write_bytes(state_file(), content);
        }
    }

private Q_SLOTS:
    // Runs once before all tests; if set_up fails, the whole test case stops here.
    void initTestCase() { QVERIFY(set_up(QStringLiteral("taskkill.log"), {"FAKE_WSL_DISTROS"})); }
    // Runs before every test function and every data row, so no row sees the distribution,
    // records, state file or marker left by another.
    void init() {
        reset_host();
        clear_records();
        // A null array removes any state file from the previous test.
        write_state(QByteArray());
        set_marker(false);
        // Default distribution: the docker program with the "running" and "compose" flags. Tests
        // that need another setup call make_distro again.
        make_distro({QStringLiteral("docker")}, {QStringLiteral("running"), QStringLiteral("compose")});
    }

    // The script is handed over as a single argument after sh -lc; it is checked for both compose
    // settings.
    void probe_script_travels_unchanged() {
        for (bool compose : {true, false}) {
            const QString script = WslDockerCompose::_wsl_docker_start_probe_script(compose);
            // wsl.exe may hand the text to a shell inside double quotes: nothing in it may expand.
            for (const QChar c : {QLatin1Char('$'), QLatin1Char('"'), QLatin1Char('`'), QLatin1Char('\\'),
                                  QLatin1Char('\n')}) {
                QVERIFY2(!script.contains(c), qPrintable(script));
            }
            // With compose false the script never mentions MISSING_DOCKER_COMPOSE.
            // gate_trusts_the_ready_marker and gate_probes_without_the_marker rely on this to tell
            // from the wsl.exe record whether the compose check ran.
            QCOMPARE(script.contains(QLatin1String("MISSING_DOCKER_COMPOSE")), compose);
        }
    }

    // Each row lists distribution programs and state flags and the expected exit code and stdout.
    // The codes are 0 for ready, 10 with MISSING_DOCKER, 11 with DOCKER_NOT_RUNNING and 12 with
    // MISSING_DOCKER_COMPOSE.
    void start_probe_data() {
        QTest::addColumn<QStringList>("programs");
        QTest::addColumn<QStringList>("state");
        QTest::addColumn<QString>("plugin"); // a path inside the distribution that gets a compose plugin
        QTest::addColumn<bool>("compose");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        const QStringList docker = {QStringLiteral("docker")};
        QTest::newRow("running with compose")
            << docker << QStringList{"running", "compose"} << "" << true << 0 << "";
        QTest::newRow("docker missing")
            << QStringList() << QStringList() << "" << true << 10 << "MISSING_DOCKER";
        QTest::newRow("started by the service")
            << QStringList{"docker", "service"} << QStringList{"startable", "compose"} << "" << true << 0
            << "";
        // docker, service and dockerd all exist, but no flag ever lets docker answer. The probe
        // falls through to starting dockerd itself, then prints the marker followed by the log
        // tail.
        QTest::newRow("daemon never answers")
            << QStringList{"docker", "service", "dockerd"} << QStringList() << "" << true << 11
            << "DOCKER_NOT_RUNNING\n" + numbered_lines(11, 50);
        // Without a dockerd program nothing more can be tried, so only the marker line comes back.
        // Compose false shows that the daemon check decides before any compose check.
        QTest::newRow("no daemon program")
            << docker << QStringList() << "" << false << 11 << "DOCKER_NOT_RUNNING";
        // The "dockerd" flag means the daemon already runs; start_probe checks that no
        // dockerd.calls file appears, so it is not started a second time.
        QTest::newRow("daemon already running") << QStringList{"docker", "dockerd"} << QStringList{"dockerd"}
                                                << "" << true << 11 << "DOCKER_NOT_RUNNING";
        // With systemctl present the probe asks it to restart docker.socket and docker before
        // giving up.
        QTest::newRow("systemd tried") << QStringList{"docker", "systemctl"} << QStringList() << "" << true
                                       << 11 << "DOCKER_NOT_RUNNING";
        QTest::newRow("compose missing")
            << docker << QStringList{"running"} << "" << true << 12 << "MISSING_DOCKER_COMPOSE";
        // Compose missing but not asked for still passes with 0.
        QTest::newRow("compose not asked for") << docker << QStringList{"running"} << "" << false << 0 << "";
        // A stand-alone docker-compose program satisfies the compose check even without the
        // "compose" flag.
        QTest::newRow("stand-alone docker-compose")
            << QStringList{"docker", "docker-compose"} << QStringList{"running"} << "" << true << 0 << "";
        // A plugin file in either cli-plugins directory also satisfies the compose check.
        QTest::newRow("libexec plugin") << docker << QStringList{"running"}
                                        << "usr/libexec/docker/cli-plugins/docker-compose" << true << 0 << "";
        QTest::newRow("lib plugin") << docker << QStringList{"running"}
                                    << "usr/lib/docker/cli-plugins/docker-compose" << true << 0 << "";
    }
    // Builds the row's distribution, optionally places a compose plugin below distro_root, and
    // runs the probe. It then checks the result, the side effects recorded per row in the
    // distribution's state directory, and finally how wsl.exe was called.
    void start_probe() {
        QFETCH(QStringList, programs);
        QFETCH(QStringList, state);
        QFETCH(QString, plugin);
        QFETCH(bool, compose);
        QFETCH(int, code);
        QFETCH(QString, out);
        make_distro(programs, state);
        if (!plugin.isEmpty()) {
            install(distro_root() + QLatin1Char('/') + plugin, QStringLiteral("wsl-distro/docker-compose"));
        }
        auto backend = make_backend();
        const CommandResult result = backend->_run_wsl_docker_start_probe(compose);
        QCOMPARE(result.returncode, code);
        // ok follows returncode: it is true exactly when the code is 0.
        QCOMPARE(result.ok, code == 0);
        QCOMPARE(result.stdout_text, out);

        // Side-effect checks are chosen by the row name, so renaming a row in start_probe_data
        // silently drops its check.
        const QString tag = QString::fromUtf8(QTest::currentDataTag());
        if (tag == QLatin1String("started by the service")) {
            QCOMPARE(distro_file(QStringLiteral("state/service.calls")), QStringLiteral("docker start\n"));
        } else if (tag == QLatin1String("daemon never answers")) {
            // dockerd is started exactly once, however many times docker info is retried.
            QCOMPARE(distro_file(QStringLiteral("state/dockerd.calls")), QStringLiteral("started\n"));
            // The first check and thirty tries.
            QCOMPARE(distro_file(QStringLiteral("state/docker.calls")).count(QStringLiteral("info\n")), 31);
            // The daemon's output lands in /tmp/tarnis-dockerd.log inside the distribution; that
            // file is where the printed tail comes from.
            QVERIFY(QFileInfo(distro_root() + QStringLiteral("/tmp/tarnis-dockerd.log")).size() > 0);
        } else if (tag == QLatin1String("daemon already running")) {
            QVERIFY(!QFileInfo::exists(distro_root() + QStringLiteral("/state/dockerd.calls")));
        } else if (tag == QLatin1String("systemd tried")) {
            QCOMPARE(distro_file(QStringLiteral("state/systemctl.calls")),
                     QStringLiteral("restart docker.socket docker\n"));
        }
        const QStringList args = wsl_record().split(QLatin1Char('\n'));
        // The probe runs in distribution Ubuntu as root via --exec sh -lc, with the whole script
        // as one argument. The first nine record lines must match exactly, whatever follows.
        QCOMPARE(args.mid(0, 9),
                 QStringList({"program=wsl.exe", "arg=-d", "arg=Ubuntu", "arg=-u", "arg=root", "arg=--exec",
                              "arg=sh", "arg=-lc",
                              "arg=" + WslDockerCompose::_wsl_docker_start_probe_script(compose)}));
    }

    // With FAKE_DOCKERD_LINES set to 3 the log is shorter than the tail, so all three lines follow
    // DOCKER_NOT_RUNNING. ScopedEnv holds the variable for this test's scope.
    void short_daemon_log_is_shown_whole() {
        make_distro({QStringLiteral("docker"), QStringLiteral("dockerd")});
        tarnis::test::ScopedEnv env("FAKE_DOCKERD_LINES", QStringLiteral("3"));
        const CommandResult result = make_backend()->_run_wsl_docker_start_probe(false);
        QCOMPARE(result.returncode, 11);
        QCOMPARE(result.stdout_text, "DOCKER_NOT_RUNNING\n" + numbered_lines(1, 3));
    }

    // _probe_wsl_docker_stack puts its reason in stderr_text. This is the probe marker when the
    // script ran, the message of wsl.exe decoded from UTF-16 when wsl.exe refused, or a fallback
    // naming the distribution when wsl.exe printed nothing.
    void probe_failure_texts_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("error");
        QTest::newRow("probe markers") << "missing-docker" << 10 << "MISSING_DOCKER";
        QTest::newRow("wsl.exe message in UTF-16")
            << "unknown-distro" << 1 << "Es ist keine Distribution mit dem angegebenen Namen vorhanden.";
        QTest::newRow("nothing said") << "silent" << 1 << "WSL-Distribution nicht erreichbar: Ubuntu";
    }
    void probe_failure_texts() {
        QFETCH(QString, setup);
        QFETCH(int, code);
        QFETCH(QString, error);
        tarnis::test::ScopedEnv env;
        if (setup == QLatin1String("missing-docker")) {
            make_distro({});
        } else if (setup == QLatin1String("unknown-distro")) {
            // Only Debian is known to the recorded wsl.exe, so asking for the configured Ubuntu
            // fails with code 1 and its message.
            env.set("FAKE_WSL_DISTROS", QStringLiteral("Debian"));
        } else {
            // A wsl.exe that fails without a word.
            env.set("WINDIR", path(QStringLiteral("SilentWindows")));
            env.set("FAKE_EXIT", QStringLiteral("1"));
            install(path(QStringLiteral("SilentWindows/System32/wsl.exe")),
                    QStringLiteral("record-args"));
        }
        const CommandResult result = make_backend()->_probe_wsl_docker_stack();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.stderr_text, error);
    }

    // Maps state file contents to whether commands are blocked, the result code and the JSON text
    // the blocked result carries in stdout.
    void prerequisite_state_data() {
        QTest::addColumn<QByteArray>("content"); // null: no file
        QTest::addColumn<bool>("blocks");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("json");
        // The content starts with a UTF-8 byte order mark and holds nested values, a non-ASCII
        // letter and escaped quotes. The expected text shows the mark dropped, ", " and ": "
        // separators, and members kept in file order rather than sorted.
        const QByteArray detailed = "\xEF\xBB\xBF{\"operationId\":\"op-7\",\"state\":\"downloading\","
                                    "\"detail\":{\"note\":\"\xC3\x9C"
                                    "ber \\\"WSL\\\"\",\"steps\":[1,2.5,null,true]}}";
        QTest::newRow("downloading, members in file order")
            << detailed << true << 1
            << QStringLiteral(
                   "{\"operationId\": \"op-7\", \"state\": \"downloading\", \"detail\": {\"note\": "
                   "\"\u00dcber \\\"WSL\\\"\", \"steps\": [1, 2.5, null, true]}}");
        // preflight, importing and failed block with code 1, like downloading.
        for (const char* state : {"preflight", "importing", "failed"}) {
            QTest::newRow(state) << QByteArray("{\"state\": \"") + state + "\"}" << true << 1
                                 << QStringLiteral("{\"state\": \"%1\"}").arg(QLatin1String(state));
        }
        // Both restart-required states block with code 3010 and keep bootTime in the reported
        // JSON.
        for (const char* state : {"feature_restart_required", "engine_restart_required"}) {
            QTest::newRow(state) << QByteArray("{\"state\":\"") + state +
                                        "\",\"bootTime\":\"2026-03-07T08:15:30Z\"}"
                                 << true << 3010
                                 << QStringLiteral(
                                        "{\"state\": \"%1\", \"bootTime\": \"2026-03-07T08:15:30Z\"}")
                                        .arg(QLatin1String(state));
        }
        // blocked is the only state here that gives code 20.
        QTest::newRow("blocked") << QByteArray("{\"state\": \"blocked\"}") << true << 20
                                 << "{\"state\": \"blocked\"}";
        QTest::newRow("ready") << QByteArray("{\"state\": \"ready\"}") << false << 0 << "";
        // State values are compared case-sensitively, so "Downloading" does not block. A non-text
        // state, a missing state, broken JSON, a top-level array or no file at all also leave
        // commands unblocked.
        QTest::newRow("unknown value") << QByteArray("{\"state\": \"Downloading\"}") << false << 0 << "";
        QTest::newRow("state not a text") << QByteArray("{\"state\": 3}") << false << 0 << "";
        QTest::newRow("no state") << QByteArray("{\"operationId\": \"op-1\"}") << false << 0 << "";
        QTest::newRow("not JSON") << QByteArray("{\"state\": \"downloading\"") << false << 0 << "";
        QTest::newRow("array") << QByteArray("[{\"state\": \"downloading\"}]") << false << 0 << "";
        QTest::newRow("no file") << QByteArray() << false << 0 << "";
    }
    // Checks that _wsl_state_blocks_commands, _wsl_command_blocker, check_prerequisites,
    // ensure_wsl_docker_running and _prerequisite_state_blocked_result agree for each state file.
    void prerequisite_state() {
        QFETCH(QByteArray, content);
        QFETCH(bool, blocks);
        QFETCH(int, code);
        QFETCH(QString, json);
        write_state(content);
        // With the marker set the gate skips its WSL probe, so any blocker seen here comes from
        // the state file alone.
        set_marker(true);
        auto backend = make_backend();
        QCOMPARE(WslDockerCompose::_wsl_state_blocks_commands(backend->wsl_prerequisite_state()), blocks);
        OrderedJson state;
        const QString blocker = backend->_wsl_command_blocker(&state);
        if (!blocks) {
            QCOMPARE(blocker, QString());
            // Even when nothing blocks, the out parameter is left holding a JSON object.
            QVERIFY(state.is_object());
            return;
        }
        const QString value = QString::fromStdString(state["state"].get<std::string>());
        // Example: a file with state "downloading" gives the blocker
        // "TARNIS_WSL_PREREQUISITE_STATE:downloading".
        QCOMPARE(blocker, "TARNIS_WSL_PREREQUISITE_STATE:" + value);
        // All three paths must give the same ok, code, stderr and stdout; the static builder is
        // fed the state parsed by _wsl_command_blocker.
        for (const CommandResult& result :
             {backend->check_prerequisites(), backend->ensure_wsl_docker_running(),
              WslDockerCompose::_prerequisite_state_blocked_result(state)}) {
            QVERIFY(!result.ok);
            QCOMPARE(result.returncode, code);
            QCOMPARE(result.stderr_text, blocker);
            QCOMPARE(result.stdout_text, json);
        }
        // Nothing ran inside WSL while a preparation is pending.
        QVERIFY(!QFileInfo::exists(records() + QStringLiteral("/wsl.exe.log")));
    }

    // The host is switched off Windows after the backend exists, so these checks read the platform
    // at call time. The state file says downloading but is ignored, and the registry and build
    // checks come back empty.
    void no_state_off_windows() {
        write_state("{\"state\": \"downloading\"}");
        auto backend = make_backend();
        host()->set_is_windows(false);
        QVERIFY(backend->wsl_prerequisite_state().empty());
        QVERIFY(backend->installed_wsl_distros().isEmpty());
        QVERIFY(backend->_windows_wsl2_compatibility_error().isEmpty());
    }

    // 19041 is the lowest accepted build and 19040 is rejected. An unknown build is never treated
    // as too old.
    void windows_build_data() {
        QTest::addColumn<int>("build"); // -1: unknown
        QTest::addColumn<bool>("too_old");
        QTest::newRow("Server 2019") << 17763 << true;
        QTest::newRow("one below") << 19040 << true;
        QTest::newRow("first suitable") << 19041 << false;
        QTest::newRow("Windows 11") << 22631 << false;
        QTest::newRow("unknown") << -1 << false;
    }
    void windows_build() {
        QFETCH(int, build);
        QFETCH(bool, too_old);
        // -1 in the data means the host reports no build number.
        host()->set_build_number(build < 0 ? std::nullopt : std::optional<std::uint32_t>(build));
        auto backend = make_backend();
        const QString error = backend->_windows_wsl2_compatibility_error();
        QCOMPARE(!error.isEmpty(), too_old);
        if (!too_old) {
            // A suitable build with the default distribution lets check_prerequisites pass.
            QVERIFY(backend->check_prerequisites().ok);
            return;
        }
        QCOMPARE(
            error,
            QStringLiteral(
                "Dieses Windows ist für den Tarnis WSL2/Docker-Stack zu alt (Build %1).\n\nDer Manager "
                "installiert und startet Docker direkt in WSL2. Dafür wird Windows 10/11 Build 19041 oder "
                "neuer "
                "beziehungsweise Windows Server 2022 oder neuer benötigt.\n\nAuf diesem IPC muss das "
                "Betriebssystem aktualisiert werden. Ein Neustart allein reicht bei Build 17763 / Windows 10 "
                "1809 / Server 2019 nicht aus.")
                .arg(build));
        // The same text becomes the command blocker.
        QCOMPARE(backend->_wsl_command_blocker(), error);
        // Comparing launch counts shows that none of the three commands, prepare_prerequisites
        // included, launches anything on a too-old build.
        const int launches = static_cast<int>(host()->launches().size());
        for (const CommandResult& result :
             {backend->check_prerequisites(), backend->ensure_wsl_docker_running(),
              backend->prepare_prerequisites()}) {
            QVERIFY(!result.ok);
            QCOMPARE(result.returncode, 1);
            QCOMPARE(result.stderr_text, error);
        }
        QCOMPARE(host()->launches().size(), launches);
        QVERIFY(!QFileInfo::exists(records() + QStringLiteral("/wsl.exe.log")));
    }

    // Uses its own stack-local host instead of host(); the no-op deleter stops the shared_ptr from
    // deleting an object it does not own.
    void installed_distributions() {
        SimulatedWindowsHost host;
        WslDockerCompose backend(config(), std::shared_ptr<WindowsHost>(&host, [](WindowsHost*) {}));
        // Without any Lxss subkeys the list is empty.
        QVERIFY(backend.installed_wsl_distros().isEmpty());
        // Subkey {1} is named Debian, {2} has an empty name, {3} is unreadable, {4} has no value
        // and {5} is Ubuntu-22.04. Only named, readable keys are listed, in the order set up here.
        host.set_registry_value(LXSS + QStringLiteral("\\{1}"), QStringLiteral("DistributionName"),
                                QStringLiteral("Debian"));
        host.set_registry_value(LXSS + QStringLiteral("\\{2}"), QStringLiteral("DistributionName"),
                                QString());
        host.set_registry_value(LXSS + QStringLiteral("\\{3}"), QStringLiteral("DistributionName"),
                                QStringLiteral("Hidden"));
        host.set_registry_key_unreadable(LXSS + QStringLiteral("\\{3}"), true);
        host.add_registry_key(LXSS + QStringLiteral("\\{4}"));
        host.set_registry_value(LXSS + QStringLiteral("\\{5}"), QStringLiteral("DistributionName"),
                                QStringLiteral("Ubuntu-22.04"));
        QCOMPARE(backend.installed_wsl_distros(), QStringList({"Debian", "Ubuntu-22.04"}));
    }

    void distribution_not_installed_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("not registered") << "Alpine";
        QTest::newRow("registered without a name") << "";
    }
    // The empty-named key lets the "registered without a name" row show that an empty configured
    // name does not match a nameless registration.
    void distribution_not_installed() {
        QFETCH(QString, name);
        host()->set_registry_value(LXSS + QStringLiteral("\\{9-empty}"), QStringLiteral("DistributionName"),
                                  QString());
        AppConfig c = config();
        c.wsl_distribution = name;
        auto backend = make_backend(c);
        // check_prerequisites and _wsl_command_blocker share the first line but end with different
        // advice.
        QCOMPARE(backend->check_prerequisites().stderr_text,
                 "WSL-Distribution nicht installiert: " + name +
                     "\n\nDer Manager kann WSL und Ubuntu vorbereiten, wenn du die Vorbereitung startest.");
        QCOMPARE(backend->_wsl_command_blocker(), "WSL-Distribution nicht installiert: " + name +
                                                      "\n\nBitte zuerst die Voraussetzungen vorbereiten.");
        // ensure_wsl_docker_running fails with 1 and, like the checks above, never starts wsl.exe.
        QCOMPARE(backend->ensure_wsl_docker_running().returncode, 1);
        QVERIFY(!QFileInfo::exists(records() + QStringLiteral("/wsl.exe.log")));
    }

    // With WINDIR pointing at an empty directory, wsl.exe can only be found on PATH. If PATH has
    // one, the missing case cannot be produced and the test is skipped.
    void wsl_missing() {
        tarnis::test::ScopedEnv env("WINDIR", path(QStringLiteral("EmptyWindows")));
        if (!QStandardPaths::findExecutable(QStringLiteral("wsl.exe")).isEmpty()) {
            QSKIP("a wsl.exe is on the PATH of this machine");
        }
        auto backend = make_backend();
        const CommandResult check = backend->check_prerequisites();
        QCOMPARE(check.returncode, 1);
        QCOMPARE(check.stderr_text, QStringLiteral("WSL fehlt oder wsl.exe ist nicht im PATH."));
        QCOMPARE(
            backend->_wsl_command_blocker(),
            QStringLiteral(
                "WSL fehlt oder wsl.exe ist nicht im PATH. Bitte zuerst die Voraussetzungen vorbereiten."));
    }

    void gate_trusts_the_ready_marker() {
        // Docker is stopped but can be started; with the marker the gate does not probe at all.
        make_distro({QStringLiteral("docker"), QStringLiteral("service")},
                    {QStringLiteral("startable"), QStringLiteral("compose")});
        set_marker(true);
        auto backend = make_backend();
        // An empty blocker and no wsl.exe record show the gate decided from the marker alone.
        QCOMPARE(backend->_wsl_command_blocker(), QString());
        QVERIFY(!QFileInfo::exists(records() + QStringLiteral("/wsl.exe.log")));
        // ensure then starts docker through service, and its script carries no compose check.
        const CommandResult ensured = backend->ensure_wsl_docker_running();
        QVERIFY2(ensured.ok, qPrintable(ensured.stderr_text));
        QCOMPARE(distro_file(QStringLiteral("state/service.calls")), QStringLiteral("docker start\n"));
        // That start ran without the compose check.
        QVERIFY(!wsl_record().contains(QLatin1String("MISSING_DOCKER_COMPOSE")));
    }

    // Without the marker the gate runs the probe with the compose check. Passing writes the
    // marker; failing yields NOT_CONFIRMED_GATE.
    void gate_probes_without_the_marker_data() {
        QTest::addColumn<QStringList>("programs");
        QTest::addColumn<QStringList>("state");
        QTest::addColumn<QString>("blocker");
        QTest::newRow("probe passes and confirms")
            << QStringList{"docker"} << QStringList{"running", "compose"} << "";
        QTest::newRow("probe fails") << QStringList{"docker"} << QStringList{"running"} << NOT_CONFIRMED_GATE;
    }
    void gate_probes_without_the_marker() {
        QFETCH(QStringList, programs);
        QFETCH(QStringList, state);
        QFETCH(QString, blocker);
        make_distro(programs, state);
        auto backend = make_backend();
        QCOMPARE(backend->_wsl_command_blocker(), blocker);
        QVERIFY(wsl_record().contains(QLatin1String("MISSING_DOCKER_COMPOSE")));
        // The marker exists exactly when the gate passed, and it holds "ready\n".
        QCOMPARE(QFileInfo::exists(marker()), blocker.isEmpty());
        if (blocker.isEmpty()) {
            QCOMPARE(read_bytes(marker()), QByteArray("ready\n"));
        } else {
            // After a failed gate, ensure_wsl_docker_running also returns 1 with the same blocker
            // text.
            const CommandResult ensured = backend->ensure_wsl_docker_running();
            QCOMPARE(ensured.returncode, 1);
            QCOMPARE(ensured.stderr_text, blocker);
        }
    }

    // The marker decides how a failed probe is reported: never confirmed wraps it in
    // NOT_PREPARED_CHECK, while confirmed before shows the bare probe marker.
    void check_prerequisites_outcomes_data() {
        QTest::addColumn<QStringList>("programs");
        QTest::addColumn<QStringList>("state");
        QTest::addColumn<bool>("marker");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("error");
        QTest::newRow("ready") << QStringList{"docker"} << QStringList{"running", "compose"} << false << 0
                               << "";
        // Example: no docker and no marker gives code 10 and NOT_PREPARED_CHECK +
        // "\n\nDetails:\nMISSING_DOCKER".
        QTest::newRow("never confirmed") << QStringList() << QStringList() << false << 10
                                         << NOT_PREPARED_CHECK + "\n\nDetails:\nMISSING_DOCKER";
        QTest::newRow("confirmed before") << QStringList() << QStringList() << true << 10 << "MISSING_DOCKER";
        QTest::newRow("compose gone, confirmed before")
            << QStringList{"docker"} << QStringList{"running"} << true << 12 << "MISSING_DOCKER_COMPOSE";
    }
    void check_prerequisites_outcomes() {
        QFETCH(QStringList, programs);
        QFETCH(QStringList, state);
        QFETCH(bool, marker);
        QFETCH(int, code);
        QFETCH(QString, error);
        make_distro(programs, state);
        set_marker(marker);
        const CommandResult result = make_backend()->check_prerequisites();
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.ok, code == 0);
        QCOMPARE(result.stderr_text, error);
        if (code == 0) {
            QVERIFY(QFileInfo::exists(this->marker()));
        } else {
            // stdout holds only the probe output, the text after the last newline of the error,
            // e.g. "MISSING_DOCKER".
            QCOMPARE(result.stdout_text, error.section(QLatin1Char('\n'), -1));
            // A failed check never takes the marker away, nor writes it.
            QCOMPARE(QFileInfo::exists(this->marker()), marker);
        }
    }

    // answers is a shell snippet written into the distribution's state directory; it replies to a
    // version query with the given text.
    void check_refuses_an_old_compose_data() {
        QTest::addColumn<QStringList>("state");
        QTest::addColumn<QString>("answers");
        QTest::addColumn<QString>("found");
        // Only a stand-alone v1 in the distribution: the plugin is not there.
        QTest::newRow("Compose v1")
            << QStringList{"running"}
            << "[ \"$1\" = version ] && { echo 'docker-compose version 1.29.2, build unknown'; exit 0; }"
            << "1.29.2";
        QTest::newRow("early v2 plugin")
            << QStringList{"running", "compose"}
            << "[ \"$1 $2\" = 'compose version' ] && { echo 'Docker Compose version v2.20.2'; exit 0; }"
            << "2.20.2";
        // Without an answers file the default compose version is accepted, the check passes and
        // the marker is written.
        QTest::newRow("current plugin") << QStringList{"running", "compose"} << ""
                                        << "";
    }
    void check_refuses_an_old_compose() {
        QFETCH(QStringList, state);
        QFETCH(QString, answers);
        QFETCH(QString, found);
        make_distro({QStringLiteral("docker"), QStringLiteral("docker-compose")}, state);
        if (!answers.isEmpty()) {
            write_bytes(distro_root() + QStringLiteral("/state/answers.sh"), answers.toUtf8());
        }
        const CommandResult result = make_backend()->check_prerequisites();
        if (found.isEmpty()) {
            QVERIFY2(result.ok, qPrintable(result.stderr_text));
            QVERIFY(QFileInfo::exists(marker()));
            return;
        }
        // A too-old compose fails with code 1, names the found version against the required
        // 2.24.0, and leaves no marker.
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1);
        QVERIFY2(result.stderr_text.startsWith(
                     QStringLiteral("Docker Compose %1 ist zu alt für die Compose-Datei des "
                                    "Tarnis-Stacks; benötigt wird Docker Compose 2.24.0 oder neuer.")
                         .arg(found)),
                 qPrintable(result.stderr_text));
        QVERIFY(!QFileInfo::exists(marker()));
    }

    // With the marker set, ensure skips the gate and goes straight to starting docker. Its stderr
    // puts a German sentence before the probe output, while stdout keeps the marker and a two-line
    // log.
    void ensure_reports_a_daemon_that_does_not_start() {
        make_distro({QStringLiteral("docker"), QStringLiteral("dockerd")});
        tarnis::test::ScopedEnv env("FAKE_DOCKERD_LINES", QStringLiteral("2"));
        set_marker(true);
        const CommandResult result = make_backend()->ensure_wsl_docker_running();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 11);
        QCOMPARE(result.stdout_text, "DOCKER_NOT_RUNNING\n" + numbered_lines(1, 2));
        QCOMPARE(result.stderr_text,
                 "Docker läuft in WSL nicht und konnte nicht automatisch gestartet werden.\n"
                 "DOCKER_NOT_RUNNING\n" +
                     numbered_lines(1, 2));
    }

    // wsl.exe exits 3 with no output; the code passes through and the fallback sentence stands in
    // for the missing probe text.
    void ensure_without_any_output() {
        tarnis::test::ScopedEnv env("WINDIR", path(QStringLiteral("SilentWindows")));
        env.set("FAKE_EXIT", QStringLiteral("3"));
        install(path(QStringLiteral("SilentWindows/System32/wsl.exe")),
                QStringLiteral("record-args"));
        set_marker(true);
        const CommandResult result = make_backend()->ensure_wsl_docker_running();
        QCOMPARE(result.returncode, 3);
        QCOMPARE(result.stderr_text,
                 QStringLiteral("Docker läuft in WSL nicht und konnte nicht automatisch gestartet "
                                "werden.\nDocker konnte in WSL nicht gestartet werden."));
    }

    // The first row is a padded first line followed by noise: the expected value is that line
    // trimmed and the noise dropped.
    void boot_time_data() {
        QTest::addColumn<QString>("ps_out");
        QTest::addColumn<QString>("ps_err");
        QTest::addColumn<QString>("exit");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("result_out");
        QTest::addColumn<QString>("result_err");
        QTest::newRow("boot time") << "  2026-03-07T08:15:30.1234567Z  \nnoise"
                                   << ""
                                   << "0" << true << "2026-03-07T08:15:30.1234567Z"
                                   << "";
        // Empty output with exit 0 is still a failure, reported as "Windows boot time is empty.".
        QTest::newRow("empty") << ""
                               << ""
                               << "0" << false << ""
                               << "Windows boot time is empty.";
        QTest::newRow("failed query") << ""
                                      << "Windows boot time is unavailable."
                                      << "1" << false << ""
                                      << "Windows boot time is unavailable.";
    }
    void boot_time() {
        QFETCH(QString, ps_out);
        QFETCH(QString, ps_err);
        QFETCH(QString, exit);
        QFETCH(bool, ok);
        QFETCH(QString, result_out);
        QFETCH(QString, result_err);
        tarnis::test::ScopedEnv env("FAKE_PS_STDOUT", ps_out);
        env.set("FAKE_PS_STDERR", ps_err);
        env.set("FAKE_PS_EXIT", exit);
        const CommandResult result = make_backend()->current_windows_boot_time();
        QCOMPARE(result.ok, ok);
        // returncode is the PowerShell exit code, except that exit 0 with unusable output becomes
        // 1.
        QCOMPARE(result.returncode, exit.toInt() == 0 && !ok ? 1 : exit.toInt());
        QCOMPARE(result.stdout_text, result_out);
        QCOMPARE(result.stderr_text, result_err);
        const QStringList args =
            QString::fromUtf8(read_bytes(records() + QStringLiteral("/powershell.exe.log")))
                .split(QLatin1Char('\n'));
        // Fixed PowerShell options come first; the ninth entry is the command itself, taken from
        // the record and examined below.
        QCOMPARE(args.mid(0, 9),
                 QStringList({"program=powershell.exe", "arg=-NoProfile", "arg=-NonInteractive",
                              "arg=-ExecutionPolicy", "arg=Bypass", "arg=-WindowStyle", "arg=Hidden",
                              "arg=-Command", args.value(8)}));
        const QString command = args.value(8);
        // The command must read LastBootUpTime of Win32_OperatingSystem through Get-CimInstance,
        // convert it to UTC, format it with 'o', and carry the unavailable message and "Stop".
        for (const char* part :
             {"Get-CimInstance", "Win32_OperatingSystem", "LastBootUpTime", "ToUniversalTime()",
              "ToString('o')", "'Windows boot time is unavailable.'", "Stop"}) {
            QVERIFY2(command.contains(QLatin1String(part)), part);
        }
    }

    // Restart outcomes: accepted, elevation prompt declined, shutdown.exe failing with its own
    // code, and not on Windows.
    void restart_windows_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("error");
        QTest::newRow("accepted") << "" << true << 0 << "";
        QTest::newRow("prompt declined")
            << "decline" << false << 1223 << "TARNIS_WINDOWS_RESTART_UAC_CANCELED";
        QTest::newRow("refused") << "exit-1190" << false << 1190 << "TARNIS_ELEVATED_PROCESS_EXIT_CODE:1190";
        QTest::newRow("not Windows") << "linux" << false << 1
                                     << "Windows restart is only available on Windows.";
    }
    void restart_windows() {
        QFETCH(QString, setup);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(QString, error);
        tarnis::test::ScopedEnv env;
        if (setup == QLatin1String("decline")) {
            // A launch error of 1223 from the host comes back as code 1223 with the cancel text.
            host()->set_launch_error(1223);
        } else if (setup == QLatin1String("exit-1190")) {
            // A shutdown.exe exit code of 1190 is passed through, and its number is appended to
            // the stderr prefix.
            env.set("FAKE_SHUTDOWN_EXIT", QStringLiteral("1190"));
        }
        auto backend = make_backend();
        // Switched after the backend exists, so restart_windows checks the platform when called.
        if (setup == QLatin1String("linux")) {
            host()->set_is_windows(false);
        }
        const int launches = static_cast<int>(host()->launches().size());
        const CommandResult result = backend->restart_windows();
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.stderr_text, error);
        if (setup == QLatin1String("linux")) {
            QCOMPARE(host()->launches().size(), launches);
            return;
        }
        // Except off Windows, a launch of shutdown.exe from System32 is attempted whatever the
        // outcome, with the same parameters.
        const SimulatedWindowsHost::Launch launch = host()->launches().constLast();
        QCOMPARE(launch.file, path(QStringLiteral("Windows/System32/shutdown.exe")));
        QCOMPARE(launch.directory, path(QStringLiteral("Windows/System32")));
        QCOMPARE(launch.parameters,
                 QStringLiteral("/r /t 0 /d p:4:2 /c \"Tarnis prerequisite installation\""));
        // Only an accepted launch actually runs shutdown.exe; its record shows the quoted comment
        // arriving as one argument.
        if (ok) {
            QCOMPARE(QString::fromUtf8(read_bytes(records() + QStringLiteral("/shutdown.exe.log")))
                         .split(QLatin1Char('\n'))
                         .mid(0, 8),
                     QStringList({"program=shutdown.exe", "arg=/r", "arg=/t", "arg=0", "arg=/d", "arg=p:4:2",
                                  "arg=/c", "arg=Tarnis prerequisite installation"}));
        }
    }

    // Off Windows, current_windows_boot_time fails with 1 and never starts PowerShell.
    void boot_time_needs_windows() {
        auto backend = make_backend();
        host()->set_is_windows(false);
        const CommandResult result = backend->current_windows_boot_time();
        QCOMPARE(result.stderr_text, QStringLiteral("Windows boot time is only available on Windows."));
        QCOMPARE(result.returncode, 1);
        QVERIFY(!QFileInfo::exists(records() + QStringLiteral("/powershell.exe.log")));
    }

    // Marking writes "ready\n" to the marker path, and clearing removes it. A second clear with no
    // file present must not fail. The state file lives under the configured root in Tarnis/Cache.
    void ready_marker_helpers() {
        auto backend = make_backend();
        QVERIFY(!backend->_prerequisites_ready());
        backend->_mark_prerequisites_ready();
        QVERIFY(backend->_prerequisites_ready());
        QCOMPARE(read_bytes(marker()), QByteArray("ready\n"));
        QCOMPARE(backend->_prerequisites_ready_marker(), marker());
        backend->_clear_prerequisites_ready();
        QVERIFY(!backend->_prerequisites_ready());
        backend->_clear_prerequisites_ready();
        QCOMPARE(backend->_wsl_prerequisite_state_file(),
                 config().hollowmark_root + QStringLiteral("/Tarnis/Cache/wsl-prerequisites-state.json"));
    }

    void result_predicates() {
        // A failed result blocks, and so does an ok result with code 3010 or 194; ok with 0 does
        // not.
        QVERIFY(WslDockerCompose::_is_blocking_prerequisite_result({false, {}, {}, 1}));
        QVERIFY(WslDockerCompose::_is_blocking_prerequisite_result({true, {}, {}, 3010}));
        QVERIFY(WslDockerCompose::_is_blocking_prerequisite_result({true, {}, {}, 194}));
        QVERIFY(!WslDockerCompose::_is_blocking_prerequisite_result({true, {}, {}, 0}));
        // Only the code counts: 194 as code is a restart, while code 1 with "3010" and "194" as
        // texts is not.
        QVERIFY(WslDockerCompose::_is_restart_required_result(194, {}, {}));
        QVERIFY(
            !WslDockerCompose::_is_restart_required_result(1, QStringLiteral("3010"), QStringLiteral("194")));
    }
};

// Q_OBJECT in a class defined in this .cpp needs the generated moc file included below; the
// GUI-less main uses a QCoreApplication.
QTEST_GUILESS_MAIN(WslPrerequisitesTest)
#include "tst_wsl_prerequisites.moc"
