/*
 * Tests the WSL Docker Compose backend against a simulated Windows host and a fake Linux
 * distribution kept in a temporary folder. Each test builds a backend, runs one operation and
 * reads back the logs that the fake wsl.exe and the distribution's fake programs wrote. Those logs
 * are parsed into call records and compared with argument lists and script texts that are built
 * independently here. A shell answer file decides what compose and docker print and return, and a
 * test puts its own `case` in front of the common one. init resets the host, the records, the
 * prerequisite marker and the state file, and makes a fresh distribution with a running Docker and
 * the compose plugin, so each test changes only what it needs.
 */
#include "backends/wsl_docker_compose.h"
#include "platform/simulated_windows_host.h"
#include "support/test_support.h"
#include "support/line_log.h"
#include "support/zip_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <zip.h>

#include <list>
#include <mutex>

using namespace tarnis;
using tarnis::test::LineLog;
using tarnis::test::write_zip;
using tarnis::test::fake_program;
using tarnis::test::read_bytes;
using tarnis::test::write_bytes;

namespace {

// Registry key under which init registers one distribution named "Ubuntu"; a config that names
// "Debian" finds no entry there, which is what the missing-distribution tests rely on.
const QString LXSS = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Lxss");
// Distribution-side paths: make_distro creates both below the distribution root, so `cd` into
// either succeeds; the second holds a single quote and blanks to test the quoting.
const QString PROJECT_DIR = QStringLiteral("/mnt/c/Hollowmark/Tarnis-Deploy/docker");
const QString QUOTED_PROJECT_DIR = QStringLiteral("/mnt/c/Hollowmark/it's Tarnis Deploy/docker");
const QString QUOTED_COMPOSE_FILE = QStringLiteral("it's compose.yml");

// Expected user texts, compared byte for byte with stderr, so a wording change in the backend must
// be made here too.
const QString DISTRO_MISSING_BLOCKER = QStringLiteral(
    "WSL-Distribution nicht installiert: Debian\n\nBitte zuerst die Voraussetzungen vorbereiten.");
const QString NOT_CONFIRMED_BLOCKER = QStringLiteral(
    "Die Tarnis-Voraussetzungen wurden noch nicht bestätigt vorbereitet.\n\nBitte starte den Stack über "
    "Tarnis Manager. Der Manager fragt dann nach und führt die Vorbereitung kontrolliert aus.");
const QString PREPARATION_LINE =
    QStringLiteral("Docker ist in WSL nicht erreichbar. Der Manager startet die Vorbereitung erneut.");
const QString DOCKER_NOT_STARTED = QStringLiteral(
    "Docker läuft in WSL nicht und konnte nicht automatisch gestartet werden.\nDOCKER_NOT_RUNNING");

// 64 hexadecimal digits with capitals, as Docker may print them; the manager works with the lower-case id.
const QString LAYER_ID = QStringLiteral("4F2AB9C0DE1234567890ABCDEF4F2AB9C0DE1234567890ABCDEF0123456789AB");

// What the fake compose answers in every test unless a test puts its own answers in front.
const QString BASE_ANSWERS = QStringLiteral(R"sh(
case "$*" in
  *"--profile * config --services") printf 'mongodb\nmongo-keyfile-init\nmongo-setup\napi\ningestion\nweb\ntarnis-remote-gateway\ntarnis-remote-agent\n'; exit 0 ;;
  *" config --services") printf 'mongodb\napi\ningestion\nweb\n'; exit 0 ;;
  *" ps --all --format json") printf '%s\n' '{"ID":"aaaaaaaaaaaa","Name":"tarnis-api","Service":"api","State":"running","Status":"Up 2 minutes"}'; exit 0 ;;
  "inspect "*)
    if [ -e "$state/inspect-broken" ]; then echo "inspect failed" >&2; exit 1; fi
    printf '%s' '[{"Id":"aaaaaaaaaaaa1111","Name":"/tarnis-api","Config":{"Image":"ghcr.io/hollowmark/tarnis-api:1.4.0","Labels":{"org.opencontainers.image.version":"1.4.0"}}}]'; exit 0 ;;
  *" ps --status running --quiet")
    if [ -e "$state/ps-broken" ]; then echo "ps failed" >&2; exit 1; fi
    if [ -e "$state/stack-running" ]; then echo 0123456789ab; fi
    exit 0 ;;
  *" rm --stop --force "*) echo "Container tarnis-remote-gateway  Removed"; exit 0 ;;
  *" up -d --remove-orphans "*) echo "Container tarnis-api  Started"; exit 0 ;;
  *" stop web") echo "Cannot connect to the Docker daemon at unix:///var/run/docker.sock." >&2; exit 1 ;;
  "login "*) echo "Login Succeeded"; exit 0 ;;
esac
)sh");

// POSIX single quoting and the compose script, written out independently of the backend.
QString quoted(QString value) {
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen), e.g. it's turns
    // into 'it'\''s' once wrapped.
    value.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    // Inside single quotes bash expands nothing, so $, backticks, blanks and double quotes reach
    // the program literally.
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

// Builds the same bash text the backend must produce: cd into the project, then the first of four
// compose forms whose "version" question succeeds; for args {"down"} the tail of each branch is -f
// 'docker-compose.yml' 'down'.
QString compose_script(const QString& project_dir, const QString& file, const QStringList& args) {
    // Each argument is quoted on its own, so a value with a blank such as "2026-03-07 08:15:30"
    // stays one word.
    QStringList parts;
    for (const QString& arg : args) {
        parts << quoted(arg);
    }
    // The shared tail starts with a blank because it is appended directly after each program name.
    const QString run =
        QStringLiteral(" -f ") + quoted(file) + QLatin1Char(' ') + parts.join(QLatin1Char(' '));
    // Branch order is docker compose plugin, libexec binary, lib binary, then stand-alone
    // docker-compose; each "version" question is silenced, and work_calls drops those questions
    // from the records.
    return QStringLiteral("cd ") + quoted(project_dir) +
           QStringLiteral(" && if docker compose version >/dev/null 2>&1; then docker compose") + run +
           QStringLiteral("; elif /usr/libexec/docker/cli-plugins/docker-compose version >/dev/null 2>&1; "
                          "then /usr/libexec/docker/cli-plugins/docker-compose") +
           run +
           QStringLiteral("; elif /usr/lib/docker/cli-plugins/docker-compose version >/dev/null 2>&1; then "
                          "/usr/lib/docker/cli-plugins/docker-compose") +
           run + QStringLiteral("; else docker-compose") + run + QStringLiteral("; fi");
}

