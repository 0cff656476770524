// The installation check: whether the deployment the release package lays out is in place, and
// together with the prerequisite check whether the host is ready for the stack; continuing an
// installation repairs what the checks find missing.
#include "backends/installation_access.h"
#include "backends/linux_docker_compose.h"
#include "backends/wsl_docker_compose.h"

#include <QFileInfo>

namespace tarnis {

namespace {

// One line of the check: a required row that is missing fails the check, while a missing optional
// row is only shown; rows with written set are also tested for the current user's write access.
struct CheckRow {
    QString label;
    QString path;
    bool required;
    // The manager or the deployment scripts create, replace or remove entries in this folder.
    bool written = false;
};

} // namespace

// Builds the rows and tests each path, returning every line as output. The failure message names
// the missing required rows and the unwritable folders, each group on its own line, with return
// code 1.
CommandResult DockerBackendBase::check_installation() {
    const AppConfig& config = this->config();
    // Rows given no fourth value are files or folders whose write access is not checked.
    QList<CheckRow> rows = {
        {QStringLiteral("Hollowmark root"), config.hollowmark_root, true, true},
        {QStringLiteral("Deploy directory"), config.deploy_dir, true, true},
        {QStringLiteral("Docker directory"), join_native_path(config.deploy_dir, QStringLiteral("docker")),
         true, true},
        {QStringLiteral("docker-compose.yml"),
         join_native_path(config.deploy_dir, QStringLiteral("docker/docker-compose.yml")), true},
        {QStringLiteral("docker .env"), join_native_path(config.deploy_dir, QStringLiteral("docker/.env")),
         true},
        {QStringLiteral("root.env"), join_native_path(config.deploy_dir, QStringLiteral("docker/root.env")),
         false},
        {QStringLiteral("Scripts directory"), config.scripts_dir, true, true},
    };
    // Every installed script of the backend becomes a required file row under the scripts
    // directory.
    for (const QString& script : _installed_script_names()) {
        rows.append({script, join_native_path(config.scripts_dir, script), true});
    }
    rows.append({QStringLiteral("State directory"),
                 join_native_path(config.hollowmark_root, QStringLiteral("state")), true, true});
    rows.append({QStringLiteral("Media directory"),
                 join_native_path(config.hollowmark_root, QStringLiteral("media")), true, true});
    // The backup root may be missing, yet it is still tested for write access; the branch below
    // handles the missing case.
    rows.append({QStringLiteral("Backup root"), config.backup_root, false, true});
    // Release.zip is optional and never tested for write access; its path comes from
    // resolve_release_zip_path.
    rows.append({QStringLiteral("Release.zip"), resolve_release_zip_path(config), false});

    QStringList lines;
    QStringList missing;
    QStringList unwritable;
    for (const CheckRow& row : rows) {
        // An empty path counts as missing, so an unset setting of a required row shows FEHLT.
        const bool exists = !row.path.isEmpty() && QFileInfo::exists(row.path);
        QString state = exists         ? QStringLiteral("OK")
                        : row.required ? QStringLiteral("FEHLT")
                                       : QStringLiteral("OPTIONAL FEHLT");
        // Write access is judged only for written rows with a path, and only when
        // _checks_write_access() says so.
        if (row.written && !row.path.isEmpty() && _checks_write_access()) {
            // A backup root inside the installation root is made by the preparation or, as the
            // user, by the backup itself, which the root's own row covers; one elsewhere only by
            // the preparation, so the user must be able to create it when it is missing.
            const bool usable = exists ? folder_writable_by_current_user(row.path)
                                : !row.required && !folder_is_below(row.path, config.hollowmark_root)
                                    ? folder_creatable_by_current_user(row.path)
                                    : true;
            // A missing required folder counts as usable because it is reported as missing
            // already. A missing optional folder outside the root, such as backup root
            // /srv/backups with root /opt/hollowmark, is usable only when the nearest existing
            // folder above it is writable.
            if (!usable) {
                // This state replaces OK, but the row still counts as existing and is not added to
                // the missing list.
                state = QStringLiteral("NICHT BESCHREIBBAR");
                unwritable << row.label;
            }
        }
        // Each line reads like "[OK] Deploy directory: <path>", and all lines go into the output
        // whatever the outcome.
        lines << QStringLiteral("[%1] %2: %3").arg(state, row.label, row.path);
        if (!exists && row.required) {
            missing << row.label;
        }
    }
    const QString out = lines.join(QLatin1Char('\n'));
    QStringList problems;
    if (!missing.isEmpty()) {
        problems << QStringLiteral("Fehlende Komponenten: ") + missing.join(QStringLiteral(", "));
    }
    if (!unwritable.isEmpty()) {
        problems << QStringLiteral("Für den aktuellen Benutzer nicht beschreibbar: ") +
                        unwritable.join(QStringLiteral(", "));
    }
    if (!problems.isEmpty()) {
        return CommandResult::failure(problems.join(QLatin1Char('\n')), 1, out);
    }
    return CommandResult::success(out);
}

// Prerequisites are checked only after the installation check passes, so a failed installation
// returns its own result alone.
CommandResult DockerBackendBase::check_full_installation() {
    const CommandResult installation = check_installation();
    if (!installation.ok) {
        return installation;
    }
    const CommandResult prerequisites = check_prerequisites();
    // Joins both checks' output with a blank line, skipping empty texts.
    const QString out = join_non_empty({installation.stdout_text, prerequisites.stdout_text}, QStringLiteral("\n\n"));
    if (!prerequisites.ok) {
        // The generic message covers a failing prerequisite check that wrote nothing to stderr;
        // its return code is kept.
        const QString err = prerequisites.stderr_text.isEmpty() ? QStringLiteral("Tarnis prerequisites are not ready.")
                                                                : prerequisites.stderr_text;
        return CommandResult::failure(err, prerequisites.returncode, out);
    }
    return CommandResult::success(out);
}

// Runs check, repair, preparation and final check in that order, stopping at the first step that
// fails. Each step's output is collected into one text, and output_callback hears why a repair or
// preparation starts.
CommandResult DockerBackendBase::continue_installation(const OutputCallback& output_callback) {
    QStringList parts;
    auto add = [&parts](const QString& text) {
        if (!text.isEmpty()) {
            parts << text;
        }
    };
    // Reports a result's stderr, or its stdout when stderr is empty, and only when there is a
    // callback and text to send.
    auto say = [&output_callback](const CommandResult& result) {
        const QString message = result.stderr_text.isEmpty() ? result.stdout_text : result.stderr_text;
        if (output_callback && !message.isEmpty()) {
            output_callback(message);
        }
    };
    auto joined = [&parts] { return parts.join(QStringLiteral("\n\n")); };

    CommandResult installation = check_installation();
    if (installation.ok) {
        add(installation.stdout_text);
    } else {
        say(installation);
        // Both streams of the repair go into the collected text, even when the repair succeeds.
        const CommandResult repair = repair_from_release_zip(false);
        add(repair.stdout_text);
        add(repair.stderr_text);
        if (!repair.ok) {
            return CommandResult::failure(repair.stderr_text, repair.returncode, joined());
        }
        // The data folders are the preparation's to create, not the package's: a deployment that
        // the repair could not complete still needs the preparation, even with Docker in place.
        installation = check_installation();
    }

    // Prerequisites are checked even when the installation is still incomplete, because the
    // preparation below runs in either case.
    const CommandResult prerequisites = check_prerequisites();
    if (prerequisites.ok && installation.ok) {
        add(prerequisites.stdout_text);
        return CommandResult::success(joined());
    }
    // The callback hears the installation's result when only the installation failed, otherwise
    // the prerequisites' result.
    say(prerequisites.ok ? installation : prerequisites);
    const CommandResult preparation = prepare_prerequisites(output_callback, false);
    add(preparation.stdout_text);
    add(preparation.stderr_text);
    // Only the code counts: Windows asks for a restart with 194 or 3010, Linux never does.
    if (is_restart_required_result(CommandResult{false, {}, {}, preparation.returncode})) {
        // A restart request returns ok with the restart code, leaving the final check for after
        // the restart.
        return {true, joined(), preparation.stderr_text, WINDOWS_RESTART_EXIT_CODE};
    }
    if (!preparation.ok) {
        return CommandResult::failure(preparation.stderr_text, preparation.returncode, joined());
    }

    // The final full check decides the outcome: its ok and return code are returned, with the
    // whole collected text as output.
    const CommandResult full = check_full_installation();
    add(full.stdout_text);
    add(full.stderr_text);
    return {full.ok, joined(), full.stderr_text, full.returncode};
}

// The Linux backend's eight shell scripts, each a required row of check_installation.
QStringList LinuxDockerCompose::_installed_script_names() const {
    return {QStringLiteral("start.sh"),  QStringLiteral("stop.sh"),   QStringLiteral("update.sh"),
            QStringLiteral("backup.sh"), QStringLiteral("restore.sh"), QStringLiteral("collect-diagnostics.sh"),
            QStringLiteral("tarnis-common.sh"), QStringLiteral("prepare-prerequisites.sh")};
}

// The WSL backend's twelve PowerShell scripts, each a required row of check_installation.
QStringList WslDockerCompose::_installed_script_names() const {
    return {QStringLiteral("start.ps1"),
            QStringLiteral("stop.ps1"),
            QStringLiteral("update.ps1"),
            QStringLiteral("backup.ps1"),
            QStringLiteral("restore.ps1"),
            QStringLiteral("collect-diagnostics.ps1"),
            QStringLiteral("logging.ps1"),
            QStringLiteral("docker-wsl.ps1"),
            QStringLiteral("prepare-prerequisites.ps1"),
            QStringLiteral("prerequisite-runtime.ps1"),
            QStringLiteral("Configure-NetworkAccess.ps1"),
            QStringLiteral("network-access-runtime.ps1")};
}

} // namespace tarnis
