// The compose and docker commands of the Windows backend as wsl.exe gets them and as bash runs them.
#include "support/line_log.h"
#include "support/wsl_compose_setup.h"

#include <QFileInfo>
#include <QtTest>

using namespace tarnis;
using tarnis::test::PROJECT_DIR;
using tarnis::test::QUOTED_COMPOSE_FILE;
using tarnis::test::QUOTED_PROJECT_DIR;
using tarnis::test::ROOT_PREFIX;
using tarnis::test::DistroCall;
using tarnis::test::LineLog;
using tarnis::test::read_bytes;

namespace {

// 64 hexadecimal digits with capitals, as Docker may print them; the manager works with the lower-case id.
const QString LAYER_ID = QStringLiteral("4F2AB9C0DE1234567890ABCDEF4F2AB9C0DE1234567890ABCDEF0123456789AB");

} // namespace

// Test class that gets its helpers from the WslComposeSetup base, such as config, make_backend,
// wsl_argument_lists, work_calls, set_answers and touch_state. Each test builds a backend from an
// AppConfig and runs one operation. It then compares the argument lists wsl.exe received with the
// docker calls that were recorded inside the distribution root, where distro_root() gives the
// folder the project paths are resolved under.
class WslComposeCommandsTest : public QObject, public tarnis::test::WslComposeSetup {
    Q_OBJECT

    // What the database and web access steps add after a successful start of the whole stack.
    QString network_access_output() const {
        // Expected tail of stdout from the "mongo-probe" step: blank lines, a port map whose
        // HostPort is mongo_port(), then the access message. The 46000 in the message is fixed
        // text; only the JSON port follows mongo_port().
        return QStringLiteral("\n\n{\"27017/tcp\":[{\"HostIp\":\"127.0.0.1\",\"HostPort\":\"%1\"}]}\n\n"
                              "Netzwerkzugriff auf Port 46000 ist eingerichtet.")
            .arg(mongo_port());
    }

private Q_SLOTS:
    // Runs once for the whole class, and a failed prepare() stops every test before it starts.
    void initTestCase() { QVERIFY(prepare()); }
    // Runs before every test function and every data row. The comparisons below check the whole
    // recorded call lists, so calls left over from an earlier row would make them fail.
    void init() { reset(); }