// The five leading wsl.exe arguments of every backend call that runs as root, so index 5 is always
// the program: sh for the start probe, bash for compose scripts, docker for direct commands.
const QStringList ROOT_PREFIX = {QStringLiteral("-d"), QStringLiteral("Ubuntu"), QStringLiteral("-u"),
                                 QStringLiteral("root"), QStringLiteral("--exec")};

// One wsl.exe run as parsed from wsl.exe.log: its arguments in order and what it got on standard
// input.
struct WslCall {
    QStringList args;
    QString stdin_text;
};

// One program run inside the fake distribution as logged in state/commands.log, including the
// working folder the shell had when it started it.
struct DistroCall {
    QString program;
    QString cwd;
    QStringList args;
    QString stdin_text;
};

} // namespace

// Shared fixture: the temporary folder lives for the whole run, while init rebuilds the per-test
// parts (records, distribution, marker, host settings).
class WslComposeTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Holds the environment variables the fakes read, such as FAKE_WSL_ROOT and ProgramData.
    tarnis::test::ScopedEnv _env;
    // Shared with every backend the test builds, so a test can set launch errors and hooks on it
    // and count its launches afterwards.
    std::shared_ptr<SimulatedWindowsHost> _host;
    // Folder returned by install_fake_windows where the fake Windows programs write their logs;
    // init empties it, so each test sees only its own calls.
    QString _records;
    // Root of the current fake distribution; each make_distro call moves it to a new folder.
    QString _distro_root;
    // Counter behind the distribution folder names distro-1, distro-2 and so on, so a second
    // make_distro in the same test starts with no logs or state from the first.
    int _case = 0;

    // Paths point into the temporary folder; `remote` switches the gateway, mobile and browser
    // access and the public URL together, and compose_project_dir is a path inside the
    // distribution, not on the host.
    AppConfig config(bool remote = false) const {
        AppConfig config = AppConfig::defaults();
        config.hollowmark_root = _dir.filePath(QStringLiteral("hm"));
        config.deploy_dir = _dir.filePath(QStringLiteral("hm/Tarnis-Deploy"));
        config.scripts_dir = _dir.filePath(QStringLiteral("scripts"));
        config.release_zip_path = _dir.filePath(QStringLiteral("Release.zip"));
        config.wsl_distribution = QStringLiteral("Ubuntu");
        config.compose_project_dir = PROJECT_DIR;
        config.compose_file = QStringLiteral("docker-compose.yml");
        config.remote_gateway_enabled = remote;
        config.remote_mobile_access_enabled = remote;
        config.remote_browser_access_enabled = remote;
        config.remote_gateway_public_url = remote ? QStringLiteral("https://gw.example.org") : QString();
        return config;
    }

    // The 20 ms script poll keeps waits for the elevated preparation script short; every test
    // builds its backend here so that interval always applies.
    std::unique_ptr<WslDockerCompose> make_backend(AppConfig c) {
        auto backend = std::make_unique<WslDockerCompose>(std::move(c), _host);
        ElevationIntervals intervals;
        intervals.script_poll = std::chrono::milliseconds(20);
        backend->_set_elevation_intervals(intervals);
        return backend;
    }

    // A failed installation marks the current test as failed through QVERIFY.
    void install(const QString& path, const QString& fake) { QVERIFY(tarnis::test::install_fake_program(fake, path)); }

    // A fresh fake distribution with the given programs (from tests/fakes/wsl-distro), state files
    // and compose plugin binaries, and the compose project folders of the tests. The start probe's
    // thirty one-second waits pass at once.
    void make_distro(const QStringList& programs, const QStringList& state, const QStringList& plugins = {}) {
        // Pre-increment, so the first distribution of the run is distro-1.
        _distro_root = _dir.filePath(QStringLiteral("distro-%1").arg(++_case));
        for (const QString& folder :
             {QStringLiteral("bin"), QStringLiteral("state"), QStringLiteral("tmp")}) {
            // bin holds the programs, state the marker files and logs the fakes read and write,
            // tmp their scratch space.
            QDir().mkpath(_distro_root + QLatin1Char('/') + folder);
        }
        // pgrep is added to every list, so every distribution has it whatever the test names.
        for (const QString& program : programs + QStringList{QStringLiteral("pgrep")}) {
            install(_distro_root + QStringLiteral("/bin/") + program,
                    QStringLiteral("wsl-distro/") + program);
        }
        // Plugin paths are absolute paths inside the distribution, e.g.
        // /usr/libexec/docker/cli-plugins/docker-compose, so they are appended to the root and
        // each gets the fake docker-compose.
        for (const QString& plugin : plugins) {
            install(_distro_root + plugin, QStringLiteral("wsl-distro/docker-compose"));
        }
        // The host's own tail and nohup are linked in rather than faked.
        for (const QString& tool : {QStringLiteral("tail"), QStringLiteral("nohup")}) {
            QVERIFY(QFile::link(QStringLiteral("/usr/bin/") + tool,
                                _distro_root + QStringLiteral("/bin/") + tool));
        }
        // With sleep linked to /bin/true, every sleep ignores its argument and returns 0 at once.
        QVERIFY(QFile::link(QStringLiteral("/bin/true"), _distro_root + QStringLiteral("/bin/sleep")));
        // State entries are empty files; only their presence counts, e.g. "running", "compose" or
        // "startable".
        for (const QString& file : state) {
            write_bytes(_distro_root + QStringLiteral("/state/") + file, "");
        }
        // Both project folders exist in every distribution, so any test may point the config at
        // the quoted one.
        for (const QString& project : {PROJECT_DIR, QUOTED_PROJECT_DIR}) {
            QDir().mkpath(_distro_root + project);
        }
        // Starts the new distribution with only the base answers.
        set_answers(QString());
        // Points the fakes at this distribution; the shell-character test also uses $FAKE_WSL_ROOT
        // inside its would-be payload paths.
        _env.set("FAKE_WSL_ROOT", _distro_root);
    }

    // Answers of the fake compose and docker: `first` is a shell `case` tried before the common ones.
    void set_answers(const QString& first) {
        // The test's `case` runs first and its branches end with exit, so its answer wins; a
        // command it does not match falls through to the base case.
        write_bytes(_distro_root + QStringLiteral("/state/answers.sh"), (first + BASE_ANSWERS).toUtf8());
    }

    // Creates an empty state file whose presence changes what the fakes do, e.g. "inspect-broken"
    // or "stack-running".
    void touch_state(const QString& name) {
        write_bytes(_distro_root + QStringLiteral("/state/") + name, "");
    }

    // Reads a file by its path relative to the distribution root.
    QString distro_file(const QString& relative) const {
        return QString::fromUtf8(read_bytes(_distro_root + QLatin1Char('/') + relative));
    }

    // A "program=wsl.exe" line opens a new record, and "arg=" and "stdin=" lines belong to the
    // latest one; lines before the first record are skipped.
    QList<WslCall> wsl_calls() const {
        QList<WslCall> calls;
        const QString log = QString::fromUtf8(read_bytes(_records + QStringLiteral("/wsl.exe.log")));
        for (const QString& line : log.split(QLatin1Char('\n'))) {
            if (line == QLatin1String("program=wsl.exe")) {
                calls << WslCall();
            } else if (line.startsWith(QLatin1String("arg=")) && !calls.isEmpty()) {
                calls.last().args << line.mid(4);
            } else if (line.startsWith(QLatin1String("stdin=")) && !calls.isEmpty()) {
                calls.last().stdin_text = line.mid(6);
            }
        }
        return calls;
    }

    // Keeps only the argument lists, in call order, for direct comparison with expected lists.
    QList<QStringList> wsl_argument_lists() const {
        QList<QStringList> lists;
        for (const WslCall& call : wsl_calls()) {
            lists << call.args;
        }
        return lists;
    }

    // Counts the start probes: the only calls with "sh" at index 5; value() yields an empty string
    // for shorter lists, so they count as no probe.
    int probe_count() const {
        int probes = 0;
        for (const WslCall& call : wsl_calls()) {
            probes += call.args.value(5) == QLatin1String("sh") ? 1 : 0;
        }
        return probes;
    }

    // A "call" line opens a record, then program=, cwd=, arg= and stdin= lines fill it; anything
    // before the first "call" is skipped.
    QList<DistroCall> distro_calls() const {
        QList<DistroCall> calls;
        for (const QString& line :
             distro_file(QStringLiteral("state/commands.log")).split(QLatin1Char('\n'))) {
            if (line == QLatin1String("call")) {
                calls << DistroCall();
            } else if (calls.isEmpty()) {
                continue;
            } else if (line.startsWith(QLatin1String("program="))) {
                calls.last().program = line.mid(8);
            } else if (line.startsWith(QLatin1String("cwd="))) {
                calls.last().cwd = line.mid(4);
            } else if (line.startsWith(QLatin1String("arg="))) {
                calls.last().args << line.mid(4);
            } else if (line.startsWith(QLatin1String("stdin="))) {
                calls.last().stdin_text = line.mid(6);
            }
        }
        return calls;
    }

    // The distribution's calls without the "version" questions of the compose script and the
    // "info" questions of the start probe.
    QList<DistroCall> work_calls() const {
        QList<DistroCall> calls;
        for (const DistroCall& call : distro_calls()) {
            // A last argument of "version" marks a compose script's probing question; for empty
            // args value(-1) returns an empty string, so such a call is kept.
            const QString last = call.args.value(call.args.size() - 1);
            if (last != QLatin1String("version") && call.args != QStringList{QStringLiteral("info")}) {
                calls << call;
            }
        }
        return calls;
    }

    // "probe", "compose ARGS" or "docker ARGS" (arguments separated by blanks) as the wsl.exe
    // argument list the backend must build for `c`.
    static QStringList expected_wsl_args(const QString& description, const AppConfig& c) {
        const QStringList words = description.split(QLatin1Char(' '));
        if (words.first() == QLatin1String("probe")) {
            // The probe text comes from the backend itself, so the tests check only where the
            // probe sits among the calls, not its script.
            return ROOT_PREFIX + QStringList{QStringLiteral("sh"), QStringLiteral("-lc"),
                                             WslDockerCompose::_wsl_docker_start_probe_script(false)};
        }
        if (words.first() == QLatin1String("compose")) {
            return ROOT_PREFIX +
                   QStringList{QStringLiteral("bash"), QStringLiteral("-lc"),
                               compose_script(c.compose_project_dir, c.compose_file, words.mid(1))};
        }
        return ROOT_PREFIX + words;
    }

    // Marker file on the simulated C: drive whose presence means confirmed prerequisites; init
    // puts it there and some tests remove it.
    QString marker() const {
        return _dir.filePath(QStringLiteral("host/C/Hollowmark/Tarnis/Cache/prerequisites-ready"));
    }

    void set_marker(bool present) {
        if (present) {
            write_bytes(marker(), "ready\n");
        } else {
            QFile::remove(marker());
        }
    }

    // JSON file whose "state" field can block every compose run; init removes it so no blocking
    // state leaks into the next test.
    QString state_file() const {
        return config().hollowmark_root + QStringLiteral("/Tarnis/Cache/wsl-prerequisites-state.json");
    }

    // The fake elevated script writes script-args.log when it runs, and init clears the records,
    // so its presence means a preparation ran in this test.
    bool preparation_ran() const { return QFileInfo::exists(_records + QStringLiteral("/script-args.log")); }

