// Stack operations shared by both backends; what differs (how compose and docker are reached, the
// .env location, the step after a start) comes from the backend.
#include "backends/docker_backend_base.h"

#include "config/compose_env.h"
#include "config/stack_services.h"
#include "config/status_parsing.h"

namespace tarnis {

namespace {

// Time-outs handed to run_compose and _run_command for each kind of call; starting the stack with
// up gets by far the longest.
constexpr int PS_TIMEOUT = 30;
constexpr int SERVICES_TIMEOUT = 45;
constexpr int REMOVE_TIMEOUT = 300;
constexpr int UP_TIMEOUT = 1800;
constexpr int STOP_TIMEOUT = 300;
constexpr int LOGS_TIMEOUT = 45;
constexpr int SECRETS_TIMEOUT = 60;
constexpr int LOGIN_TIMEOUT = 60;

// The only actions service_action accepts; anything else is refused before compose runs.
const QStringList ACTIONS = {QStringLiteral("start"), QStringLiteral("stop"), QStringLiteral("restart")};

// Splits on line feeds and keeps each line trimmed, dropping blank ones; a trailing carriage
// return goes with the trimming.
QStringList output_lines(const QString& text) {
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) {
            lines << trimmed;
        }
    }
    return lines;
}

// A later step's result with the earlier step's output in front.
CommandResult combined(const CommandResult& first, const CommandResult& second) {
    // Success, error text and code come from the second step only.
    return {second.ok, join_non_empty({first.stdout_text, second.stdout_text}, QStringLiteral("\n")), second.stderr_text,
            second.returncode};
}

} // namespace

// Keeps the order and drops only empty texts: a, an empty text and b joined by a line feed give
// two lines, while a text of spaces is kept.
QString join_non_empty(const QStringList& texts, const QString& separator) {
    QStringList kept;
    for (const QString& text : texts) {
        if (!text.isEmpty()) {
            kept << text;
        }
    }
    return kept.join(separator);
}

CommandResult DockerBackendBase::_after_start(const CommandResult& result, const QString&, const OutputCallback&) {
    // The default step after a start passes the result on unchanged, a failed one included.
    return result;
}

// Two steps: the compose listing in JSON, then docker inspect of the listed container ids, merged
// by enrich_compose_status into one successful result.
CommandResult DockerBackendBase::ps() {
    const CommandResult listing = run_compose(remote_compose_args(config()) + QStringList{QStringLiteral("ps"),
                                              QStringLiteral("--all"), QStringLiteral("--format"), QStringLiteral("json")},
                                              PS_TIMEOUT, {}, false, false);
    if (!listing.ok) {
        return listing;
    }
    const QStringList ids = compose_container_ids(listing.stdout_text);
    if (ids.isEmpty()) {
        // An empty table would show a running stack as waiting; the error output says why.
        if (is_failed_compose_listing(listing.stdout_text, listing.stderr_text)) {
            // The listing's output is kept, but the result turns into a failure with
            // COMMAND_FAILURE_EXIT_CODE.
            return {false, listing.stdout_text, listing.stderr_text, COMMAND_FAILURE_EXIT_CODE};
        }
        return listing;
    }
    const CommandResult inspect =
        _run_command(_docker_command(QStringList{QStringLiteral("inspect")} + ids), PS_TIMEOUT, {.auto_track = false});
    if (!inspect.ok) {
        // A failed inspect still yields the plain listing, so the table shows the containers
        // without what inspect adds.
        return listing;
    }
    return CommandResult::success(enrich_compose_status(listing.stdout_text, inspect.stdout_text));
}

CommandResult DockerBackendBase::compose_services() {
    return run_compose(remote_compose_args(config()) + QStringList{QStringLiteral("config"), QStringLiteral("--services")},
                       SERVICES_TIMEOUT, {}, false, false);
}