    // Each row holds the exact bash script. It first changes into the project folder under /mnt/c,
    // then tries four ways of running compose in a fixed order: the docker compose subcommand, the
    // plugin binary in libexec, the plugin binary in lib, and stand-alone docker-compose. Every
    // branch except the last is chosen by a silenced `version` check.
    void compose_script_text_data() {
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QString>("project_dir");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("script");
        // With remote on, '--profile' 'remote' goes before the subcommand in every one of the four
        // branches.
        QTest::newRow("down, remote on")
            << true << PROJECT_DIR << "docker-compose.yml"
            << "cd '/mnt/c/Hollowmark/Tarnis-Deploy/docker' && if docker compose version >/dev/null 2>&1; "
               "then docker "
               "compose -f 'docker-compose.yml' '--profile' 'remote' 'down' '--remove-orphans'; elif "
               "/usr/libexec/docker/cli-plugins/docker-compose version >/dev/null 2>&1; then "
               "/usr/libexec/docker/cli-plugins/docker-compose -f 'docker-compose.yml' '--profile' 'remote' "
               "'down' "
               "'--remove-orphans'; elif /usr/lib/docker/cli-plugins/docker-compose version >/dev/null 2>&1; "
               "then "
               "/usr/lib/docker/cli-plugins/docker-compose -f 'docker-compose.yml' '--profile' 'remote' "
               "'down' "
               "'--remove-orphans'; else docker-compose -f 'docker-compose.yml' '--profile' 'remote' 'down' "
               "'--remove-orphans'; fi";
        QTest::newRow("down, remote off")
            << false << PROJECT_DIR << "docker-compose.yml"
            << "cd '/mnt/c/Hollowmark/Tarnis-Deploy/docker' && if docker compose version >/dev/null 2>&1; "
               "then docker "
               "compose -f 'docker-compose.yml' 'down' '--remove-orphans'; elif "
               "/usr/libexec/docker/cli-plugins/docker-compose version >/dev/null 2>&1; then "
               "/usr/libexec/docker/cli-plugins/docker-compose -f 'docker-compose.yml' 'down' "
               "'--remove-orphans'; elif "
               "/usr/lib/docker/cli-plugins/docker-compose version >/dev/null 2>&1; then "
               "/usr/lib/docker/cli-plugins/docker-compose -f 'docker-compose.yml' 'down' "
               "'--remove-orphans'; else "
               "docker-compose -f 'docker-compose.yml' 'down' '--remove-orphans'; fi";
        // A single quote inside a value is written as close quote, escaped quote, open quote, so
        // it's becomes 'it'\''s'; the backslash is doubled only because of the C++ literal. Blanks
        // need no escaping inside single quotes.
        QTest::newRow("quote and blank in folder and file")
            << false << QUOTED_PROJECT_DIR << QUOTED_COMPOSE_FILE
            << "cd '/mnt/c/Hollowmark/it'\\''s Tarnis Deploy/docker' && if docker compose version >/dev/null "
               "2>&1; "
               "then docker compose -f 'it'\\''s compose.yml' 'down' '--remove-orphans'; elif "
               "/usr/libexec/docker/cli-plugins/docker-compose version >/dev/null 2>&1; then "
               "/usr/libexec/docker/cli-plugins/docker-compose -f 'it'\\''s compose.yml' 'down' "
               "'--remove-orphans'; "
               "elif /usr/lib/docker/cli-plugins/docker-compose version >/dev/null 2>&1; then "
               "/usr/lib/docker/cli-plugins/docker-compose -f 'it'\\''s compose.yml' 'down' "
               "'--remove-orphans'; else "
               "docker-compose -f 'it'\\''s compose.yml' 'down' '--remove-orphans'; fi";
    }
    void compose_script_text() {
        QFETCH(bool, remote);
        QFETCH(QString, project_dir);
        QFETCH(QString, file);
        QFETCH(QString, script);
        // Starts from the base config for the row's remote flag, then replaces only the folder and
        // file that the script text depends on.
        AppConfig c = config(remote);
        c.compose_project_dir = project_dir;
        c.compose_file = file;
        auto backend = make_backend(c);
        // Rebuilds the arguments down() is expected to pass, so that the same list can be checked
        // against _compose_cmd and against what bash finally ran.
        QStringList args =
            remote ? QStringList{QStringLiteral("--profile"), QStringLiteral("remote")} : QStringList();
        args << QStringLiteral("down") << QStringLiteral("--remove-orphans");
        // The arguments after wsl.exe are ROOT_PREFIX, then bash -lc with the whole script as one
        // argument.
        const QStringList expected =
            ROOT_PREFIX + QStringList{QStringLiteral("bash"), QStringLiteral("-lc"), script};
        // _compose_cmd returns the complete command line, including the wsl.exe path under the
        // test's Windows folder.
        QCOMPARE(backend->_compose_cmd(args),
                 QStringList{path(QStringLiteral("Windows/System32/wsl.exe"))} + expected);

        // down() must produce exactly the command that _compose_cmd built; the recorded lists hold
        // only the arguments, so the wsl.exe path is left off here.
        const CommandResult result = backend->down();
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(wsl_argument_lists(), QList<QStringList>{expected});
        // Docker was not started for it, and bash ran the plugin branch in the project folder.
        QCOMPARE(probe_count(), 0);
        const QList<DistroCall> calls = work_calls();
        QCOMPARE(calls.size(), 1);
        // /bin/docker as the program means bash took the first branch, the docker compose
        // subcommand.
        QCOMPARE(calls.first().program, QStringLiteral("/bin/docker"));
        // compose -f file followed by the same words shows bash split the quoted script back into
        // the original arguments.
        QCOMPARE(calls.first().args, QStringList({"compose", "-f", file}) + args);
        // The cd target resolved under the distribution root, so the first step of the script ran
        // before compose.
        QCOMPARE(calls.first().cwd, distro_root() + project_dir);
    }

