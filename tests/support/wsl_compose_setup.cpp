/*
 * Adds the compose-test layer on top of the simulated Windows set-up. prepare runs once and lays
 * out the fakes, a secrets script stub, a ProgramData folder, a loopback listener for the database
 * port and a release ZIP. reset runs before each test and restores a confirmed host with a fresh
 * distribution. The fake compose and docker in each distribution answer from the state file
 * answers.sh, which holds a test's own cases followed by BASE_ANSWERS. The other methods parse the
 * fakes' record files into lists, and compose_script and expected_wsl_args rebuild the argument
 * lists the backend should send, so tests can compare them.
 */
#include "support/wsl_compose_setup.h"

#include "support/zip_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarnis::test {

const QString PROJECT_DIR = QStringLiteral("/mnt/c/Hollowmark/Tarnis-Deploy/docker");
const QString QUOTED_PROJECT_DIR = QStringLiteral("/mnt/c/Hollowmark/it's Tarnis Deploy/docker");
const QString QUOTED_COMPOSE_FILE = QStringLiteral("it's compose.yml");
// The exact docker arguments that the inspect case of the base answers matches for the published
// database port.
const QStringList MONGO_PORTS_INSPECT = {QStringLiteral("inspect"), QStringLiteral("--format"),
                                         QStringLiteral("{{json .NetworkSettings.Ports}}"),
                                         QStringLiteral("tarnis-mongodb")};
// Five arguments precede the program, so index 5 of every recorded wsl.exe call is the program run
// as root.
const QStringList ROOT_PREFIX = {QStringLiteral("-d"), QStringLiteral("Ubuntu"), QStringLiteral("-u"),
                                 QStringLiteral("root"), QStringLiteral("--exec")};

namespace {

// What the fake compose answers in every test unless a test puts its own answers in front.
const QString BASE_ANSWERS = QStringLiteral(R"sh(
case "$*" in
  *"--profile * config --services") printf 'mongodb\nmongo-keyfile-init\nmongo-setup\napi\ningestion\nweb\ntarnis-remote-gateway\ntarnis-remote-agent\n'; exit 0 ;;
  *" config --services") printf 'mongodb\napi\ningestion\nweb\n'; exit 0 ;;
  *" ps --all --format json") printf '%s\n' '{"ID":"aaaaaaaaaaaa","Name":"tarnis-api","Service":"api","State":"running","Status":"Up 2 minutes"}'; exit 0 ;;
  "inspect --format {{json .NetworkSettings.Ports}} tarnis-mongodb")
    printf '{"27017/tcp":[{"HostIp":"127.0.0.1","HostPort":"%s"}]}\n' "$(cat "$state/mongo-port")"; exit 0 ;;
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

// POSIX single quoting.
QString quoted(QString value) {
    // Each ' closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
    // The value is then wrapped in single quotes, and an empty value gives ''.
    value.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

} // namespace

QString compose_script(const QString& project_dir, const QString& file, const QStringList& args) {
    QStringList parts;
    for (const QString& arg : args) {
        parts << quoted(arg);
    }
    // The same tail follows each of the four ways to reach compose. For file docker-compose.yml
    // and args {up, -d} it is " -f 'docker-compose.yml' 'up' '-d'".
    const QString run =
        QStringLiteral(" -f ") + quoted(file) + QLatin1Char(' ') + parts.join(QLatin1Char(' '));
    // The script changes into the project folder, then tries docker compose and the plugin
    // binaries under /usr/libexec and /usr/lib, each checked with "version", and falls back to
    // docker-compose. Those "version" calls are what work_calls filters out.
    return QStringLiteral("cd ") + quoted(project_dir) +
           QStringLiteral(" && if docker compose version >/dev/null 2>&1; then docker compose") + run +
           QStringLiteral("; elif /usr/libexec/docker/cli-plugins/docker-compose version >/dev/null 2>&1; "
                          "then /usr/libexec/docker/cli-plugins/docker-compose") +
           run +
           QStringLiteral("; elif /usr/lib/docker/cli-plugins/docker-compose version >/dev/null 2>&1; then "
                          "/usr/lib/docker/cli-plugins/docker-compose") +
           run + QStringLiteral("; else docker-compose") + run + QStringLiteral("; fi");
}