CommandResult DockerBackendBase::_remove_disabled_optional_services(const QStringList& desired,
                                                                    const OutputCallback& output_callback) {
    // Every profile is listed, so optional services whose profile is off are found as well. Only
    // those configured here and not desired are removed, all stopped and forced out in one rm
    // call. With nothing to remove, the result is success with code 0 and no compose call.
    const CommandResult listing =
        run_compose({QStringLiteral("--profile"), QStringLiteral("*"), QStringLiteral("config"), QStringLiteral("--services")},
                    SERVICES_TIMEOUT, {}, false);
    if (!listing.ok) {
        return listing;
    }
    const QStringList configured = output_lines(listing.stdout_text);
    QStringList disabled;
    for (const QString& service : OPTIONAL_STACK_SERVICES) {
        if (configured.contains(service) && !desired.contains(service)) {
            disabled << service;
        }
    }
    if (disabled.isEmpty()) {
        return {true, QString(), QString(), 0};
    }
    return run_compose(QStringList{QStringLiteral("rm"), QStringLiteral("--stop"), QStringLiteral("--force")} + disabled,
                       REMOVE_TIMEOUT, output_callback, false);
}

CommandResult DockerBackendBase::ensure_root_env_secrets() {
    return run_script(QStringLiteral("Ensure-RootEnvSecrets.ps1"), {}, SECRETS_TIMEOUT);
}

CommandResult DockerBackendBase::apply_stack_image_tags() {
    const QString env_path = _compose_env_path();
    // The configured tags are written into the compose .env the backend names; the message tells
    // whether the file changed.
    const EnvFileUpdate update = apply_configured_stack_image_tags(env_path, config().stack_image_tags);
    if (!update.ok()) {
        return CommandResult::failure(
            QStringLiteral("Tarnis image tags could not be written to %1: %2").arg(env_path, update.error));
    }
    return CommandResult::success(update.changed ? QStringLiteral("Tarnis image tags updated in %1.").arg(env_path)
                                                 : QStringLiteral("Tarnis image tags already current in %1.").arg(env_path));
}

// The steps run in order and the first failure is returned as it is: WSL Docker when auto start is
// set, then the root .env secrets, then the image tags.
CommandResult DockerBackendBase::_prepare_start(const OutputCallback& output_callback) {
    if (config().auto_start_wsl_docker) {
        const CommandResult docker = ensure_wsl_docker_running(output_callback);
        if (!docker.ok) {
            return docker;
        }
    }
    if (const CommandResult secrets = ensure_root_env_secrets(); !secrets.ok) {
        return secrets;
    }
    return apply_stack_image_tags();
}

CommandResult DockerBackendBase::up(const OutputCallback& output_callback) {
    if (const CommandResult prepared = _prepare_start(output_callback); !prepared.ok) {
        return prepared;
    }
    // Disabled optional services are removed before up, and up names the desired services, so
    // compose starts only those.
    const QStringList desired = desired_stack_services(config());
    const CommandResult removal = _remove_disabled_optional_services(desired, output_callback);
    if (!removal.ok) {
        return removal;
    }
    const CommandResult started = run_compose(
        QStringList{QStringLiteral("up"), QStringLiteral("-d"), QStringLiteral("--remove-orphans")} + desired, UP_TIMEOUT,
        output_callback, false);
    // The removal's output comes before the start's in the result handed to _after_start.
    return _after_start(combined(removal, started), QString(), output_callback);
}

CommandResult DockerBackendBase::down(const OutputCallback& output_callback) {
    // Stops the whole stack with no preparation step.
    return run_compose(remote_compose_args(config()) + QStringList{QStringLiteral("down"), QStringLiteral("--remove-orphans")},
                       STOP_TIMEOUT, output_callback, false);
}

// Unlike up, a restart does not run _prepare_start, so neither secrets nor image tags are
// rewritten before it.
CommandResult DockerBackendBase::restart(const OutputCallback& output_callback) {
    const QStringList desired = desired_stack_services(config());
    const CommandResult removal = _remove_disabled_optional_services(desired, output_callback);
    if (!removal.ok) {
        return removal;
    }
    const CommandResult restarted =
        run_compose(QStringList{QStringLiteral("restart")} + desired, STOP_TIMEOUT, output_callback, true);
    return _after_start(combined(removal, restarted), QString(), output_callback);
}

