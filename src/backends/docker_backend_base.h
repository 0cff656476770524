#pragma once

#include "backends/command_runner.h"
#include "backends/docker_backend.h"

#include <mutex>
#include <optional>

class QDateTime;
class QProcess;

namespace tarnis {

// What both backends share: the configuration, the process lock with the current process, the
// runner glue, the command environment and the log file naming.
class DockerBackendBase : public DockerBackend {
public:
    explicit DockerBackendBase(AppConfig config);

    const AppConfig& config() const override { return _config; }
    void set_message_language(const QString& code) override;
    QString message_language() const;
    void clear_cancel_request() override;

    CommandResult _run_command(const QStringList& command, int timeout, const RunOptions& options = {}) final;
    QProcessEnvironment _command_env() const override;
    QString _timestamped_log_path(const QString& prefix) const override;

    // The last `max_lines` non-blank lines of `text`, joined by line feeds.
    static QString _tail_text(const QString& text, int max_lines);

    CommandResult ps() override;
    CommandResult compose_services() override;
    CommandResult up(const OutputCallback& output_callback = {}) override;
    CommandResult down(const OutputCallback& output_callback = {}) override;
    CommandResult restart(const OutputCallback& output_callback = {}) override;
    CommandResult service_action(const QString& action, const QString& service = QString(),
                                 const OutputCallback& output_callback = {}) override;
    CommandResult logs(const QStringList& services = {}, const QString& since = QString()) override;
    CommandResult apply_remote_policy(const OutputCallback& output_callback = {}) override;
    CommandResult ensure_root_env_secrets() override;
    CommandResult apply_stack_image_tags() override;
    CommandResult ghcr_login(const QString& token) override;
    CommandResult check_installation() override;
    CommandResult check_full_installation() override;
    CommandResult
    refresh_deploy_scripts_from_release_zip(const QString& release_zip_path = QString()) override;
    CommandResult stage_deploy_files_from_release_zip(const QString& release_zip_path,
                                                      const OutputCallback& output_callback = {}) override;
    CommandResult continue_installation(const OutputCallback& output_callback = {}) override;
    CommandResult continue_staged_offline_install(bool skip_backup = true, bool compress_backup = false,
                                                  const OutputCallback& output_callback = {},
                                                  const QString& release_zip_path = QString(),
                                                  const QString& previous_stdout = QString()) override;

    CommandResult apply_release_zip_update(const QString& release_zip_path,
                                           const ReleaseUpdateOptions& options = {},
                                           const OutputCallback& output_callback = {}) override;
    CommandResult install_offline_package_zips(const QStringList& package_paths, bool skip_backup = true,
                                               bool compress_backup = false,
                                               const OutputCallback& output_callback = {}) override;
    CommandResult stage_offline_package_zips(const QStringList& package_paths,
                                             const OutputCallback& output_callback = {}) override;
    CommandResult update(const UpdateOptions& options = {}, const OutputCallback& output_callback = {},
                         const QString& release_zip_path = QString()) override;
    CommandResult start_offline(const OutputCallback& output_callback = {}) override;
    CommandResult load_offline_images(const OutputCallback& output_callback = {}) override;
    CommandResult collect_diagnostics(const QString& output_path,
                                      const OutputCallback& output_callback = {}) override;
    // Makes sure a script run has its log file (written from the result when the script wrote none)
    // and appends "Logdatei: <path>" and the log's text to stdout unless stdout already holds it.
    static CommandResult _with_persisted_command_log(const CommandResult& result, const QString& log_path);
    // The update script's arguments in their fixed order, for the backend's script flavour.
    QStringList _update_script_args(const UpdateOptions& options, const QString& log_path) const;
    // The steps of `update` inside an operation whose caller keeps the copy of the previous release
    // (PreviousReleaseCopy): scripts refresh, pinned tags, the update script, its log.
    CommandResult _run_update(const UpdateOptions& options, const OutputCallback& output_callback,
                              const QString& release_zip_path);
    // The offline preparation and the offline update of an offline installation, without the copy.
    CommandResult _continue_offline_install(bool skip_backup, bool compress_backup,
                                            const OutputCallback& output_callback, const QString& release_zip_path,
                                            const QString& previous_stdout);
    // Stages the package leaving out `excluded_folders` ("docker/").
    CommandResult _stage_release_package(const QString& release_zip_path,
                                         const OutputCallback& output_callback,
                                         const QStringList& excluded_folders);

    // The cancel file that the running script watches: a cancel writes "cancelled" into it.
    void _set_current_cancel_file(const QString& path);
    void _clear_current_cancel_file_if(const QString& path);