    // Each row lists short descriptions, and expected_wsl_args turns each one into one expected
    // wsl.exe call. "probe" and "mongo-probe" are keywords of the base. "compose ..." and "docker
    // ..." are split into words for the distro-side comparison.
    void argument_lists_data() {
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("expected");
        // Operations whose calls differ only by the profile are generated for both remote values.
        // The trailing blank in p makes "compose " + p + "stop" read "compose --profile remote
        // stop", or "compose stop".
        for (bool remote : {false, true}) {
            const QString p = remote ? QStringLiteral("--profile remote ") : QString();
            const char* tag = remote ? "remote on" : "remote off";
            // ps runs the JSON listing and then docker inspect on the id aaaaaaaaaaaa, the id that
            // listing reports.
            QTest::addRow("ps, %s", tag)
                << remote << "ps"
                << QStringList{"compose " + p + "ps --all --format json", "docker inspect aaaaaaaaaaaa"};
            QTest::addRow("services, %s", tag)
                << remote << "services" << QStringList{"compose " + p + "config --services"};
            QTest::addRow("down, %s", tag)
                << remote << "down" << QStringList{"compose " + p + "down --remove-orphans"};
            QTest::addRow("logs, %s", tag)
                << remote << "logs" << QStringList{"compose " + p + "logs --no-color --tail 1000"};
            QTest::addRow("logs of one service since, %s", tag)
                << remote << "logs-since"
                << QStringList{"compose " + p + "logs --no-color --since 2026-03-07T08:15:30 api"};
            QTest::addRow("logs of two services, %s", tag)
                << remote << "logs-two"
                << QStringList{"compose " + p + "logs --no-color --tail 1000 api web"};
            QTest::addRow("stop stack, %s", tag) << remote << "stop" << QStringList{"compose " + p + "stop"};
            // Restarting the whole stack is wrapped in probe and mongo-probe. Restarting one
            // service such as api gets only the probe.
            QTest::addRow("restart stack, %s", tag)
                << remote << "restart-stack"
                << QStringList{"probe", "compose " + p + "restart", "mongo-probe"};
            QTest::addRow("stop api, %s", tag)
                << remote << "stop-api" << QStringList{"compose " + p + "stop api"};
            QTest::addRow("restart api, %s", tag)
                << remote << "restart-api" << QStringList{"probe", "compose " + p + "restart api"};
            // A start becomes "up -d". Starting mongodb also brings up mongo-setup and ends with
            // mongo-probe; starting web has no mongo-probe.
            QTest::addRow("start mongodb, %s", tag)
                << remote << "start-mongodb"
                << QStringList{"probe", "compose " + p + "up -d mongodb mongo-setup", "mongo-probe"};
            QTest::addRow("start web, %s", tag)
                << remote << "start-web" << QStringList{"probe", "compose " + p + "up -d web"};
        }
        // These sequences differ in more than the profile word, so they are written out per remote
        // value. The listing asks compose for the services of every profile with "--profile *".
        const QString listing = QStringLiteral("compose --profile * config --services");
        const QString removal =
            QStringLiteral("compose rm --stop --force tarnis-remote-gateway tarnis-remote-agent");
        const QString core = QStringLiteral("mongodb api ingestion web");
        const QString all = core + QStringLiteral(" tarnis-remote-gateway tarnis-remote-agent");
        // With remote off, the two remote services are removed before the core services come up.
        // The up names its services explicitly and carries no --profile in either mode.
        QTest::addRow("up, remote off")
            << false << "up"
            << QStringList{"probe", listing, removal, "compose up -d --remove-orphans " + core,
                           "mongo-probe"};
        QTest::addRow("up, remote on")
            << true << "up"
            << QStringList{"probe", listing, "compose up -d --remove-orphans " + all, "mongo-probe"};
        QTest::addRow("start stack, remote off")
            << false << "start-stack"
            << QStringList{"probe", listing, removal, "compose up -d --remove-orphans " + core,
                           "mongo-probe"};
        // restart lists services and removes the remote ones before the probe, which is the
        // reverse of up, where the probe comes first.
        QTest::addRow("restart, remote off")
            << false << "restart"
            << QStringList{listing, removal, "probe", "compose restart " + core, "mongo-probe"};
        QTest::addRow("restart, remote on")
            << true << "restart" << QStringList{listing, "probe", "compose restart " + all, "mongo-probe"};
        // Even when the gateway is named explicitly, its start carries --profile remote.
        QTest::addRow("start gateway, remote on")
            << true << "start-gateway"
            << QStringList{"probe", "compose --profile remote up -d tarnis-remote-gateway"};
    }
    void argument_lists() {
        QFETCH(bool, remote);
        QFETCH(QString, operation);
        QFETCH(QStringList, expected);
        const AppConfig c = config(remote);
        auto backend = make_backend(c);
        const QString api = QStringLiteral("api");
        CommandResult result;
        if (operation == QLatin1String("ps")) {
            result = backend->ps();
            // The image tag 1.4.0 isn't in the plain listing that
            // ps_falls_back_to_the_plain_listing expects, so seeing it here shows the inspect
            // result was merged into the ps output.
            QVERIFY(result.stdout_text.contains(QStringLiteral("1.4.0")));
        } else if (operation == QLatin1String("services")) {
            result = backend->compose_services();
            // The service list is the same four core services for both remote values.
            QCOMPARE(result.stdout_text, QStringLiteral("mongodb\napi\ningestion\nweb"));
        } else if (operation == QLatin1String("down")) {
            result = backend->down();
        } else if (operation == QLatin1String("logs")) {
            result = backend->logs();
        } else if (operation == QLatin1String("logs-since")) {
            result = backend->logs({api}, QStringLiteral("2026-03-07T08:15:30"));
        } else if (operation == QLatin1String("logs-two")) {
            result = backend->logs({api, QStringLiteral("web")});
        } else if (operation == QLatin1String("stop")) {
            result = backend->service_action(QStringLiteral("stop"));
        } else if (operation == QLatin1String("restart-stack")) {
            result = backend->service_action(QStringLiteral("restart"));
        } else if (operation == QLatin1String("stop-api")) {
            result = backend->service_action(QStringLiteral("stop"), api);
        } else if (operation == QLatin1String("restart-api")) {
            result = backend->service_action(QStringLiteral("restart"), api);
        } else if (operation == QLatin1String("start-mongodb")) {
            result = backend->service_action(QStringLiteral("start"), QStringLiteral("mongodb"));
        } else if (operation == QLatin1String("start-web")) {
            result = backend->service_action(QStringLiteral("start"), QStringLiteral("web"));
        } else if (operation == QLatin1String("start-gateway")) {
            result =
                backend->service_action(QStringLiteral("start"), QStringLiteral("tarnis-remote-gateway"));
        } else if (operation == QLatin1String("start-stack")) {
            result = backend->service_action(QStringLiteral("start"));
        } else if (operation == QLatin1String("up")) {
            result = backend->up();
        } else if (operation == QLatin1String("restart")) {
            result = backend->restart();
        } else {
            // Catches a data row whose operation name matches no branch, which would otherwise
            // pass with a default result.
            QFAIL("unknown operation");
        }
        QVERIFY2(result.ok, qPrintable(result.stderr_text));

        // Both expectations come from the same descriptions: one in the form wsl.exe gets, one in
        // the form docker gets inside the distribution.
        QList<QStringList> wsl_expected;
        QList<QStringList> distro_expected;
        for (const QString& description : expected) {
            wsl_expected << expected_wsl_args(description, c);
            const QStringList words = description.split(QLatin1Char(' '));
            // Inside the distribution, compose calls carry "-f" and the compose file right after
            // "compose", for example "compose stop" becomes compose, -f, c.compose_file, stop.
            // Docker calls drop the word "docker" because the program is /bin/docker. mongo-probe
            // becomes MONGO_PORTS_INSPECT. A "probe" adds no distro call at all.
            if (words.first() == QLatin1String("compose")) {
                distro_expected << QStringList{QStringLiteral("compose"), QStringLiteral("-f"),
                                               c.compose_file} +
                                       words.mid(1);
            } else if (words.first() == QLatin1String("docker")) {
                distro_expected << words.mid(1);
            } else if (words.first() == QLatin1String("mongo-probe")) {
                distro_expected << tarnis::test::MONGO_PORTS_INSPECT;
            }
        }
        // QList comparison, so the order of the calls is checked as well as their contents.
        QCOMPARE(wsl_argument_lists(), wsl_expected);

        // What bash made of the script texts: the plugin ran each command in the project folder.
        QList<QStringList> distro_args;
        for (const DistroCall& call : work_calls()) {
            QCOMPARE(call.program, QStringLiteral("/bin/docker"));
            // Only compose calls are checked for the project folder; plain docker calls such as
            // inspect may run elsewhere.
            if (call.args.first() == QLatin1String("compose")) {
                QCOMPARE(call.cwd, distro_root() + PROJECT_DIR);
            }
            distro_args << call.args;
        }
        QCOMPARE(distro_args, distro_expected);
    }