CommandResult DockerBackendBase::service_action(const QString& action, const QString& service,
                                                const OutputCallback& output_callback) {
    if (!ACTIONS.contains(action)) {
        return CommandResult::failure(QStringLiteral("Ungültige Aktion: %1").arg(action));
    }
    const QStringList profile = remote_compose_args(config());
    // An empty service means the whole stack. Start is a full up, while stop and restart go to
    // compose with remote_compose_args. A restart then gets _after_start even when it failed.
    if (service.isEmpty()) {
        if (action == QLatin1String("start")) {
            return up(output_callback);
        }
        const CommandResult result =
            run_compose(profile + QStringList{action}, STOP_TIMEOUT, output_callback, action == QLatin1String("restart"));
        return action == QLatin1String("restart") ? _after_start(result, QString(), output_callback) : result;
    }
    const bool remote = remote_enabled(config());
    // Stop stays allowed, so a disabled optional service that still runs can be stopped; the
    // remote check below refuses stop as well.
    if (action != QLatin1String("stop") && OPTIONAL_STACK_SERVICES.contains(service) &&
        !desired_stack_services(config()).contains(service)) {
        return CommandResult::failure(
            QStringLiteral("Der Dienst %1 ist in den Manager-Einstellungen nicht aktiviert.").arg(service));
    }
    if (is_remote_service(service) && !remote) {
        return CommandResult::failure(
            QStringLiteral("Remote-Zugriff ist in den Manager-Einstellungen nicht aktiviert; der Dienst %1 wird nicht "
                           "ausgeführt.")
                .arg(service));
    }
    if (action == QLatin1String("start")) {
        if (const CommandResult prepared = _prepare_start(output_callback); !prepared.ok) {
            return prepared;
        }
        QStringList services = {service};
        // Starting mongodb also starts mongo-setup in the same up call.
        if (service == QLatin1String("mongodb")) {
            services << QStringLiteral("mongo-setup");
        }
        const CommandResult started =
            run_compose(profile + QStringList{QStringLiteral("up"), QStringLiteral("-d")} + services, UP_TIMEOUT,
                        output_callback, false);
        return _after_start(started, service, output_callback);
    }
    const CommandResult result = run_compose(profile + QStringList{action, service}, STOP_TIMEOUT, output_callback,
                                             action == QLatin1String("restart"));
    // For a single service, _after_start follows only a successful restart, and it gets the
    // service's name.
    if (action == QLatin1String("restart") && result.ok) {
        return _after_start(result, service, output_callback);
    }
    return result;
}

CommandResult DockerBackendBase::logs(const QStringList& services, const QString& since) {
    QStringList args = remote_compose_args(config()) + QStringList{QStringLiteral("logs"), QStringLiteral("--no-color")};
    // A since value replaces the tail limit; the two are not combined. An empty service list
    // leaves compose to show every service.
    if (!since.isEmpty()) {
        args << QStringLiteral("--since") << since;
    } else {
        args << QStringLiteral("--tail") << QString::number(config().log_tail_lines);
    }
    return run_compose(args + services, LOGS_TIMEOUT, {}, false, false);
}

CommandResult DockerBackendBase::apply_remote_policy(const OutputCallback& output_callback) {
    // This listing runs without remote_compose_args, and a failed listing counts as not running.
    // When any container runs, the full up is run again so that the saved policy takes effect.
    const CommandResult running = run_compose(
        {QStringLiteral("ps"), QStringLiteral("--status"), QStringLiteral("running"), QStringLiteral("--quiet")}, PS_TIMEOUT,
        {}, false);
    if (!running.ok || running.stdout_text.trimmed().isEmpty()) {
        return CommandResult::success(QStringLiteral("Remote policy saved; the Tarnis stack is not running."));
    }
    return up(output_callback);
}

CommandResult DockerBackendBase::ghcr_login(const QString& token) {
    // A login that is refused anyway must not start Docker first.
    const QString secret = token.trimmed();
    // The token is trimmed before the check, so one made only of spaces is refused too.
    if (secret.isEmpty()) {
        return CommandResult::failure(QStringLiteral("Access token fehlt."));
    }
    if (config().auto_start_wsl_docker) {
        const CommandResult docker = ensure_wsl_docker_running();
        if (!docker.ok) {
            return docker;
        }
    }
    // The token goes to docker as standard input for --password-stdin, not on the command line;
    // the user name is the fixed word token.
    return _run_command(_docker_command({QStringLiteral("login"), IMAGE_REGISTRY_HOST, QStringLiteral("--username"),
                                         QStringLiteral("token"), QStringLiteral("--password-stdin")}),
                        LOGIN_TIMEOUT, {.input_text = secret});
}

} // namespace tarnis
