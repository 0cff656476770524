// Storage report and clean-up of the Windows backend: Docker inside the distribution, the WSL
// virtual disk measured before and after, and its compaction with administrator rights.

#include "backends/persisted_command_log.h"
#include "backends/storage_operations.h"
#include "backends/wsl_docker_compose.h"
#include "config/atomic_file.h"

#include <QDir>
#include <QFileInfo>

namespace tarnis {

namespace {

// Labels passed to cleanup_storage_summary, one per kind of clean-up, together with the disk size
// before and after.
const QString TARNIS_PRUNE_LABEL = QStringLiteral("Tarnis Docker-Bereinigung");
const QString SYSTEM_PRUNE_LABEL = QStringLiteral("Docker-Bereinigung");
const QString COMPACTION_LABEL = QStringLiteral("WSL-Festplattenkompaktierung");

// Progress lines are dropped when no callback is set, so callers may pass an empty OutputCallback.
void say(const OutputCallback& output_callback, const QString& line) {
    if (output_callback) {
        output_callback(line);
    }
}

// A registry base path may carry the long-path prefix, which the file functions do not take.
QString without_long_path_prefix(const QString& path) {
    // Example: "\\?\D:\WSL\Tarnis" becomes "D:\WSL\Tarnis"; mid(4) drops the four prefix
    // characters, other paths pass unchanged.
    return path.startsWith(QLatin1String("\\\\?\\")) ? path.mid(4) : path;
}

} // namespace

// Candidates are the registry base path of the configured distribution, if found, then the fixed
// path below hollowmark_root. The first candidate that is a regular file is returned with exists
// true; otherwise the first candidate with exists false. The fixed path is always appended, so the
// list is never empty and first() is defined.
WslDockerCompose::WslVhdx WslDockerCompose::_wsl_vhdx_location() const {
    QStringList candidates;
    const std::string key = LXSS_REGISTRY_KEY.toStdString();
    // When the subkeys cannot be read, only the fixed location is tried.
    if (const auto subkeys = _host->current_user_subkeys(key)) {
        for (const std::string& subkey : *subkeys) {
            const std::string path = key + "\\" + subkey;
            const auto name = _host->current_user_string_value(path, "DistributionName");
            const auto base = _host->current_user_string_value(path, "BasePath");
            // Subkeys lacking either value, or naming another distribution, are skipped; the name
            // comparison is exact and case-sensitive.
            if (!name || !base || QString::fromStdString(*name) != config().wsl_distribution) {
                continue;
            }
            const QString base_path = without_long_path_prefix(QString::fromStdString(*base)).trimmed();
            // A base path that is empty after trimming does not stop the search; the first usable
            // match ends it, so at most one registry candidate is added.
            if (!base_path.isEmpty()) {
                candidates << join_native_path(base_path, QStringLiteral("ext4.vhdx"));
                break;
            }
        }
    }
    // Fixed location: hollowmark_root\Tarnis\WSL\<distribution>\ext4.vhdx.
    candidates << join_native_path(
        join_native_path(
            join_native_path(join_native_path(config().hollowmark_root, QStringLiteral("Tarnis")),
                             QStringLiteral("WSL")),
            config().wsl_distribution),
        QStringLiteral("ext4.vhdx"));
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isFile()) {
            return {candidate, true};
        }
    }
    // With no disk found, the registry path when one was found, else the fixed path, is reported
    // as the expected location.
    return {candidates.first(), false};
}

QString WslDockerCompose::_wsl_compaction_runtime_root() const {
    return join_native_path(config().hollowmark_root, QStringLiteral("Tarnis/Cache/wsl-compact-runtime"));
}

QString WslDockerCompose::_wsl_compaction_script_text() const {
    return wsl_compaction_script();
}

bool WslDockerCompose::_storage_commands_allowed() {
    // && short-circuits, so _is_wsl_available is not called while the prerequisite state blocks
    // commands.
    return !_wsl_state_blocks_commands(wsl_prerequisite_state()) && _is_wsl_available();
}

// Starts from the skeleton, adds the disk path and size, and the probe figures only while WSL
// commands are allowed.
CommandResult WslDockerCompose::storage_report() {
    OrderedJson report = storage_report_skeleton(config());
    try {
        const WslVhdx vhdx = _wsl_vhdx_location();
        report["wslVhdxPath"] = vhdx.path.toStdString();
        const std::optional<qint64> size = regular_file_size(vhdx.path);
        // A missing disk gives null rather than 0, so it can be told apart from an empty one.
        report["wslVhdxBytes"] = size ? OrderedJson(*size) : OrderedJson(nullptr);
        // No probe may start WSL while a preparation is pending.
        if (_storage_commands_allowed()) {
            add_storage_probe_figures(*this, _wsl_root_command({}), report);
        }
    } catch (const std::exception&) {
        // The report never fails; what could not be read stays null.
    }
    // Always success: after an exception the JSON holds what was filled before it, the rest stays
    // null.
    return CommandResult::success(QString::fromStdString(report.dump()));
}