bool WslComposeSetup::prepare() {
    // The record file and the fake control variables cleared here differ from the base set-up's
    // defaults.
    if (!set_up(QStringLiteral("record-args.log"),
                {"FAKE_WSL_DISTROS", "FAKE_SCRIPT_MODE", "FAKE_SCRIPT_EXIT", "FAKE_STDOUT", "FAKE_EXIT"})) {
        return false;
    }
    env().set("ProgramData", path(QStringLiteral("ProgramData")));
    // config() here is this class's own, so the stub lands in the "scripts" folder of the
    // temporary folder.
    write_bytes(config().scripts_dir + QStringLiteral("/Ensure-RootEnvSecrets.ps1"),
                "echo 'Secrets vorhanden'\n");
    // The listener must exist before mongo_port is read. A port of 0 means there is no listener
    // and fails preparation.
    _mongo_listener = std::make_unique<LoopbackListener>();
    return mongo_port() != 0 &&
           write_zip(
               config().release_zip_path,
               {{QStringLiteral("Release/Tarnis-Deploy/scripts/prepare-prerequisites.ps1"),
                 read_bytes(fake_program(QStringLiteral("elevated-script")))},
                {QStringLiteral("Release/Tarnis-Deploy/scripts/prerequisite-runtime.ps1"), "# runtime\n"},
                {QStringLiteral("Release/Tarnis-Deploy/scripts/Configure-NetworkAccess.ps1"),
                 read_bytes(fake_program(QStringLiteral("network-access-script")))},
                {QStringLiteral("Release/Tarnis-Deploy/scripts/network-access-runtime.ps1"),
                 "# network runtime\n"}});
}

void WslComposeSetup::reset() {
    // Order matters: the deploy folder is wiped before the .env is rewritten with the listener's
    // port, and the new distribution comes last.
    reset_host();
    clear_records();
    QFile::remove(state_file());
    QDir(path(QStringLiteral("hm/Tarnis-Deploy"))).removeRecursively();
    write_bytes(path(QStringLiteral("hm/Tarnis-Deploy/docker/.env")),
                QStringLiteral("TARNIS_MONGO_PORT_PUBLIC=%1\n").arg(mongo_port()).toUtf8());
    // Confirmed prerequisites and a running Docker with the compose plugin, unless a test says otherwise.
    set_marker(true);
    // This calls this class's make_distro, so the new distribution also gets the port file, the
    // project folders and only the base answers.
    make_distro({QStringLiteral("docker")}, {QStringLiteral("running"), QStringLiteral("compose")});
}

AppConfig WslComposeSetup::config(bool remote) const {
    AppConfig config = SimulatedWindowsSetup::config();
    config.deploy_dir = path(QStringLiteral("hm/Tarnis-Deploy"));
    config.scripts_dir = path(QStringLiteral("scripts"));
    config.release_zip_path = path(QStringLiteral("Release.zip"));
    config.compose_project_dir = PROJECT_DIR;
    config.compose_file = QStringLiteral("docker-compose.yml");
    // One flag switches the gateway and both access kinds together, and the public URL is empty
    // when remote is off.
    config.remote_gateway_enabled = remote;
    config.remote_mobile_access_enabled = remote;
    config.remote_browser_access_enabled = remote;
    config.remote_gateway_public_url = remote ? QStringLiteral("https://gw.example.org") : QString();
    return config;
}

std::unique_ptr<WslDockerCompose> WslComposeSetup::make_backend(AppConfig c) const {
    ElevationIntervals intervals;
    // Only the script poll interval is shortened, to 20 ms. The other intervals keep what
    // ElevationIntervals sets.
    intervals.script_poll = std::chrono::milliseconds(20);
    return SimulatedWindowsSetup::make_backend(std::move(c), intervals);
}

void WslComposeSetup::make_distro(const QStringList& programs, const QStringList& state,
                                  const QStringList& plugins) {
    SimulatedWindowsSetup::make_distro(programs, state, plugins);
    // Written after the base call has made the state folder. The base answers' inspect reply
    // prints this port.
    write_bytes(distro_root() + QStringLiteral("/state/mongo-port"), QByteArray::number(mongo_port()));
    for (const QString& project : {PROJECT_DIR, QUOTED_PROJECT_DIR}) {
        // The project paths become folders inside the distribution root, as the root followed by
        // PROJECT_DIR.
        QDir().mkpath(distro_root() + project);
    }
    // Drops any test-specific answers, so each distribution starts with the base answers alone.
    set_answers(QString());
}