    // What every start does first: Docker running (where allowed), root.env secrets, pinned tags.
    CommandResult _prepare_start(const OutputCallback& output_callback);

    // Removes the optional services that the compose file configures but the settings do not want.
    CommandResult _remove_disabled_optional_services(const QStringList& desired, const OutputCallback& output_callback);

protected:
    // A docker command run where the Docker Engine lives (inside WSL on Windows).
    virtual QStringList _docker_command(const QStringList& docker_args) const = 0;
    // The compose .env that receives the pinned image tags.
    virtual QString _compose_env_path() const = 0;
    // The step a started stack or service passes through (managed network access on Windows):
    // `service` is empty for the whole stack.
    virtual CommandResult _after_start(const CommandResult& result, const QString& service,
                                       const OutputCallback& output_callback);
    // The step that follows a successful update with the Docker part or an offline start: the web
    // front end made reachable from the local network on Windows; elsewhere the result unchanged.
    virtual CommandResult _with_web_lan_access(const CommandResult& result,
                                               const OutputCallback& output_callback) {
        Q_UNUSED(output_callback);
        return result;
    }
    // Whether the release's shell twins are deployed (Linux) rather than its PowerShell scripts:
    // decides the flat package mark, the script refresh's message and the executable bits.
    virtual bool _deploys_shell_scripts() const = 0;
    // A staging that failed for lack of rights to write the deploy folder, tried again with root
    // rights where the backend has them; nothing when it has not.
    virtual std::optional<CommandResult> _stage_with_root_rights(const QString& release_zip_path,
                                                                 const OutputCallback& output_callback,
                                                                 const QStringList& excluded_folders) {
        Q_UNUSED(release_zip_path);
        Q_UNUSED(output_callback);
        Q_UNUSED(excluded_folders);
        return std::nullopt;
    }
    // The deployment scripts an installation must hold in scripts_dir, in check order.
    virtual QStringList _installed_script_names() const = 0;
    // Whether the installation check also asks that the user may write the folders the manager and
    // the scripts write (Linux, where the preparation runs as root but the scripts do not).
    virtual bool _checks_write_access() const { return false; }
    // Before files of a release are written: gives the installation root (and a deploy folder
    // outside it) an access list that keeps other local users from changing what later runs with
    // administrator or root rights from there. Empty, or why it failed (nothing is written then).
    virtual QString _secure_installation_root() { return QString(); }
    virtual OutputDecoding _output_decoding() const = 0;
    virtual QString _manager_log_dir() const = 0;
    // Whether a cancel arrived for the tracked run that just ended (Windows: the run then reports 1223).
    virtual bool _cancel_was_requested() { return false; }
    // What a tracked step reports when the operation was cancelled before the step could start.
    virtual CommandResult _cancelled_step_result() const = 0;
    // Ends a child that a cancel reaches; called without the process lock.
    virtual void _signal_cancelled_process(qint64 pid) = 0;
    virtual void _prepare_process(QProcess&) const {}

    // What a cancel reaches, read under the process lock while the request is recorded.
    struct CancelTargets {
        qint64 pid = 0;
        QString cancel_file;
        qint64 elevated_pid = 0;
    };
    CancelTargets _record_cancel_request();
    bool _operation_cancel_requested();
    // Writes "cancelled" into a cancel file that a running script watches; true when written.
    static bool _write_cancel_file(const QString& path);

    // Guarded by _process_lock: the tracked run's process id (0 when none), the cancel file of a
    // running script, the elevated process id (Windows), and the operation's cancel request, which
    // lasts from a cancel until clear_cancel_request.
    qint64 _current_pid = 0;
    QString _current_cancel_file;
    qint64 _current_elevated_pid = 0;
    bool _cancel_requested = false;
    mutable std::mutex _process_lock;

private:
    const AppConfig _config;
    QString _message_language;
    mutable std::mutex _language_lock;
};

// Joins folder and name with the separator the folder already uses (backslash for Windows paths).
QString join_native_path(const QString& folder, const QString& name);

// "<prefix>-<yyyyMMdd>-<HHmmss>-<zzz>.log" in `folder`, with "-1", "-2", ... before ".log" while
// a file of that name exists.
QString timestamped_log_path(const QString& folder, const QString& prefix, const QDateTime& now);

// The image registry the stack's images come from.
inline const QString IMAGE_REGISTRY_HOST = QStringLiteral("ghcr.io");

// The non-empty texts joined by `separator`.
QString join_non_empty(const QStringList& texts, const QString& separator);

// The manager's cancelled result: the output, the error output or the cancel text, code 1223.
CommandResult cancelled_result(const QString& out, const QString& err);

} // namespace tarnis