private Q_SLOTS:
    // Runs once: sets up the fake Windows programs, clears variables that would change how the
    // fakes behave, writes the secrets script that up runs, and builds a release zip whose
    // prepare-prerequisites.ps1 is the fake elevated script.
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _host = std::make_shared<SimulatedWindowsHost>(_dir.filePath(QStringLiteral("host")));
        _records = tarnis::test::install_fake_windows(_dir.path(), _env, QStringLiteral("record-args.log"));
        QVERIFY(!_records.isEmpty());
        _env.set("ProgramData", _dir.filePath(QStringLiteral("ProgramData")));
        // Unset so values from the outer environment cannot change exit codes or output of the
        // fakes.
        for (const char* name :
             {"FAKE_WSL_DISTROS", "FAKE_SCRIPT_MODE", "FAKE_SCRIPT_EXIT", "FAKE_STDOUT", "FAKE_EXIT"}) {
            _env.unset(name);
        }
        write_bytes(config().scripts_dir + QStringLiteral("/Ensure-RootEnvSecrets.ps1"),
                    "echo 'Secrets vorhanden'\n");
        // The preparation is taken from this zip, so a launched preparation runs the fake elevated
        // script.
        QVERIFY(write_zip(
            config().release_zip_path,
            {{QStringLiteral("Release/Tarnis-Deploy/scripts/prepare-prerequisites.ps1"),
              read_bytes(fake_program(QStringLiteral("elevated-script")))},
             {QStringLiteral("Release/Tarnis-Deploy/scripts/prerequisite-runtime.ps1"), "# runtime\n"}}));
    }

    // A Windows host with a fixed build, no launch error and no launch hook, and the Ubuntu entry
    // registered again, since tests may change any of these.
    void init() {
        _host->set_is_windows(true);
        _host->set_build_number(19045);
        _host->set_launch_error(0);
        _host->set_launch_hook({});
        _host->set_registry_value(LXSS + QStringLiteral("\\{0f3c-ubuntu}"),
                                  QStringLiteral("DistributionName"), QStringLiteral("Ubuntu"));
        // Emptied so that wsl_calls, preparation_ran and the powershell log see only the current
        // test's calls.
        for (const QString& name : QDir(_records).entryList(QDir::Files)) {
            QFile::remove(_records + QLatin1Char('/') + name);
        }
        // Removing the state file and the deploy folder keeps one test's blocking state and
        // written .env out of the next.
        QFile::remove(state_file());
        QDir(_dir.filePath(QStringLiteral("hm/Tarnis-Deploy"))).removeRecursively();
        // Confirmed prerequisites and a running Docker with the compose plugin, unless a test says otherwise.
        set_marker(true);
        make_distro({QStringLiteral("docker")}, {QStringLiteral("running"), QStringLiteral("compose")});
    }

    // The whole expected script is written out as one literal, so both compose_script and the
    // backend are checked against a fixed text; the third row shows '\'' quoting in the folder and
    // in the file name.
    void compose_script_text_data() {
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QString>("project_dir");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("script");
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
    // Checks the command line the backend builds and then what bash actually ran from it when down
    // executes.
    void compose_script_text() {
        QFETCH(bool, remote);
        QFETCH(QString, project_dir);
        QFETCH(QString, file);
        QFETCH(QString, script);
        AppConfig c = config(remote);
        c.compose_project_dir = project_dir;
        c.compose_file = file;
        auto backend = make_backend(c);
        // With remote on, "--profile remote" goes in front of the subcommand.
        QStringList args =
            remote ? QStringList{QStringLiteral("--profile"), QStringLiteral("remote")} : QStringList();
        args << QStringLiteral("down") << QStringLiteral("--remove-orphans");
        const QStringList expected =
            ROOT_PREFIX + QStringList{QStringLiteral("bash"), QStringLiteral("-lc"), script};
        // The program of the command line is the wsl.exe inside the temporary folder's
        // Windows/System32, followed by the expected arguments.
        QCOMPARE(backend->_compose_cmd(args),
                 QStringList{_dir.filePath(QStringLiteral("Windows/System32/wsl.exe"))} + expected);

        const CommandResult result = backend->down();
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(wsl_argument_lists(), QList<QStringList>{expected});
        // Docker was not started for it, and bash ran the plugin branch in the project folder.
        QCOMPARE(probe_count(), 0);
        // Exactly one work call: the plugin branch ran, and docker received compose, -f, the file
        // and the arguments unchanged.
        const QList<DistroCall> calls = work_calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().program, QStringLiteral("/bin/docker"));
        QCOMPARE(calls.first().args, QStringList({"compose", "-f", file}) + args);
        QCOMPARE(calls.first().cwd, _distro_root + project_dir);
    }

    // Each row lists descriptions for expected_wsl_args in call order; operations that start
    // containers begin with "probe", while ps, services, down, logs and stop never start Docker.
    void argument_lists_data() {
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("expected");
        for (bool remote : {false, true}) {
            // The trailing blank lets the same "compose " + p + "..." text serve both rows.
            const QString p = remote ? QStringLiteral("--profile remote ") : QString();
            const char* tag = remote ? "remote on" : "remote off";
            // ps lists containers, then inspects the ID from that listing ("aaaaaaaaaaaa" in the
            // base answers) to add image versions.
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
            QTest::addRow("restart stack, %s", tag)
                << remote << "restart-stack" << QStringList{"probe", "compose " + p + "restart"};
            QTest::addRow("stop api, %s", tag)
                << remote << "stop-api" << QStringList{"compose " + p + "stop api"};
            QTest::addRow("restart api, %s", tag)
                << remote << "restart-api" << QStringList{"probe", "compose " + p + "restart api"};
            QTest::addRow("start mongodb, %s", tag)
                << remote << "start-mongodb"
                << QStringList{"probe", "compose " + p + "up -d mongodb mongo-setup"};
            QTest::addRow("start web, %s", tag)
                << remote << "start-web" << QStringList{"probe", "compose " + p + "up -d web"};
        }
        // The listing with "--profile *" names every service, remote ones included; with remote
        // off the remote containers are removed before up, and up then names only the core
        // services.
        const QString listing = QStringLiteral("compose --profile * config --services");
        const QString removal =
            QStringLiteral("compose rm --stop --force tarnis-remote-gateway tarnis-remote-agent");
        const QString core = QStringLiteral("mongodb api ingestion web");
        const QString all = core + QStringLiteral(" tarnis-remote-gateway tarnis-remote-agent");
        QTest::addRow("up, remote off")
            << false << "up"
            << QStringList{"probe", listing, removal, "compose up -d --remove-orphans " + core};
        QTest::addRow("up, remote on")
            << true << "up" << QStringList{"probe", listing, "compose up -d --remove-orphans " + all};
        QTest::addRow("start stack, remote off")
            << false << "start-stack"
            << QStringList{"probe", listing, removal, "compose up -d --remove-orphans " + core};
        // For restart the listing and the removal come before the probe, while up and start probe
        // first.
        QTest::addRow("restart, remote off")
            << false << "restart" << QStringList{listing, removal, "probe", "compose restart " + core};
        QTest::addRow("restart, remote on")
            << true << "restart" << QStringList{listing, "probe", "compose restart " + all};
        // Only the remote gateway itself gets "--profile remote" added in this row.
        QTest::addRow("start gateway, remote on")
            << true << "start-gateway"
            << QStringList{"probe", "compose --profile remote up -d tarnis-remote-gateway"};
    }
    // Runs one backend operation per row, then compares the wsl.exe argument lists and what docker
    // received inside the distribution.
    void argument_lists() {
        QFETCH(bool, remote);
        QFETCH(QString, operation);
        QFETCH(QStringList, expected);
        const AppConfig c = config(remote);
        auto backend = make_backend(c);
        const QString api = QStringLiteral("api");
        CommandResult result;
        // "1.4.0" only appears in the inspect answer, so this shows the inspect result was merged
        // into the listing.
        if (operation == QLatin1String("ps")) {
            result = backend->ps();
            QVERIFY(result.stdout_text.contains(QStringLiteral("1.4.0")));
        } else if (operation == QLatin1String("services")) {
            // The base answer ends with a newline, and the result has none.
            result = backend->compose_services();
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
            QFAIL("unknown operation");
        }
        QVERIFY2(result.ok, qPrintable(result.stderr_text));

        // Probes run sh, not docker, so only compose and docker descriptions produce an expected
        // distribution call; compose ones get "compose -f file" in front because the plugin branch
        // runs /bin/docker compose.
        QList<QStringList> wsl_expected;
        QList<QStringList> distro_expected;
        for (const QString& description : expected) {
            wsl_expected << expected_wsl_args(description, c);
            const QStringList words = description.split(QLatin1Char(' '));
            if (words.first() == QLatin1String("compose")) {
                distro_expected << QStringList{QStringLiteral("compose"), QStringLiteral("-f"),
                                               c.compose_file} +
                                       words.mid(1);
            } else if (words.first() == QLatin1String("docker")) {
                distro_expected << words.mid(1);
            }
        }
        QCOMPARE(wsl_argument_lists(), wsl_expected);

        // What bash made of the script texts: the plugin ran each command in the project folder.
        QList<QStringList> distro_args;
        // After dropping version and info questions, every remaining call is docker, and compose
        // calls ran in the project folder.
        for (const DistroCall& call : work_calls()) {
            QCOMPARE(call.program, QStringLiteral("/bin/docker"));
            if (call.args.first() == QLatin1String("compose")) {
                QCOMPARE(call.cwd, _distro_root + PROJECT_DIR);
            }
            distro_args << call.args;
        }
        QCOMPARE(distro_args, distro_expected);
    }

    // Each row offers a different set of compose forms, and `chosen` is the program bash must end
    // up running.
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
        // With no plugin binary at all, the last branch runs the stand-alone docker-compose.
        QTest::newRow("stand-alone docker-compose")
            << both << QStringList{"running"} << QStringList() << "/bin/docker-compose";
    }
    // Runs logs with a `since` value that contains a blank, in the quoted folder with the quoted
    // file; every value must arrive as one unchanged argument whichever branch ran.
    void quoting_survives_bash() {
        QFETCH(QStringList, programs);
        QFETCH(QStringList, state);
        QFETCH(QStringList, plugins);
        QFETCH(QString, chosen);
        make_distro(programs, state, plugins);
        AppConfig c = config(true);
        c.compose_project_dir = QUOTED_PROJECT_DIR;
        c.compose_file = QUOTED_COMPOSE_FILE;
        auto backend = make_backend(c);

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
        // /bin/docker takes the extra "compose" subcommand; the plugin binaries and docker-compose
        // take the arguments directly.
        QCOMPARE(calls.first().args, chosen == QLatin1String("/bin/docker")
                                         ? QStringList{QStringLiteral("compose")} + args
                                         : args);
        QCOMPARE(calls.first().cwd, _distro_root + QUOTED_PROJECT_DIR);
    }

    // wsl.exe hands a command line after "--" to the distribution's shell once more; values the
    // manager quotes for bash must reach it without that second pass.
    void shell_characters_in_settings_run_nothing() {
        // The folder holds $HOME, a backtick command, a single quote and double quotes; if any
        // shell expanded it a second time, a file named pwned would appear in the distribution
        // root.
        const QString project =
            QStringLiteral("/mnt/c/Hollowmark/$HOME `echo ran > $FAKE_WSL_ROOT/pwned` it's \"x\"/docker");
        QVERIFY(QDir().mkpath(_distro_root + project));
        AppConfig c = config();
        c.compose_project_dir = project;
        // Same check for $(...) in the file name, which would create pwned2.
        c.compose_file = QStringLiteral("$(echo ran > $FAKE_WSL_ROOT/pwned2).yml");
        const CommandResult result = make_backend(c)->logs({QStringLiteral("api")});
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        const QList<DistroCall> calls = work_calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().cwd, _distro_root + project);
        // The file name must reach docker literally, $(...) included.
        QCOMPARE(calls.first().args.mid(0, 3),
                 QStringList({QStringLiteral("compose"), QStringLiteral("-f"), c.compose_file}));
        QVERIFY(!QFileInfo::exists(_distro_root + QStringLiteral("/pwned")));
        QVERIFY(!QFileInfo::exists(_distro_root + QStringLiteral("/pwned2")));
    }

    // Rows cover a start that fails on a nil RWLayer: the repaired case, a failing retry, a
    // container that is not the stack's, a container already gone, and a restart, which is not
    // repaired.
    void corrupt_layer_recovery_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("lookup"); // what the lookup of the container name prints
        QTest::addColumn<QString>("retry");  // shell commands of the second "up"
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // The daemon message carries the upper-case LAYER_ID while the lookup and removal use
        // `id`, so the rows prove the conversion to lower case.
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
        // stdout joins the outputs of the first up, the removal (which prints the id) and the
        // second up with blank lines; the lookup's output is not part of it, and stderr is empty
        // because the retry succeeded.
        QTest::newRow("stack container is removed and the start repeated")
            << "up"
            << "tarnis-api" << started << QStringList{"probe", listing, up, lookup, removal, up} << true << 0
            << first_out + "\n\n" + id + "\n\n" + first_out + "\nContainer tarnis-api  Started"
            << "";
        // The retry's exit code 3 and its stderr replace the first error.
        QTest::newRow("second failure is reported as it is")
            << "up"
            << "tarnis-api" << QStringLiteral("echo 'retry failed' >&2; exit 3")
            << QStringList{"probe", listing, up, lookup, removal, up} << false << 3
            << first_out + "\n\n" + id + "\n\n" + first_out << "retry failed";
        // No removal and no retry: the looked-up name is appended to stdout, and the first error
        // with code 1 is returned.
        QTest::newRow("container of another project stays")
            << "up"
            << "billing-db" << started << QStringList{"probe", listing, up, lookup} << false << 1
            << first_out + "\n\nbilling-db" << first_err;
        // An empty lookup adds nothing to stdout and ends the repair after the lookup.
        QTest::newRow("container no longer there")
            << "up"
            << "" << started << QStringList{"probe", listing, up, lookup} << false << 1 << first_out
            << first_err;
        // Only the probe and the restart ran: a failed restart gets no lookup, removal or retry.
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
        // The first up or restart writes state/first-run-failed and fails with the message; any
        // later run finds that file and runs the row's retry commands. arg() fills %1 to %4 with
        // LAYER_ID, id, retry and lookup, and [ -n "%4" ] prints nothing for an empty lookup.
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
        // Remote is on, so the up in these rows names the remote services too and needs no removal
        // step.
        const AppConfig c = config(true);
        auto backend = make_backend(c);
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
            expected << expected_wsl_args(description, c);
        }
        QCOMPARE(wsl_argument_lists(), expected);
    }

    // With remote off and an api tag pinned, up must remove the remote containers before starting
    // the core services.
    void up_removes_disabled_remote_services_first() {
        AppConfig c = config(false);
        // This pinned tag is expected in docker/.env as TARNIS_API_IMAGE_TAG=1.4.0 once up has
        // run.
        c.stack_image_tags[QStringLiteral("api")] = QStringLiteral("1.4.0");
        auto backend = make_backend(c);
        LineLog lines;
        const CommandResult result = backend->up(lines.callback());
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(result.stdout_text,
                 QStringLiteral("Container tarnis-remote-gateway  Removed\nContainer tarnis-api  Started"));
        QList<QStringList> order;
        // mid(3) drops "compose -f file", leaving the subcommand and its arguments for the order
        // check.
        for (const DistroCall& call : work_calls()) {
            order << call.args.mid(3);
        }
        QCOMPARE(order, QList<QStringList>(
                            {{"--profile", "*", "config", "--services"},
                             {"rm", "--stop", "--force", "tarnis-remote-gateway", "tarnis-remote-agent"},
                             {"up", "-d", "--remove-orphans", "mongodb", "api", "ingestion", "web"}}));
        // The secrets script ran and the pinned tags were written before anything started.
        const QString powershell =
            QString::fromUtf8(read_bytes(_records + QStringLiteral("/powershell.exe.log")));
        // The powershell log shows Ensure-RootEnvSecrets.ps1 was run.
        QVERIFY(powershell.contains(QStringLiteral("arg=") + c.scripts_dir +
                                    QStringLiteral("/Ensure-RootEnvSecrets.ps1")));
        QVERIFY(
            read_bytes(c.deploy_dir + QStringLiteral("/docker/.env")).contains("TARNIS_API_IMAGE_TAG=1.4.0"));
        // The callback got the compose output while it ran, not only in the final result.
        QVERIFY(lines.snapshot().contains(QStringLiteral("Container tarnis-api  Started")));
    }

    // With inspect failing, ps still succeeds and returns the compose listing alone; two wsl.exe
    // calls show that inspect was tried.
    void ps_falls_back_to_the_plain_listing() {
        touch_state(QStringLiteral("inspect-broken"));
        const CommandResult result = make_backend(config())->ps();
        QVERIFY(result.ok);
        QCOMPARE(result.stdout_text,
                 QStringLiteral("{\"ID\":\"aaaaaaaaaaaa\",\"Name\":\"tarnis-api\",\"Service\":\"api\","
                                "\"State\":\"running\",\"Status\":\"Up 2 minutes\"}"));
        QCOMPARE(wsl_calls().size(), 2);
    }

    // A stop that fails must not start Docker, while a restart may start it before it runs.
    void failed_stop_never_starts_docker_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("starts_docker");
        QTest::newRow("stop") << "stop" << false << false;
        QTest::newRow("restart starts Docker first") << "restart" << true << true;
    }
    // The "startable" state with the service program lets Docker be started through "service
    // docker start", which service.calls records.
    void failed_stop_never_starts_docker() {
        QFETCH(QString, action);
        QFETCH(bool, ok);
        QFETCH(bool, starts_docker);
        // Docker is stopped but could be started.
        make_distro({QStringLiteral("docker"), QStringLiteral("service")},
                    {QStringLiteral("startable"), QStringLiteral("compose")});
        const int launches = static_cast<int>(_host->launches().size());
        // The base answers make "stop web" fail with the daemon message and code 1.
        const CommandResult result = make_backend(config())->service_action(action, QStringLiteral("web"));
        QCOMPARE(result.ok, ok);
        if (!ok) {
            QCOMPARE(result.returncode, 1);
            QCOMPARE(result.stderr_text,
                     QStringLiteral("Cannot connect to the Docker daemon at unix:///var/run/docker.sock."));
        }
        // The restart probed once and started Docker through service; the stop did neither.
        QCOMPARE(probe_count(), starts_docker ? 1 : 0);
        QCOMPARE(distro_file(QStringLiteral("state/service.calls")),
                 starts_docker ? QStringLiteral("docker start\n") : QString());
        // No host launch, no preparation and an untouched marker: a Docker start inside the
        // distribution needs no elevated step.
        QCOMPARE(_host->launches().size(), launches);
        QVERIFY(!preparation_ran());
        QVERIFY(QFileInfo::exists(marker()));
    }

    // The state file sets up the running check: absent means nothing runs, ps-broken makes the
    // check fail, stack-running makes it print an ID.
    void remote_policy_data() {
        QTest::addColumn<QString>("stack"); // state file that sets up the running check
        QTest::addColumn<bool>("starts");
        QTest::newRow("stack stopped") << "" << false;
        QTest::newRow("running check fails") << "ps-broken" << false;
        QTest::newRow("stack running") << "stack-running" << true;
    }
    // apply_remote_policy always asks whether the stack runs; only when that prints an ID does it
    // bring the stack up with the new profile. A failing check still ends ok, with the
    // saved-policy text.
    void remote_policy() {
        QFETCH(QString, stack);
        QFETCH(bool, starts);
        if (!stack.isEmpty()) {
            touch_state(stack);
        }
        const AppConfig c = config(true);
        const CommandResult result = make_backend(c)->apply_remote_policy();
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QList<QStringList> expected = {
            expected_wsl_args(QStringLiteral("compose ps --status running --quiet"), c)};
        if (!starts) {
            QCOMPARE(result.stdout_text,
                     QStringLiteral("Remote policy saved; the Tarnis stack is not running."));
            QCOMPARE(wsl_argument_lists(), expected);
            // No powershell log: the secrets script did not run because nothing was started.
            QVERIFY(!QFileInfo::exists(_records + QStringLiteral("/powershell.exe.log")));
            return;
        }
        for (const char* description : {"probe", "compose --profile * config --services",
                                        "compose up -d --remove-orphans mongodb api ingestion web "
                                        "tarnis-remote-gateway tarnis-remote-agent"}) {
            expected << expected_wsl_args(QString::fromLatin1(description), c);
        }
        QCOMPARE(wsl_argument_lists(), expected);
    }

    // Tokens that become empty once white space is trimmed.
    void blank_token_is_refused_before_anything_runs_data() {
        QTest::addColumn<QString>("token");
        QTest::newRow("empty") << "";
        QTest::newRow("blanks") << "   ";
        QTest::newRow("white space") << " \t\r\n ";
    }
    // The refusal comes before wsl.exe runs and before Docker is started: no wsl log and no
    // service.calls exist afterwards.
    void blank_token_is_refused_before_anything_runs() {
        QFETCH(QString, token);
        // Docker is stopped: starting it first would show in the records.
        make_distro({QStringLiteral("docker"), QStringLiteral("service")}, {QStringLiteral("startable")});
        const CommandResult result = make_backend(config())->ghcr_login(token);
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text, QStringLiteral("Access token fehlt."));
        QVERIFY(!QFileInfo::exists(_records + QStringLiteral("/wsl.exe.log")));
        QVERIFY(!QFileInfo::exists(_distro_root + QStringLiteral("/state/service.calls")));
    }

    // The token is trimmed ("  " + token + "\n" gives token) and handed over on standard input
    // only, never as an argument and never echoed in the result.
    void token_goes_only_to_standard_input() {
        const QString token = QStringLiteral("ghp_s3cr3tT0kenW1thD1g1ts");
        const CommandResult result =
            make_backend(config())->ghcr_login(QStringLiteral("  ") + token + QStringLiteral("\n"));
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(result.stdout_text, QStringLiteral("Login Succeeded"));
        QVERIFY(!result.stdout_text.contains(token) && !result.stderr_text.contains(token));

        const QList<WslCall> calls = wsl_calls();
        // Two calls: the start probe, then docker login with --password-stdin.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls.first().args, expected_wsl_args(QStringLiteral("probe"), config()));
        QCOMPARE(calls.last().args, ROOT_PREFIX + QStringList({"docker", "login", "ghcr.io", "--username",
                                                               "token", "--password-stdin"}));
        QCOMPARE(calls.last().stdin_text, token);
        for (const WslCall& call : calls) {
            QVERIFY(!call.args.join(QLatin1Char('\n')).contains(token));
        }
        const QList<DistroCall> inside = work_calls();
        QCOMPARE(inside.size(), 1);
        QCOMPARE(inside.first().stdin_text, token);
        for (const DistroCall& call : distro_calls()) {
            QVERIFY(!call.args.join(QLatin1Char('\n')).contains(token));
        }
    }

    // Each blocking state maps to the return code every compose run must end with.
    void blocking_state_ends_every_compose_run_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("code");
        QTest::newRow("downloading") << "downloading" << 1;
        QTest::newRow("restart pending") << "engine_restart_required" << 3010;
        QTest::newRow("blocked") << "blocked" << 20;
    }
    // Writes a blocking state, then checks that a compose run, down, up and the gateway lookup
    // each end at once with that state's code, the state as JSON on stdout and a tagged stderr.
    void blocking_state_ends_every_compose_run() {
        QFETCH(QString, state);
        QFETCH(int, code);
        write_bytes(state_file(),
                    QStringLiteral("{\"operationId\":\"op-7\",\"state\":\"%1\",\"note\":\"Prüfung läuft\"}")
                        .arg(state)
                        .toUtf8());
        auto backend = make_backend(config());
        // The expected JSON has blanks after colons and commas that the file lacks, so stdout
        // carries a re-formatted copy rather than the file's bytes.
        const QString json =
            QStringLiteral("{\"operationId\": \"op-7\", \"state\": \"%1\", \"note\": \"Prüfung läuft\"}")
                .arg(state);
        LineLog lines;
        for (const CommandResult& result :
             {backend->run_compose({QStringLiteral("restart")}, 60, lines.callback()), backend->down(),
              backend->up(lines.callback()), backend->wsl_default_gateway_ip()}) {
            QVERIFY(!result.ok);
            QCOMPARE(result.returncode, code);
            QCOMPARE(result.stdout_text, json);
            QCOMPARE(result.stderr_text, QStringLiteral("TARNIS_WSL_PREREQUISITE_STATE:") + state);
        }
        // Nothing reached wsl.exe, nothing was streamed, no preparation ran and the marker stays.
        QVERIFY(!QFileInfo::exists(_records + QStringLiteral("/wsl.exe.log")));
        QVERIFY(lines.snapshot().isEmpty());
        QVERIFY(!preparation_ran());
        QVERIFY(QFileInfo::exists(marker()));
    }

    // Rows vary whether Docker may be started, whether prerequisites are skipped and which call
    // runs; only a run_compose with both allowed may launch the preparation, and only the
    // unconfirmed case can then succeed.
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
    // After a preparation the command passes only when the preparation fixed the actual blocker; a
    // missing distribution stays missing.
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
        // The default expected text is the missing distribution; the else branch switches to the
        // unconfirmed case.
        QString text = DISTRO_MISSING_BLOCKER;
        if (blocker == QLatin1String("distribution")) {
            c.wsl_distribution = QStringLiteral("Debian");
        } else {
            // Never confirmed, and the probe finds no compose.
            set_marker(false);
            make_distro({QStringLiteral("docker")}, {QStringLiteral("running")});
            text = NOT_CONFIRMED_BLOCKER;
        }
        // The preparation installs what the probe missed.
        _host->set_launch_hook([this] { touch_state(QStringLiteral("compose")); });
        // The launch count is taken before the run, so only this call's launches count.
        auto backend = make_backend(c);
        const int launches = static_cast<int>(_host->launches().size());
        LineLog lines;
        const CommandResult result = call == QLatin1String("down")
                                         ? backend->down(lines.callback())
                                         : backend->run_compose({QStringLiteral("ps")}, 60, lines.callback());
        QCOMPARE(result.ok, ok);
        // A preparation means exactly one host launch, the preparation script's log and the
        // announcement line.
        QCOMPARE(_host->launches().size(), launches + (prepares ? 1 : 0));
        QCOMPARE(preparation_ran(), prepares);
        QCOMPARE(lines.snapshot().contains(PREPARATION_LINE), prepares);
        if (ok) {
            // The preparation confirmed the system, so the gate let the command through.
            QVERIFY(QFileInfo::exists(marker()));
            // Once confirmed, the compose ps command itself ran.
            QVERIFY(wsl_argument_lists().contains(expected_wsl_args(QStringLiteral("compose ps"), c)));
            return;
        }
        // A refusal returns code 1, the blocker text and no stdout.
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text, text);
        QCOMPARE(result.stdout_text, QString());
        // Every recorded call has "sh" at index 5, so no compose command ran.
        for (const QStringList& args : wsl_argument_lists()) {
            QCOMPARE(args.value(5), QStringLiteral("sh")); // at most the gate's probe ran
        }
    }

    // Docker is neither running nor startable; rows differ in whether a preparation may run and in
    // its exit code.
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
    // Skipping prerequisites gives one probe and code 11; a successful preparation with Docker
    // still down probes twice and gives 11; a preparation exiting 3010 returns ok with 3010 after
    // one probe.
    void docker_start_failure() {
        QFETCH(bool, skip);
        QFETCH(QString, script_exit);
        QFETCH(bool, prepares);
        QFETCH(int, probes);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(QString, err);
        // Sets the preparation's exit code for this test only.
        tarnis::test::ScopedEnv env("FAKE_SCRIPT_EXIT", script_exit);
        // Confirmed before, but Docker neither runs nor can be started.
        make_distro({QStringLiteral("docker")}, {QStringLiteral("compose")});
        AppConfig c = config();
        c.skip_wsl_prerequisites = skip;
        const int launches = static_cast<int>(_host->launches().size());
        LineLog lines;
        const CommandResult result =
            make_backend(c)->run_compose({QStringLiteral("restart")}, 60, lines.callback());
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.stderr_text, err);
        QCOMPARE(_host->launches().size(), launches + (prepares ? 1 : 0));
        QCOMPARE(lines.snapshot().contains(PREPARATION_LINE), prepares);
        QCOMPARE(probe_count(), probes);
        // The number of wsl.exe calls equals the number of probes, so no compose command ran.
        QCOMPARE(wsl_calls().size(), probes); // no compose command ran
        // The preparation takes the marker away first; only a finished one without restart puts it back.
        QCOMPARE(QFileInfo::exists(marker()), !prepares || script_exit == QLatin1String("0"));
    }

    // The result takes the first non-blank line, trimmed; no address gives code 1 and a message; a
    // failing wsl.exe passes its exit code and output through.
    void gateway_address_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("exit");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("address") << "172.29.80.1"
                                 << "0" << true << 0 << "172.29.80.1"
                                 << "";
        QTest::newRow("first line, trimmed") << "\n   172.29.80.1  \n10.0.0.1\n"
                                             << "0" << true << 0 << "172.29.80.1"
                                             << "";
        QTest::newRow("nothing printed") << ""
                                         << "0" << false << 1 << ""
                                         << "Keine Default-Gateway-IP aus WSL ermittelbar.";
        QTest::newRow("only blanks") << "  \n \t"
                                     << "0" << false << 1 << ""
                                     << "Keine Default-Gateway-IP aus WSL ermittelbar.";
        QTest::newRow("wsl.exe fails") << "172.29.80.1"
                                       << "4" << false << 4 << "172.29.80.1"
                                       << "";
    }
    // WINDIR points at a folder whose wsl.exe only records its arguments and prints FAKE_STDOUT
    // with exit FAKE_EXIT, so each row controls the output directly.
    void gateway_address() {
        QFETCH(QString, output);
        QFETCH(QString, exit);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        // A wsl.exe that only records its arguments and prints what the test says.
        tarnis::test::ScopedEnv env("WINDIR", _dir.filePath(QStringLiteral("GatewayWindows")));
        env.set("FAKE_STDOUT", output);
        env.set("FAKE_EXIT", exit);
        install(_dir.filePath(QStringLiteral("GatewayWindows/System32/wsl.exe")),
                QStringLiteral("record-args"));
        const CommandResult result = make_backend(config())->wsl_default_gateway_ip();
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.stdout_text.trimmed(), out);
        QCOMPARE(result.stderr_text, err);
        const QStringList record =
            QString::fromUtf8(read_bytes(_records + QStringLiteral("/record-args.log")))
                .split(QLatin1Char('\n'));
        // This call has no "-u root", unlike ROOT_PREFIX; awk prints the third field of the first
        // "default" route line.
        QCOMPARE(record.mid(0, 7),
                 QStringList({"program=wsl.exe", "arg=-d", "arg=Ubuntu", "arg=--exec", "arg=sh", "arg=-lc",
                              "arg=ip route 2>/dev/null | awk '/^default/ {print $3; exit}'"}));
        // The eighth record line holds the working folder the fake saw.
        QVERIFY(record.value(7).startsWith(QLatin1String("cwd=")));
    }

    // Both setups must fail before wsl.exe is started.
    void gateway_address_needs_wsl_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("err");
        QTest::newRow("distribution missing") << "distribution"
                                              << "WSL-Distribution nicht installiert: Debian";
        QTest::newRow("wsl.exe missing") << "wsl"
                                         << "wsl.exe ist nicht im PATH.";
    }
    // Debian has no registry entry; for the other row WINDIR points at a folder with no wsl.exe,
    // and the test is skipped if the machine's PATH still offers one.
    void gateway_address_needs_wsl() {
        QFETCH(QString, setup);
        QFETCH(QString, err);
        tarnis::test::ScopedEnv env;
        AppConfig c = config();
        if (setup == QLatin1String("distribution")) {
            c.wsl_distribution = QStringLiteral("Debian");
        } else {
            env.set("WINDIR", _dir.filePath(QStringLiteral("EmptyWindows")));
            if (!QStandardPaths::findExecutable(QStringLiteral("wsl.exe")).isEmpty()) {
                QSKIP("a wsl.exe is on the PATH of this machine");
            }
        }
        // Either way the result is code 1 with the message, and no wsl log exists.
        const CommandResult result = make_backend(c)->wsl_default_gateway_ip();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text, err);
        QVERIFY(!QFileInfo::exists(_records + QStringLiteral("/wsl.exe.log")));
    }
};

// QTEST_GUILESS_MAIN runs the tests with a QCoreApplication, no GUI application needed.
QTEST_GUILESS_MAIN(WslComposeTest)
#include "tst_wsl_compose.moc"