void WslComposeSetup::set_answers(const QString& first) const {
    // A test's cases come first, so a case that matches and exits wins over the base answers. A
    // case that does not exit falls through to them.
    write_bytes(distro_root() + QStringLiteral("/state/answers.sh"), (first + BASE_ANSWERS).toUtf8());
}

QList<QStringList> WslComposeSetup::wsl_argument_lists() const {
    QList<QStringList> lists;
    for (const WslCall& call : wsl_calls()) {
        lists << call.args;
    }
    return lists;
}

int WslComposeSetup::probe_count() const {
    int probes = 0;
    for (const WslCall& call : wsl_calls()) {
        // value(5) gives an empty string for shorter lists. Only the start probe runs "sh" there,
        // while compose runs "bash".
        probes += call.args.value(5) == QLatin1String("sh") ? 1 : 0;
    }
    return probes;
}

QList<DistroCall> WslComposeSetup::distro_calls() const {
    QList<DistroCall> calls;
    // Same format as the wsl.exe log, but each call is opened by a bare "call" line. Later
    // program, cwd and stdin lines overwrite earlier ones, and args are appended.
    for (const QString& line : distro_file(QStringLiteral("state/commands.log")).split(QLatin1Char('\n'))) {
        if (line == QLatin1String("call")) {
            calls << DistroCall();
        } else if (calls.isEmpty()) {
            // Lines before the first "call" are skipped.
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

QList<DistroCall> WslComposeSetup::work_calls() const {
    QList<DistroCall> calls;
    for (const DistroCall& call : distro_calls()) {
        // For empty args, value(-1) gives an empty string, so such a call is kept.
        const QString last = call.args.value(call.args.size() - 1);
        // For example, ["compose", "version"] and ["info"] are dropped, while ["compose", "-f",
        // ..., "up"] stays.
        if (last != QLatin1String("version") && call.args != QStringList{QStringLiteral("info")}) {
            calls << call;
        }
    }
    return calls;
}

QStringList WslComposeSetup::expected_wsl_args(const QString& description, const AppConfig& c) {
    // Splits on single blanks, so an argument that contains a blank cannot be described.
    const QStringList words = description.split(QLatin1Char(' '));
    if (words.first() == QLatin1String("probe")) {
        // The probe script comes from the backend itself, with false as its argument, so only the
        // surrounding arguments are checked independently.
        return ROOT_PREFIX + QStringList{QStringLiteral("sh"), QStringLiteral("-lc"),
                                         WslDockerCompose::_wsl_docker_start_probe_script(false)};
    }
    if (words.first() == QLatin1String("compose")) {
        // For example, "compose up -d" gives ROOT_PREFIX, bash, -lc and compose_script of c's
        // project folder and file with [up, -d].
        return ROOT_PREFIX + QStringList{QStringLiteral("bash"), QStringLiteral("-lc"),
                                         compose_script(c.compose_project_dir, c.compose_file, words.mid(1))};
    }
    if (words.first() == QLatin1String("mongo-probe")) {
        return ROOT_PREFIX + QStringList{QStringLiteral("docker")} + MONGO_PORTS_INSPECT;
    }
    // Any other first word, such as "docker ps", is taken as the program, and its arguments are
    // used as given.
    return ROOT_PREFIX + words;
}

QList<QStringList> WslComposeSetup::network_access_calls() const {
    QList<QStringList> calls;
    for (const QString& line : record(QStringLiteral("network-access.log")).split(QLatin1Char('\n'))) {
        // Each "call" line opens an argument list, and "arg=" lines after it append to it. Lines
        // before the first call are ignored.
        if (line == QLatin1String("call")) {
            calls << QStringList();
        } else if (line.startsWith(QLatin1String("arg=")) && !calls.isEmpty()) {
            calls.last() << line.mid(4);
        }
    }
    return calls;
}

void WslComposeSetup::set_network_answers(const QStringList& answers) const {
    write_bytes(records() + QStringLiteral("/network-answers"),
                (answers.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

bool WslComposeSetup::preparation_ran() const {
    // True when script-args.log is in the record folder. reset's clear_records removes it, so the
    // result covers the current test only.
    return QFileInfo::exists(records() + QStringLiteral("/script-args.log"));
}

} // namespace tarnis::test
