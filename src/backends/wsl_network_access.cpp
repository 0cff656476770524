// Network access after a start on Windows: the database answers on the Windows loopback, and the web
// front end is reachable from the local network (checked by a release script, configured elevated).
#include "backends/output_decoding.h"
#include "backends/wsl_docker_compose.h"
#include "config/atomic_file.h"
#include "config/stack_services.h"

#include <QDir>
#include <QFileInfo>

namespace tarnis {

namespace {

// Time limit passed to run_compose when the web or mongodb container is recreated to bring a lost
// port publication back.
constexpr int RECREATE_TIMEOUT = 1800;
// Time limit for the docker inspect call that reads the mongodb container's published ports.
constexpr int INSPECT_TIMEOUT = 30;

// Separator between output sections when one result's text is built from several steps.
const QString PARAGRAPH = QStringLiteral("\n\n");

// A previous result with a step's result after it.
CommandResult chained(const CommandResult& previous, const CommandResult& step) {
    // The result's ok flag, error text and return code come only from the step, and the previous
    // result's stderr and return code are dropped. Example: previous stdout "started", step stdout
    // "port ok" gives stdout "started\n\nport ok" with the step's exit code.
    return {step.ok, join_non_empty({previous.stdout_text, step.stdout_text}, PARAGRAPH), step.stderr_text,
            step.returncode};
}

// The configuration run's log as text for the result: UTF-8 with bad bytes replaced, cleaned, trimmed.
QString read_log_text(const QString& log_path) {
    // A run that never created its log gives an empty text, so callers leave out the log section.
    if (!QFileInfo(log_path).isFile()) {
        return QString();
    }
    QString error;
    const QByteArray bytes = read_file_bytes(log_path, &error);
    // A read error also yields an empty string, never partial bytes, so a failed read looks like a
    // missing log.
    return error.isEmpty() ? clean_process_text(QString::fromUtf8(bytes)).trimmed() : QString();
}

} // namespace

QString WslDockerCompose::_network_access_runtime_root() const {
    // A cache folder under the configured root; it is locked down before the bundle is extracted
    // into it, because the script runs elevated from there.
    return join_native_path(config().hollowmark_root, QStringLiteral("Tarnis/Cache/network-access-runtime"));
}

ScriptBundleResult WslDockerCompose::_resolve_network_access_script_path() {
    // Serializes resolution so two concurrent calls do not extract or check the same runtime
    // folder at the same time.
    std::lock_guard guard(_network_bundle_lock);
    const QString root = _network_access_runtime_root();
    // The configuration runs elevated from here: nobody but the user and the administrators may
    // swap the files between the extraction and the start.
    if (const QString error = _secure_elevated_script_folder(root); !error.isEmpty()) {
        return ScriptBundleResult::failure(error);
    }
    return resolve_script_bundle(resolve_release_zip_path(config()), NETWORK_ACCESS_BUNDLE(), root,
                                 config().app_version, config().scripts_dir);
}

QStringList WslDockerCompose::_network_access_script_args() const {
    // The script reads the web port from the configured deploy folder, which need not lie in the
    // installation root.
    return {QStringLiteral("-Distro"), config().wsl_distribution, QStringLiteral("-HollowmarkRoot"),
            config().hollowmark_root, QStringLiteral("-DeployDir"), config().deploy_dir};
}

CommandResult WslDockerCompose::_run_network_access_check(const QString& script_path) {
    // The check runs unelevated with -CheckOnly; its exit code and reason tell the caller whether
    // the web port works, needs a recreate or needs elevated configuration.
    QStringList command = QStringList{_powershell_exe()} + hidden_powershell_file_args(script_path);
    command += _network_access_script_args();
    command << QStringLiteral("-CheckOnly");
    return _run_command(command, NETWORK_ACCESS_CHECK_TIMEOUT_SECONDS);
}

// Checks web access and escalates in steps: recreate the web container when the reason says it is
// unreachable from WSL, then elevated configuration only when the check exits with the
// configuration-required code, then a final unelevated check. Each stage's stdout is kept in
// order, so a failure shows everything that ran before it.
CommandResult WslDockerCompose::ensure_web_lan_access(const OutputCallback& output_callback) {
    try {
        const ScriptBundleResult bundle = _resolve_network_access_script_path();
        if (!bundle.ok()) {
            return network_access_failure(CommandResult::failure(bundle.error), QString());
        }

        CommandResult check = _run_network_access_check(bundle.script_path);
        // Holds the first check's output and the recreate output, so every later success or
        // failure still shows why a recreate happened.
        QString recovery;
        if (network_access_reason_code(check) == REASON_WSL_WEB_UNREACHABLE) {
            // A web container that lost its published port answers again once it is recreated; that
            // needs no administrator rights, so it comes before any configuration.
            const CommandResult recreated =
                run_compose(remote_compose_args(config()) +
                                QStringList{QStringLiteral("up"), QStringLiteral("-d"),
                                            QStringLiteral("--force-recreate"), QStringLiteral("web")},
                            RECREATE_TIMEOUT, output_callback, false);
            recovery = join_non_empty({check.stdout_text, recreated.stdout_text}, PARAGRAPH);
            if (!recreated.ok) {
                // A failed recreate reports only the first check's output as context; the
                // recreate's own output travels inside the failed result.
                return network_access_failure(recreated, check.stdout_text);
            }
            // The second check replaces the first, so the decisions below act on the state after
            // the recreate.
            check = _run_network_access_check(bundle.script_path);
        }
        if (check.ok) {
            return CommandResult::success(join_non_empty({recovery, check.stdout_text}, PARAGRAPH));
        }
        // Only the configuration-required exit code leads to elevation; any other failed check is
        // returned at once with the recovery output.
        if (check.returncode != NETWORK_ACCESS_CONFIGURATION_REQUIRED_EXIT_CODE) {
            return network_access_failure(check, recovery);
        }

        const QString log_path = _timestamped_log_path(QStringLiteral("configure-network-access"));
        // The elevated script writes its log to this path, so the folder must exist before the
        // start.
        QDir().mkpath(QFileInfo(log_path).absolutePath());
        QStringList args = _network_access_script_args();
        args << QStringLiteral("-LogPath") << log_path;
        CommandResult run;
        // Only the bytes that were checked run with administrator rights.
        if (const QString changed = verify_script_bundle(bundle); !changed.isEmpty()) {
            run = CommandResult::failure(changed);
        } else {
            run = _run_elevated_powershell_script_with_log_polling(bundle.script_path, args,
                                                                   NETWORK_ACCESS_CONFIGURE_TIMEOUT_SECONDS,
                                                                   log_path, output_callback);
        }
        // Read whether the run succeeded or not, so a failed configuration still returns the
        // script's own log.
        const QString log_text = read_log_text(log_path);
        // The "Logdatei:" line is added only when the log has text, so an empty or unreadable log
        // adds no dangling path.
        const QString configuration = join_non_empty(
            {recovery, run.stdout_text,
             log_text.isEmpty() ? QString() : QStringLiteral("Logdatei: ") + log_path, log_text},
            PARAGRAPH);
        if (!run.ok) {
            return network_access_failure(run, configuration);
        }

        // A configuration run that succeeds is not enough: access is confirmed only by a fresh
        // unelevated check.
        const CommandResult verification = _run_network_access_check(bundle.script_path);
        if (!verification.ok) {
            return network_access_failure(verification, configuration);
        }
        return CommandResult::success(join_non_empty({configuration, verification.stdout_text}, PARAGRAPH));
    } catch (const std::exception& e) {
        // Exceptions from any step become a failed result with their message, so callers always
        // get a CommandResult.
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

// Reads the container's port map as JSON and accepts it only when the given host port is published
// on loopback. On a mismatch the inspect JSON stays in stdout and the reason code goes into
// stderr.
CommandResult WslDockerCompose::_probe_mongodb_publication(int host_port) {
    const CommandResult inspect = _run_command(
        _docker_command({QStringLiteral("inspect"), QStringLiteral("--format"),
                         QStringLiteral("{{json .NetworkSettings.Ports}}"), MONGODB_CONTAINER_NAME}),
        INSPECT_TIMEOUT, {.auto_track = false});
    if (!inspect.ok) {
        // A failed inspect, for example when the container does not exist, is passed on unchanged.
        return inspect;
    }
    if (!mongodb_published_on_loopback(inspect.stdout_text, host_port)) {
        return {false, inspect.stdout_text, REASON_MONGODB_PORT_NOT_PUBLISHED, COMMAND_FAILURE_EXIT_CODE};
    }
    return inspect;
}

// Makes sure the database answers on the Windows loopback at the host port read from the compose
// env file. A missing publication is repaired once by recreating only mongodb (--no-deps leaves
// its dependencies alone); then the port is polled until it answers, the operation is cancelled or
// the wait runs out.
CommandResult WslDockerCompose::ensure_mongodb_local_access(const OutputCallback& output_callback) {
    try {
        const int host_port = mongodb_host_port(_compose_env_path());
        CommandResult probe = _probe_mongodb_publication(host_port);
        QString recovery;
        if (!probe.ok) {
            const CommandResult recreated = run_compose(
                remote_compose_args(config()) +
                    QStringList{QStringLiteral("up"), QStringLiteral("-d"), QStringLiteral("--no-deps"),
                                QStringLiteral("--force-recreate"), QStringLiteral("mongodb")},
                RECREATE_TIMEOUT, output_callback, false);
            recovery = join_non_empty({probe.stdout_text, recreated.stdout_text}, PARAGRAPH);
            if (!recreated.ok) {
                // A recreate that fails and a recreate that still leaves the port unpublished are
                // reported under different reason codes.
                return mongodb_access_failure(REASON_MONGODB_RECREATE_FAILED, recreated, probe.stdout_text);
            }
            probe = _probe_mongodb_publication(host_port);
            if (!probe.ok) {
                return mongodb_access_failure(REASON_MONGODB_PORT_NOT_PUBLISHED, probe, recovery);
            }
        }
        const QString output = join_non_empty({recovery, probe.stdout_text}, PARAGRAPH);

        switch (wait_for_loopback_port(host_port, _loopback_wait,
                                       [this] { return _operation_cancel_requested(); })) {
        case LoopbackOutcome::Answered:
            return CommandResult::success(output);
        case LoopbackOutcome::Cancelled:
            return mongodb_access_failure(REASON_MONGODB_WINDOWS_LOOPBACK_UNREACHABLE,
                                          _cancelled_step_result(), output);
        case LoopbackOutcome::Unreachable:
            break;
        }
        return mongodb_access_failure(REASON_MONGODB_WINDOWS_LOOPBACK_UNREACHABLE,
                                      CommandResult::failure(QStringLiteral("127.0.0.1:%1").arg(host_port)),
                                      output);
    } catch (const std::exception& e) {
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

CommandResult WslDockerCompose::_with_web_lan_access(const CommandResult& result,
                                                     const OutputCallback& output_callback) {
    // Failed starts and non-Windows hosts pass through unchanged, so access work runs only after a
    // successful start on Windows.
    if (!result.ok || !_host->is_windows()) {
        return result;
    }
    return chained(result, ensure_web_lan_access(output_callback));
}

CommandResult WslDockerCompose::_with_mongodb_local_access(const CommandResult& result,
                                                           const OutputCallback& output_callback) {
    if (!result.ok || !_host->is_windows()) {
        return result;
    }
    return chained(result, ensure_mongodb_local_access(output_callback));
}

CommandResult WslDockerCompose::_with_managed_network_access(const CommandResult& result,
                                                             const OutputCallback& output_callback) {
    // The database step runs first; because _with_web_lan_access passes failures through, the web
    // step runs only when the database step succeeded, and its output is appended after the
    // database output.
    return _with_web_lan_access(_with_mongodb_local_access(result, output_callback), output_callback);
}

CommandResult WslDockerCompose::_after_start(const CommandResult& result, const QString& service,
                                             const OutputCallback& output_callback) {
    // An empty service name means the whole stack was started, so both access steps run; "web" and
    // "mongodb" get only their own step and any other service is returned as is.
    if (service.isEmpty()) {
        return _with_managed_network_access(result, output_callback);
    }
    if (service == QLatin1String("web")) {
        return _with_web_lan_access(result, output_callback);
    }
    if (service == QLatin1String("mongodb")) {
        return _with_mongodb_local_access(result, output_callback);
    }
    return result;
}

} // namespace tarnis