CommandResult WslDockerCompose::docker_disk_usage() {
    try {
        // Unlike the report, this fails outright while WSL commands are blocked.
        if (!_storage_commands_allowed()) {
            return CommandResult::failure(QStringLiteral("WSL-Befehle sind derzeit nicht möglich."));
        }
        return read_docker_disk_usage(*this, _docker_command({}));
    } catch (const std::exception& e) {
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

// Common frame of both Docker clean-ups: the log path and the disk size before are taken first,
// Docker is started when configured, and either the failed start or the clean step's result is
// persisted to the log. Exceptions become a failure without a log.
CommandResult WslDockerCompose::_run_wsl_cleanup(
    const OutputCallback& output_callback,
    const std::function<CommandResult(const WslVhdx& vhdx, std::optional<qint64> before)>& clean) {
    try {
        const QString log_path = _timestamped_log_path(QStringLiteral("cleanup"));
        const WslVhdx vhdx = _wsl_vhdx_location();
        // Measured before Docker is started, so the summary compares with the size before any
        // clean-up step.
        const std::optional<qint64> before = regular_file_size(vhdx.path);
        if (config().auto_start_wsl_docker) {
            const CommandResult started = ensure_wsl_docker_running(output_callback);
            if (!started.ok) {
                return with_persisted_command_log(started, log_path);
            }
        }
        return with_persisted_command_log(clean(vhdx, before), log_path);
    } catch (const std::exception& e) {
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

CommandResult WslDockerCompose::docker_tarnis_prune(const OutputCallback& output_callback) {
    // Captures output_callback by reference; the lambda runs inside _run_wsl_cleanup, while the
    // reference is still valid.
    return _run_wsl_cleanup(output_callback, [&](const WslVhdx& vhdx, std::optional<qint64> before) {
        say(output_callback, QStringLiteral("Nur Tarnis Docker-Ressourcen werden entfernt."));
        const CommandResult compose =
            run_compose(TARNIS_PRUNE_COMPOSE_ARGS(), CLEANUP_TIMEOUT_SEC, output_callback, false);
        // The size after is read once the compose step has finished; success follows the compose
        // result.
        const QString summary = cleanup_storage_summary(TARNIS_PRUNE_LABEL, before,
                                                        regular_file_size(vhdx.path), vhdx.path, compose.ok);
        // Keeps the compose stderr and return code; stdout gets the summary appended after a blank
        // line, empty parts skipped.
        return CommandResult{compose.ok,
                             join_non_empty({compose.stdout_text, summary}, QStringLiteral("\n\n")),
                             compose.stderr_text, compose.returncode};
    });
}

CommandResult WslDockerCompose::docker_system_prune(const OutputCallback& output_callback) {
    return _run_wsl_cleanup(output_callback, [&](const WslVhdx& vhdx, std::optional<qint64> before) {
        say(output_callback,
            QStringLiteral("Tarnis-Stack wird gestoppt und Tarnis Docker-Ressourcen werden entfernt."));
        const CommandResult compose =
            run_compose(TARNIS_PRUNE_COMPOSE_ARGS(), CLEANUP_TIMEOUT_SEC, output_callback, false);
        // When the Tarnis step fails, the full Docker prune does not run and no summary is added.
        if (!compose.ok) {
            return compose;
        }
        say(output_callback, QStringLiteral("Docker wird vollständig bereinigt: Container, Images, Volumes, "
                                            "Netzwerke und Build-Cache."));
        const CommandResult prune = _run_command(_docker_command(DOCKER_SYSTEM_PRUNE_ARGS()),
                                                 CLEANUP_TIMEOUT_SEC, {.output_callback = output_callback});
        const QString summary = cleanup_storage_summary(SYSTEM_PRUNE_LABEL, before,
                                                        regular_file_size(vhdx.path), vhdx.path, prune.ok);
        return join_system_prune_result(compose, prune, summary);
    });
}

// Returns a status line instead of a result, so a failed restart does not change the compaction's
// outcome. With auto-start Docker is brought up fully; otherwise `true` runs as root in the
// distribution only to boot WSL, with 120 seconds and auto_track off.
QString WslDockerCompose::_restart_wsl_after_compaction(const OutputCallback& output_callback) {
    say(output_callback, QStringLiteral("WSL wird wieder gestartet."));
    const CommandResult started =
        config().auto_start_wsl_docker
            ? ensure_wsl_docker_running(output_callback)
            : _run_command(_wsl_root_command({QStringLiteral("true")}), 120, {.auto_track = false});
    if (started.ok) {
        return QStringLiteral("WSL wurde wieder gestartet; der Tarnis-Stack bleibt gestoppt.");
    }
    // The reason lists stderr then stdout, trimmed, skipping empty ones.
    return QStringLiteral("WSL konnte nicht wieder gestartet werden: ") +
           join_non_empty({started.stderr_text.trimmed(), started.stdout_text.trimmed()},
                          QStringLiteral("\n"));
}

// The checks run in order (Windows, wsl.exe, disk present) and end without a log. Then the stack
// is stopped, the script is written to a secured folder and checked, run elevated, the size
// compared and WSL restarted.
CommandResult WslDockerCompose::compact_wsl_disk(const OutputCallback& output_callback) {
    try {
        if (!_host->is_windows()) {
            return CommandResult::failure(
                QStringLiteral("WSL-Festplattenkompaktierung ist nur unter Windows verfügbar."));
        }
        if (!_is_wsl_available()) {
            return CommandResult::failure(QStringLiteral("wsl.exe ist nicht im PATH."));
        }
        const WslVhdx vhdx = _wsl_vhdx_location();
        if (!vhdx.exists) {
            return CommandResult::failure(QStringLiteral("WSL-Festplatte nicht gefunden: ") + vhdx.path);
        }
        const QString log_path = _timestamped_log_path(QStringLiteral("wsl-compact"));
        // The log folder lies below the drive root, where any local user may create files; the script
        // runs elevated, so it goes into a folder that only the user and the administrators can write.
        const QString script_name = QFileInfo(log_path).completeBaseName() + QStringLiteral(".ps1");
        const QString script_folder = _wsl_compaction_runtime_root();
        const QString script_path = join_native_path(script_folder, script_name);
        // Measured before the stack is stopped, so the summary covers the whole compaction.
        const std::optional<qint64> before = regular_file_size(vhdx.path);

        say(output_callback,
            QStringLiteral("Tarnis wird gestoppt, bevor die WSL-Festplatte komprimiert wird."));
        const CommandResult compose =
            run_compose({QStringLiteral("down")}, COMPACTION_STOP_TIMEOUT_SEC, output_callback, false);
        // A failed stop ends the run with its log; the disk is not touched.
        if (!compose.ok) {
            return with_persisted_command_log(compose, log_path);
        }

        const QByteArray script = _wsl_compaction_script_text().toUtf8();
        // The file is written only when the folder could be secured; either error ends the run
        // with exit code 1, keeping the stop step's output.
        QString error = _secure_elevated_script_folder(script_folder);
        if (error.isEmpty()) {
            AtomicWriteOptions options;
            options.create_folder = true;
            error = write_file_atomically(script_path, script, options);
        }
        if (!error.isEmpty()) {
            return with_persisted_command_log(
                {false, compose.stdout_text,
                 QStringLiteral("Das Kompaktierungsskript konnte nicht geschrieben werden: ") + error, 1},
                log_path);
        }
        // Creates the log's folder before the run that writes and polls that file.
        QDir().mkpath(QFileInfo(log_path).absolutePath());

        say(output_callback,
            QStringLiteral("WSL wird beendet und die ext4.vhdx wird mit Administratorrechten komprimiert."));
        CommandResult run;
        // Only the bytes written a moment ago may run elevated.
        QString read_error;
        // A read error or any byte that differs from what was written refuses the elevated run.
        if (read_file_bytes(script_path, &read_error) != script || !read_error.isEmpty()) {
            run = CommandResult::failure(
                QStringLiteral("Das Kompaktierungsskript wurde vor dem Start verändert: ") + script_path);
        } else {
            // The log path goes to the script as -LogPath and is also polled for output while it
            // runs.
            run = _run_elevated_powershell_script_with_log_polling(
                script_path,
                {QStringLiteral("-Distro"), config().wsl_distribution, QStringLiteral("-VhdxPath"), vhdx.path,
                 QStringLiteral("-LogPath"), log_path},
                COMPACTION_TIMEOUT_SEC, log_path, output_callback);
        }
        // Measured after the run whether it succeeded or not, so a partial compaction still shows
        // its effect.
        const QString summary = cleanup_storage_summary(COMPACTION_LABEL, before,
                                                        regular_file_size(vhdx.path), vhdx.path, run.ok);
        // The script shut WSL down, also when it failed half-way; Docker and the rest of the manager
        // need the distribution, the stack stays stopped. A cancelled run stops here.
        const QString restarted = run.returncode == COMMAND_CANCELLED_EXIT_CODE
                                      ? QString()
                                      : _restart_wsl_after_compaction(output_callback);
        const QString gap = QStringLiteral("\n\n");
        // Success and return code are the script run's; stdout joins the stop output, script
        // output, summary and restart line, skipping empty ones.
        return with_persisted_command_log(
            {run.ok, join_non_empty({compose.stdout_text, run.stdout_text, summary, restarted}, gap),
             run.stderr_text, run.returncode},
            log_path);
    } catch (const std::exception& e) {
        return CommandResult::failure(QString::fromUtf8(e.what()));
    }
}

} // namespace tarnis