    // Each row sets which programs the distribution has, its state flags and its plugin binaries,
    // plus the program expected to end up running compose.
    void quoting_survives_bash_data() {
        QTest::addColumn<QStringList>("programs");
        QTest::addColumn<QStringList>("state");
        QTest::addColumn<QStringList>("plugins");
        QTest::addColumn<QString>("chosen");
        const QString libexec = QStringLiteral("/usr/libexec/docker/cli-plugins/docker-compose");
        const QString lib = QStringLiteral("/usr/lib/docker/cli-plugins/docker-compose");
        const QStringList both = {QStringLiteral("docker"), QStringLiteral("docker-compose")};
        // Every row offers the later choices too, so that the order of the branches is seen.
        QTest::newRow("docker compose plugin")
            << both << QStringList{"running", "compose"} << QStringList{libexec, lib} << "/bin/docker";
        QTest::newRow("plugin binary in libexec")
            << both << QStringList{"running"} << QStringList{libexec, lib} << libexec;
        QTest::newRow("plugin binary in lib") << both << QStringList{"running"} << QStringList{lib} << lib;
        // With no plugin binaries, only the last branch, stand-alone docker-compose, is left.
        QTest::newRow("stand-alone docker-compose")
            << both << QStringList{"running"} << QStringList() << "/bin/docker-compose";
    }
    void quoting_survives_bash() {
        QFETCH(QStringList, programs);
        QFETCH(QStringList, state);
        QFETCH(QStringList, plugins);
        QFETCH(QString, chosen);
        // Rebuilds the distribution for each row, so each row's programs and plugins decide the
        // branch on their own.
        make_distro(programs, state, plugins);
        AppConfig c = config(true);
        c.compose_project_dir = QUOTED_PROJECT_DIR;
        c.compose_file = QUOTED_COMPOSE_FILE;
        auto backend = make_backend(c);

        // This since value contains a blank and must still reach compose as a single argument,
        // together with the quoted folder and file.
        const CommandResult result =
            backend->logs({QStringLiteral("api")}, QStringLiteral("2026-03-07 08:15:30"));
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        const QStringList args = {QStringLiteral("-f"),        QUOTED_COMPOSE_FILE,
                                  QStringLiteral("--profile"), QStringLiteral("remote"),
                                  QStringLiteral("logs"),      QStringLiteral("--no-color"),
                                  QStringLiteral("--since"),   QStringLiteral("2026-03-07 08:15:30"),
                                  QStringLiteral("api")};
        const QList<DistroCall> calls = work_calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().program, chosen);
        // Only the subcommand branch puts "compose" first; the plugin binaries and docker-compose
        // get the compose arguments directly.
        QCOMPARE(calls.first().args, chosen == QLatin1String("/bin/docker")
                                         ? QStringList{QStringLiteral("compose")} + args
                                         : args);
        // The project folder with a quote and blanks was entered correctly in every branch.
        QCOMPARE(calls.first().cwd, distro_root() + QUOTED_PROJECT_DIR);
    }

    // wsl.exe hands a command line after "--" to the distribution's shell once more; values the
    // manager quotes for bash must reach it without that second pass.
    void shell_characters_in_settings_run_nothing() {
        // Holds a variable, a command in backticks, a single quote and double quotes; running any
        // of them would show up as a changed path or a marker file.
        const QString project =
            QStringLiteral("/mnt/c/Hollowmark/$HOME `echo ran > $FAKE_WSL_ROOT/pwned` it's \"x\"/docker");
        // The folder must exist, or the cd at the start of the script would fail and the call
        // would never be recorded.
        QVERIFY(QDir().mkpath(distro_root() + project));
        AppConfig c = config();
        c.compose_project_dir = project;
        // A $( ) command substitution in the file name must reach compose as literal text.
        c.compose_file = QStringLiteral("$(echo ran > $FAKE_WSL_ROOT/pwned2).yml");
        const CommandResult result = make_backend(c)->logs({QStringLiteral("api")});
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        const QList<DistroCall> calls = work_calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().cwd, distro_root() + project);
        // The file name arrived unchanged right after -f.
        QCOMPARE(calls.first().args.mid(0, 3),
                 QStringList({QStringLiteral("compose"), QStringLiteral("-f"), c.compose_file}));
        // No marker file exists, so neither the backtick command nor the $( ) was run, either by
        // wsl.exe's pass or by bash.
        QVERIFY(!QFileInfo::exists(distro_root() + QStringLiteral("/pwned")));
        QVERIFY(!QFileInfo::exists(distro_root() + QStringLiteral("/pwned2")));
    }

    // Each row describes a first compose start that fails with the nil-RWLayer error naming
    // LAYER_ID. It gives the container name that the id lookup prints, the shell commands of the
    // second attempt, the expected wsl calls, and the expected result fields.
    void corrupt_layer_recovery_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("lookup"); // what the lookup of the container name prints
        QTest::addColumn<QString>("retry");  // shell commands of the second "up"
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // The error text carries the id in capitals; the lookup and removal commands expect it in
        // lower case.
        const QString id = LAYER_ID.toLower();
        const QString up =
            QStringLiteral("compose up -d --remove-orphans mongodb api ingestion web tarnis-remote-gateway "
                           "tarnis-remote-agent");
        const QString lookup =
            QStringLiteral("docker ps -a --no-trunc --filter id=%1 --format {{.Names}}").arg(id);
        const QString removal = QStringLiteral("docker rm -f ") + id;
        const QString listing = QStringLiteral("compose --profile * config --services");
        const QString first_out = QStringLiteral("Container tarnis-api  Recreate");
        const QString first_err =
            QStringLiteral("Error response from daemon: RWLayer of container %1 is unexpectedly nil")
                .arg(LAYER_ID);
        const QString started = QStringLiteral("echo 'Container tarnis-api  Started'; exit 0");
        // On success the removal's echoed id stands between the outputs of the two attempts.
        // stderr is empty because only the retry's result is reported, and mongo-probe follows as
        // after any start.
        QTest::newRow("stack container is removed and the start repeated")
            << "up"
            << "tarnis-api" << started
            << QStringList{"probe", listing, up, lookup, removal, up, "mongo-probe"} << true << 0
            << first_out + "\n\n" + id + "\n\n" + first_out + "\nContainer tarnis-api  Started" +
                   network_access_output()
            << "";
        // When the retry fails too, its exit code 3 and its stderr are returned rather than the
        // first error, and no mongo-probe runs.
        QTest::newRow("second failure is reported as it is")
            << "up"
            << "tarnis-api" << QStringLiteral("echo 'retry failed' >&2; exit 3")
            << QStringList{"probe", listing, up, lookup, removal, up} << false << 3
            << first_out + "\n\n" + id + "\n\n" + first_out << "retry failed";
        // A name like billing-db isn't removed, and no retry follows: the first error and code 1
        // stand, and stdout ends with the printed name.
        QTest::newRow("container of another project stays")
            << "up"
            << "billing-db" << started << QStringList{"probe", listing, up, lookup} << false << 1
            << first_out + "\n\nbilling-db" << first_err;
        // An empty lookup answer prints nothing, so no removal or retry follows, and stdout holds
        // only the first attempt.
        QTest::newRow("container no longer there")
            << "up"
            << "" << started << QStringList{"probe", listing, up, lookup} << false << 1 << first_out
            << first_err;
        // restart api fails with the same error through the answer script, but no lookup follows;
        // only the up path is repaired.
        QTest::newRow("only a start is repaired")
            << "restart"
            << "tarnis-api" << started << QStringList{"probe", "compose --profile remote restart api"}
            << false << 1 << first_out << first_err;
    }
    void corrupt_layer_recovery() {
        QFETCH(QString, operation);
        QFETCH(QString, lookup);
        QFETCH(QString, retry);
        QFETCH(QStringList, calls);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        const QString id = LAYER_ID.toLower();
        // Answer script that docker runs inside the distribution, matched on its whole argument
        // string. The first matching start writes first-run-failed into $state and fails, so only
        // the first attempt fails. The four-argument arg() fills %1 to %4 in one pass, so text
        // inside the inserted values isn't scanned for further markers.
        set_answers(QStringLiteral(R"sh(
case "$*" in
  *" up -d --remove-orphans "*|*" restart api")
    echo "Container tarnis-api  Recreate"
    if [ ! -e "$state/first-run-failed" ]; then
      : > "$state/first-run-failed"
      echo "Error response from daemon: RWLayer of container %1 is unexpectedly nil" >&2
      exit 1
    fi
    %3 ;;
  "ps -a --no-trunc --filter id=%2 --format {{.Names}}") [ -n "%4" ] && echo "%4"; exit 0 ;;
  "rm -f %2") echo "%2"; exit 0 ;;
