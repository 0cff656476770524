// Compose inside the WSL distribution: the script text run by bash, the prerequisite gate in front
// of every compose run, and the repair of a container whose layer Docker lost.
#include "backends/quoting.h"
#include "backends/wsl_docker_compose.h"

#include <QRegularExpression>

namespace tarnis {

// The containers the layer repair may remove; an id whose container has any other name is left in
// place. Built once on first call and shared by every later call.
const QStringList& TARNIS_CONTAINER_NAMES() {
    static const QStringList names = {
        QStringLiteral("tarnis-api"),         QStringLiteral("tarnis-web"),
        QStringLiteral("tarnis-ingestion"),   QStringLiteral("tarnis-mongo-setup"),
        QStringLiteral("tarnis-remote-agent"), QStringLiteral("tarnis-remote-gateway"),
        QStringLiteral("tarnis-mongo-keyfile-init"), QStringLiteral("tarnis-mongodb"),
    };
    return names;
}

// Matches Docker's error about a lost read-write layer and captures the container id, 12 to 64 hex
// digits. For "RWLayer of container 3f2a9c1b7d4e is unexpectedly nil" it captures "3f2a9c1b7d4e".
// The match ignores case, so the id may come back in capitals.
const QRegularExpression& DOCKER_RW_LAYER_PATTERN() {
    static const QRegularExpression pattern(QStringLiteral("RWLayer of container\\s+([0-9a-f]{12,64})\\s+is unexpectedly nil"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Every Docker and compose command goes through here, so it runs as root in the configured
// distribution: wsl.exe, the -d distribution, -u root and the exec option, then `args`.
QStringList WslDockerCompose::_wsl_root_command(const QStringList& args) const {
    return QStringList{_wsl_exe(),           QStringLiteral("-d"),   config().wsl_distribution,
                       QStringLiteral("-u"), QStringLiteral("root"), WSL_EXEC_OPTION} +
           args;
}

QStringList WslDockerCompose::_docker_command(const QStringList& docker_args) const {
    return _wsl_root_command(QStringList{QStringLiteral("docker")} + docker_args);
}

QString WslDockerCompose::_compose_env_path() const {
    return join_native_path(join_native_path(config().deploy_dir, QStringLiteral("docker")), QStringLiteral(".env"));
}

// The compose file and the joined arguments are shell-quoted once and reused for each candidate.
// After changing into the project folder, the script tries the docker compose plugin, then the
// plugin at two fixed paths, then the standalone docker-compose. Each candidate is chosen only
// when its silenced "version" call succeeds.
QStringList WslDockerCompose::_compose_cmd(const QStringList& args) const {
    const QString file = _shell_quote(config().compose_file);
    const QString a = _shell_join(args);
    const QString run = QStringLiteral(" -f ") + file + QLatin1Char(' ') + a;
    const QString script =
        QStringLiteral("cd ") + _shell_quote(config().compose_project_dir) +
        QStringLiteral(" && if docker compose version >/dev/null 2>&1; then docker compose") + run +
        QStringLiteral("; elif /usr/libexec/docker/cli-plugins/docker-compose version >/dev/null 2>&1; then "
                       "/usr/libexec/docker/cli-plugins/docker-compose") +
        run +
        QStringLiteral("; elif /usr/lib/docker/cli-plugins/docker-compose version >/dev/null 2>&1; then "
                       "/usr/lib/docker/cli-plugins/docker-compose") +
        run + QStringLiteral("; else docker-compose") + run + QStringLiteral("; fi");
    return _wsl_root_command({QStringLiteral("bash"), QStringLiteral("-lc"), script});
}

// The ready mark is cleared first so that prepare_prerequisites does the preparation again rather
// than counting it as done.
CommandResult WslDockerCompose::_prepare_prerequisites_for_compose(const OutputCallback& output_callback) {
    _clear_prerequisites_ready();
    if (output_callback) {
        output_callback(QStringLiteral("Docker ist in WSL nicht erreichbar. Der Manager startet die Vorbereitung erneut."));
    }
    return prepare_prerequisites(output_callback);
}

// Control runs in this order. A prerequisite-state blocker is returned as it is. Any other blocker
// is repaired by one preparation only when the caller and the configuration allow an auto-start
// and prerequisites are not skipped. Next, Docker is started, with one preparation and one more
// try on failure. Last comes the compose run, and an "up" run gets one repair and retry.
CommandResult WslDockerCompose::run_compose(const QStringList& args, int timeout, const OutputCallback& output_callback,
                                            bool auto_start_docker, bool auto_track) {
    const AppConfig& c = config();
    OrderedJson state;
    QString blocker = _wsl_command_blocker(&state);
    if (!blocker.isEmpty()) {
        if (blocker.startsWith(WSL_PREREQUISITE_STATE_MARKER)) {
            return _prerequisite_state_blocked_result(state);
        }
        // With auto-start off or prerequisites skipped, the blocker's text is the failure and
        // nothing is prepared.
        if (!(auto_start_docker && c.auto_start_wsl_docker && !c.skip_wsl_prerequisites)) {
            return CommandResult::failure(blocker);
        }
        const CommandResult prepared = _prepare_prerequisites_for_compose(output_callback);
        // A blocking preparation result is returned unchanged; otherwise the blocker is checked
        // again and any that remains is final.
        if (_is_blocking_prerequisite_result(prepared)) {
            return prepared;
        }
        blocker = _wsl_command_blocker();
        if (!blocker.isEmpty()) {
            return CommandResult::failure(blocker);
        }
    }
    if (auto_start_docker && c.auto_start_wsl_docker) {
        CommandResult docker = ensure_wsl_docker_running(output_callback);
        if (!docker.ok) {
            if (c.skip_wsl_prerequisites) {
                return docker;
            }
            const CommandResult prepared = _prepare_prerequisites_for_compose(output_callback);
            if (_is_blocking_prerequisite_result(prepared)) {
                return prepared;
            }
            docker = ensure_wsl_docker_running(output_callback);
            if (!docker.ok) {
                return docker;
            }
        }
    }

    const QStringList command = _compose_cmd(args);
    const RunOptions options{.output_callback = output_callback, .auto_track = auto_track};
    const CommandResult first = _run_command(command, timeout, options);
    // The repair applies only when one argument is exactly "up" and the first run failed.
    if (first.ok || !args.contains(QStringLiteral("up"))) {
        return first;
    }
    const QRegularExpressionMatch match =
        DOCKER_RW_LAYER_PATTERN().match(first.stdout_text + QLatin1Char('\n') + first.stderr_text);
    if (!match.hasMatch()) {
        return first;
    }
    // The id is lowercased because the pattern matched regardless of case.
    const CommandResult removal = _remove_corrupt_tarnis_container(match.captured(1).toLower(), output_callback);
    if (!removal.ok) {
        // A failed removal ends the run: each output stream of the first run and the removal is
        // joined by an empty line, with the removal's return code.
        return {false, join_non_empty({first.stdout_text, removal.stdout_text}, QStringLiteral("\n\n")),
                join_non_empty({first.stderr_text, removal.stderr_text}, QStringLiteral("\n\n")), removal.returncode};
    }
    const CommandResult retry = _run_command(command, timeout, options);
    // Stdout keeps the first run, the removal and the retry; stderr and the outcome are the
    // retry's alone.
    return {retry.ok,
            join_non_empty({first.stdout_text, removal.stdout_text, retry.stdout_text}, QStringLiteral("\n\n")),
            retry.stderr_text, retry.returncode};
}

// Docker's id filter also matches a leading part of an id, so a short id could name several
// containers. Exactly one name is required before anything is removed. A failed lookup that
// reported code 0 is given code 1, so the failure never carries a zero code.
CommandResult WslDockerCompose::_remove_corrupt_tarnis_container(const QString& container_id,
                                                                 const OutputCallback& output_callback) {
    const CommandResult lookup =
        _run_command(_docker_command({QStringLiteral("ps"), QStringLiteral("-a"), QStringLiteral("--no-trunc"),
                                      QStringLiteral("--filter"), QStringLiteral("id=") + container_id,
                                      QStringLiteral("--format"), QStringLiteral("{{.Names}}")}),
                     30);
    QStringList names;
    for (const QString& line : lookup.stdout_text.split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty()) {
            names << line.trimmed();
        }
    }
    if (!lookup.ok || names.size() != 1) {
        return {false, lookup.stdout_text, lookup.stderr_text, lookup.returncode == 0 ? 1 : lookup.returncode};
    }
    if (!TARNIS_CONTAINER_NAMES().contains(names.first())) {
        // Containers of other projects are never removed.
        return {false, lookup.stdout_text, QString(), 1};
    }
    return _run_command(_docker_command({QStringLiteral("rm"), QStringLiteral("-f"), container_id}), 60,
                        {.output_callback = output_callback});
}

// Reads the default gateway the distribution's routing table shows. It runs as the distribution's
// default user, not root, and is not tracked. Before the run it checks the prerequisite state,
// wsl.exe and the installed distribution, compared without regard to case.
CommandResult WslDockerCompose::wsl_default_gateway_ip() {
    const OrderedJson state = wsl_prerequisite_state();
    if (_wsl_state_blocks_commands(state)) {
        return _prerequisite_state_blocked_result(state);
    }
    if (!_is_wsl_available()) {
        return CommandResult::failure(QStringLiteral("wsl.exe ist nicht im PATH."));
    }
    if (!installed_wsl_distros().contains(config().wsl_distribution, Qt::CaseInsensitive)) {
        return CommandResult::failure(QStringLiteral("WSL-Distribution nicht installiert: ") + config().wsl_distribution);
    }
    const CommandResult result = _run_command(
        {_wsl_exe(), QStringLiteral("-d"), config().wsl_distribution, WSL_EXEC_OPTION, QStringLiteral("sh"),
         QStringLiteral("-lc"), QStringLiteral("ip route 2>/dev/null | awk '/^default/ {print $3; exit}'")},
        20, {.auto_track = false});
    if (!result.ok) {
        return result;
    }
    const QString address = result.stdout_text.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    if (address.isEmpty()) {
        return {false, result.stdout_text, QStringLiteral("Keine Default-Gateway-IP aus WSL ermittelbar."), 1};
    }
    return CommandResult::success(address);
}

} // namespace tarnis