esac
)sh")
                        .arg(LAYER_ID, id, retry, lookup));
        const AppConfig c = config(true);
        auto backend = make_backend(c);
        // Every row uses either the full up or the restart of api.
        const CommandResult result =
            operation == QLatin1String("up")
                ? backend->up()
                : backend->service_action(QStringLiteral("restart"), QStringLiteral("api"));
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.stdout_text, out);
        QCOMPARE(result.stderr_text, err);
        QList<QStringList> expected;
        for (const QString& description : calls) {
            // Only the wsl.exe calls are compared here; the distro side was covered in
            // argument_lists.
            expected << expected_wsl_args(description, c);
        }
        QCOMPARE(wsl_argument_lists(), expected);
    }

    void up_removes_disabled_remote_services_first() {
        AppConfig c = config(false);
        // Pins an image tag that up must write into the .env file before anything starts.
        c.stack_image_tags[QStringLiteral("api")] = QStringLiteral("1.4.0");
        auto backend = make_backend(c);
        LineLog lines;
        // The LineLog callback receives output lines while up runs; they are checked at the end.
        const CommandResult result = backend->up(lines.callback());
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        // stdout joins the removal's output, the start's output and the network access text in
        // that order.
        QCOMPARE(result.stdout_text,
                 QStringLiteral("Container tarnis-remote-gateway  Removed\nContainer tarnis-api  Started") +
                     network_access_output());
        QList<QStringList> order;
        for (const DistroCall& call : work_calls()) {
            if (call.args.first() == QLatin1String("compose")) {
                // mid(3) drops "compose", "-f" and the file name, leaving the subcommand words, so
                // the order check doesn't depend on the file name.
                order << call.args.mid(3);
            }
        }
        QCOMPARE(order, QList<QStringList>(
                            {{"--profile", "*", "config", "--services"},
                             {"rm", "--stop", "--force", "tarnis-remote-gateway", "tarnis-remote-agent"},
                             {"up", "-d", "--remove-orphans", "mongodb", "api", "ingestion", "web"}}));
        // The secrets script ran and the pinned tags were written before anything started.
        const QString powershell =
            QString::fromUtf8(read_bytes(records() + QStringLiteral("/powershell.exe.log")));
        // powershell.exe was called with the secrets script path as an argument.
        QVERIFY(powershell.contains(QStringLiteral("arg=") + c.scripts_dir +
                                    QStringLiteral("/Ensure-RootEnvSecrets.ps1")));
        // The pinned tag landed in the .env beside the compose file.
        QVERIFY(
            read_bytes(c.deploy_dir + QStringLiteral("/docker/.env")).contains("TARNIS_API_IMAGE_TAG=1.4.0"));
        // The streamed lines carried the start output, not only the final result.
        QVERIFY(lines.snapshot().contains(QStringLiteral("Container tarnis-api  Started")));
    }

    void ps_falls_back_to_the_plain_listing() {
        // The inspect-broken state makes docker inspect fail, so ps must fall back to the first
        // listing.
        touch_state(QStringLiteral("inspect-broken"));
        const CommandResult result = make_backend(config())->ps();
        QVERIFY(result.ok);
        QCOMPARE(result.stdout_text,
                 QStringLiteral("{\"ID\":\"aaaaaaaaaaaa\",\"Name\":\"tarnis-api\",\"Service\":\"api\","
                                "\"State\":\"running\",\"Status\":\"Up 2 minutes\"}"));
        // Two wsl calls, the listing and the failed inspect, and no retry.
        QCOMPARE(wsl_calls().size(), 2);
    }

    void remote_policy_data() {
        // An empty value touches no state file, which leaves the stack stopped.
        QTest::addColumn<QString>("stack"); // state file that sets up the running check
        QTest::addColumn<bool>("starts");
        QTest::newRow("stack stopped") << "" << false;
        QTest::newRow("running check fails") << "ps-broken" << false;
        QTest::newRow("stack running") << "stack-running" << true;
    }
    void remote_policy() {
        QFETCH(QString, stack);
        QFETCH(bool, starts);
        // touch_state is skipped for the empty value, so no empty state name is ever created.
        if (!stack.isEmpty()) {
            touch_state(stack);
        }
        const AppConfig c = config(true);
        // The policy always begins with a running check, "compose ps --status running --quiet",
        // which carries no profile.
        const CommandResult result = make_backend(c)->apply_remote_policy();
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QList<QStringList> expected = {
            expected_wsl_args(QStringLiteral("compose ps --status running --quiet"), c)};
        // A stopped stack and a failed check end the same way: the saved message, no further call,
        // and no secrets script run.
        if (!starts) {
            QCOMPARE(result.stdout_text,
                     QStringLiteral("Remote policy saved; the Tarnis stack is not running."));
            QCOMPARE(wsl_argument_lists(), expected);
            // No powershell.exe log means the secrets script was never started.
            QVERIFY(!QFileInfo::exists(records() + QStringLiteral("/powershell.exe.log")));
            return;
        }
        // A running stack is started again with the same sequence as up with remote on.
        for (const char* description : {"probe", "compose --profile * config --services",
                                        "compose up -d --remove-orphans mongodb api ingestion web "
                                        "tarnis-remote-gateway tarnis-remote-agent",
                                        "mongo-probe"}) {
            expected << expected_wsl_args(QString::fromLatin1(description), c);
        }
        QCOMPARE(wsl_argument_lists(), expected);
    }
};

// The test needs no GUI, and the moc include is required because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_GUILESS_MAIN(WslComposeCommandsTest)
#include "tst_wsl_compose_commands.moc"
