/*
 * A test double for the Docker backend: each overridden operation appends a text label to a call
 * list under a mutex, then returns whatever the replaceable `answer` function gives for that
 * label. The progress callback is passed along when the operation has one. Tests read the labels
 * through calls or operation_calls, and steer restart detection, cancellation and the message
 * language through public fields. backend_factory_of wraps one shared instance so a window gets
 * that same object for every configuration it asks for.
 */
#pragma once

#include "backends/docker_backend.h"

#include <QSemaphore>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnis::test {

// A backend whose operations answer with prepared results and record that they were called, for
// window tests that must not start any program.
class ScriptedBackend : public DockerBackend {
public:
    // The held configuration is what config() returns; nothing else reads or changes it.
    explicit ScriptedBackend(AppConfig config = AppConfig::defaults()) : _config(std::move(config)) {}

    // Receives the recorded label, such as "backup 1" or "compose up -d", and the operation's
    // progress callback, or an empty callback for operations without one; by default every
    // operation succeeds.
    std::function<CommandResult(const QString& operation, const OutputCallback& progress)> answer =
        [](const QString&, const OutputCallback&) { return CommandResult::success(); };
    // Atomic, so a test can set it while the window reads it on another thread without a data
    // race.
    std::atomic<bool> cancel_signals{false};
    // When false, no result counts as needing a restart; when true, only return codes 194 and 3010
    // do.
    bool windows_restart_codes = false;
    // What the window last set as the language of the scripts' messages.
    QString message_language;

    // Returns a copy taken under the lock, so the caller can iterate it while other threads keep
    // recording.
    QStringList calls() const {
        std::lock_guard guard(_lock);
        return _calls;
    }

    // The calls without the reads the window makes on its own (status, logs, installation state,
    // host address, storage figures), so that a test sees the operations a flow ran.
    QStringList operation_calls() const {
        // Matching is on the label's first word: "logs api,db 5m" is dropped as a read, while
        // "compose up -d" and every "run ..." label are kept.
        static const QStringList reads = {"check_full_installation", "ps",
                                          "compose_services",        "logs",
                                          "wsl_default_gateway_ip",  "storage_report"};
        QStringList operations;
        for (const QString& call : calls()) {
            if (!reads.contains(call.section(QLatin1Char(' '), 0, 0))) {
                operations << call;
            }
        }
        return operations;
    }

    // The window sees only the configuration given at construction, never the one the factory was
    // asked for.
    const AppConfig& config() const override { return _config; }
    // Stored for the test to inspect, not recorded as a call.
    void set_message_language(const QString& code) override { message_language = code; }
    // The timeout and run options are ignored; no progress callback is passed to answer.
    CommandResult _run_command(const QStringList& command, int, const RunOptions&) override {
        return record(QStringLiteral("run ") + command.join(QLatin1Char(' ')), {});
    }
    CommandResult run_script(const QString& name, const QStringList&, int, const OutputCallback& cb) override {
        return record(QStringLiteral("script ") + name, cb);
    }
    bool cancel_current() override {
        record(QStringLiteral("cancel"), {});
        // The attempt is recorded before the answer is read, so a cancel that reports failure
        // still shows in calls().
        return cancel_signals;
    }
    void clear_cancel_request() override { ++cancel_clears; }
    // Counts clear_cancel_request calls, which leave no label in the call list.
    std::atomic<int> cancel_clears{0};
    bool is_restart_required_result(const CommandResult& r) const override {
        // For example, return code 3010 with windows_restart_codes false gives false.
        return windows_restart_codes && (r.returncode == 194 || r.returncode == 3010);
    }
    QProcessEnvironment _command_env() const override { return QProcessEnvironment::systemEnvironment(); }
    // No timestamp is added, so a test can predict the path: prefix "install" gives "install.log".
    QString _timestamped_log_path(const QString& prefix) const override { return prefix + QStringLiteral(".log"); }
    // Only the arguments reach the label; the timeout and both flags are dropped.
    CommandResult run_compose(const QStringList& args, int, const OutputCallback& cb, bool, bool) override {
        return record(QStringLiteral("compose ") + args.join(QLatin1Char(' ')), cb);
    }
    CommandResult ps() override { return record(QStringLiteral("ps"), {}); }
    CommandResult compose_services() override { return record(QStringLiteral("compose_services"), {}); }
    CommandResult up(const OutputCallback& cb) override { return record(QStringLiteral("up"), cb); }
    CommandResult down(const OutputCallback& cb) override { return record(QStringLiteral("down"), cb); }
    CommandResult restart(const OutputCallback& cb) override { return record(QStringLiteral("restart"), cb); }
    CommandResult service_action(const QString& action, const QString& service, const OutputCallback& cb) override {
        return record(QStringLiteral("service_action %1 %2").arg(action, service), cb);
    }
    CommandResult logs(const QStringList& services, const QString& since) override {
        // Services are joined with commas: {"api", "db"} with since "5m" gives "logs api,db 5m".
        return record(QStringLiteral("logs %1 %2").arg(services.join(QLatin1Char(',')), since), {});
    }
    CommandResult apply_remote_policy(const OutputCallback& cb) override { return record(QStringLiteral("apply_remote_policy"), cb); }
    CommandResult ensure_root_env_secrets() override { return record(QStringLiteral("ensure_root_env_secrets"), {}); }
    CommandResult apply_stack_image_tags() override { return record(QStringLiteral("apply_stack_image_tags"), {}); }
    // The token is kept apart from the calls, which tests print.
    CommandResult ghcr_login(const QString& token) override {
        {
            std::lock_guard guard(_lock);
            _registry_tokens << token;
        }
        return record(QStringLiteral("ghcr_login"), {});
    }
    // Tokens in the order ghcr_login received them, copied under the lock.
    QStringList registry_tokens() const {
        std::lock_guard guard(_lock);
        return _registry_tokens;
    }
    CommandResult wsl_default_gateway_ip() override { return record(QStringLiteral("wsl_default_gateway_ip"), {}); }
    CommandResult ensure_wsl_docker_running(const OutputCallback& cb) override {
        return record(QStringLiteral("ensure_wsl_docker_running"), cb);
    }

    CommandResult check_installation() override { return record(QStringLiteral("check_installation"), {}); }
    CommandResult check_full_installation() override { return record(QStringLiteral("check_full_installation"), {}); }
    CommandResult check_prerequisites() override { return record(QStringLiteral("check_prerequisites"), {}); }
    CommandResult storage_report() override { return record(QStringLiteral("storage_report"), {}); }
    CommandResult docker_tarnis_prune(const OutputCallback& cb) override { return record(QStringLiteral("docker_tarnis_prune"), cb); }
    CommandResult docker_system_prune(const OutputCallback& cb) override { return record(QStringLiteral("docker_system_prune"), cb); }
    CommandResult compact_wsl_disk(const OutputCallback& cb) override { return record(QStringLiteral("compact_wsl_disk"), cb); }
    CommandResult docker_disk_usage() override { return record(QStringLiteral("docker_disk_usage"), {}); }
    CommandResult current_windows_boot_time() override { return record(QStringLiteral("current_windows_boot_time"), {}); }
    CommandResult restart_windows() override { return record(QStringLiteral("restart_windows"), {}); }

private:
    // The label is appended in its own scope so the mutex is released before answer runs; an
    // answer that calls calls() or registry_tokens() would otherwise deadlock on this
    // non-recursive mutex.
    CommandResult record(const QString& operation, const OutputCallback& cb) {
        {
            std::lock_guard guard(_lock);
            _calls << operation;
        }
        return answer(operation, cb);
    }

    AppConfig _config;
    // Mutable so the const readers can lock it.
    mutable std::mutex _lock;
    // These overrides are private here but still reached through a DockerBackend pointer, since
    // access is checked against the static type at the call.
    CommandResult prepare_prerequisites(const OutputCallback& cb, bool offline) override {
        return record(offline ? QStringLiteral("prepare_prerequisites offline")
                              : QStringLiteral("prepare_prerequisites"),
                      cb);
    }
    CommandResult refresh_deploy_scripts_from_release_zip(const QString& zip) override {
        return record(QStringLiteral("refresh_deploy_scripts_from_release_zip ") + zip, {});
    }
    CommandResult stage_deploy_files_from_release_zip(const QString& zip, const OutputCallback& cb) override {
        return record(QStringLiteral("stage_deploy_files_from_release_zip ") + zip, cb);
    }
    CommandResult continue_installation(const OutputCallback& cb) override {
        return record(QStringLiteral("continue_installation"), cb);
    }
    CommandResult continue_staged_offline_install(bool, bool, const OutputCallback& cb, const QString&,
                                                  const QString&) override {
        return record(QStringLiteral("continue_staged_offline_install"), cb);
    }
    CommandResult repair_from_release_zip(bool backup_existing) override {
        // The flag is part of the label, so tests can tell a backup-first repair from an in-place
        // one.
        return record(QStringLiteral("repair_from_release_zip %1").arg(backup_existing), {});
    }
    CommandResult backup(bool compress, const OutputCallback& cb) override {
        return record(QStringLiteral("backup %1").arg(compress), cb);
    }
    CommandResult restore_backup(const QString& path, bool restore_config,
                                 const OutputCallback& cb) override {
        // The label carries the path followed by the restore_config flag.
        return record(QStringLiteral("restore_backup %1 %2").arg(path).arg(restore_config), cb);
    }
    CommandResult recover_interrupted_run(const QString& kind, const OutputCallback& cb) override {
        return record(QStringLiteral("recover_interrupted_run %1").arg(kind), cb);
    }
    CommandResult apply_release_zip_update(const QString& zip, const ReleaseUpdateOptions&,
                                           const OutputCallback& cb) override {
        return record(QStringLiteral("apply_release_zip_update ") + zip, cb);
    }
    CommandResult install_offline_package_zips(const QStringList& paths, bool skip_backup, bool compress_backup,
                                               const OutputCallback& cb) override {
        // Paths are joined with commas and both flags are named in the label, so a test can check
        // each flag separately.
        return record(QStringLiteral("install_offline_package_zips %1 skip_backup=%2 compress=%3")
                          .arg(paths.join(QLatin1Char(',')))
                          .arg(skip_backup)
                          .arg(compress_backup),
                      cb);
    }
    CommandResult stage_offline_package_zips(const QStringList& paths, const OutputCallback& cb) override {
        return record(QStringLiteral("stage_offline_package_zips ") + paths.join(QLatin1Char(',')), cb);
    }
    // The options and the trailing text are not recorded; only "update" is.
    CommandResult update(const UpdateOptions&, const OutputCallback& cb, const QString&) override {
        return record(QStringLiteral("update"), cb);
    }
    CommandResult start_offline(const OutputCallback& cb) override {
        return record(QStringLiteral("start_offline"), cb);
    }
    CommandResult load_offline_images(const OutputCallback& cb) override {
        return record(QStringLiteral("load_offline_images"), cb);
    }
    CommandResult collect_diagnostics(const QString& output_path, const OutputCallback& cb) override {
        return record(QStringLiteral("collect_diagnostics ") + output_path, cb);
    }
    // Grows in call order for the object's whole life; nothing here clears it.
    QStringList _calls;
    QStringList _registry_tokens;
};

} // namespace tarnis::test

namespace tarnis::test {

// A window's backend factory that hands out `backend` itself for every configuration.
inline std::function<std::shared_ptr<DockerBackend>(const AppConfig&)>
backend_factory_of(std::shared_ptr<ScriptedBackend> backend) {
    // The lambda holds its own reference, so the backend lives as long as the factory does, and
    // every call returns another pointer to that same object, sharing its recorded calls with the
    // test.
    return
        [backend = std::move(backend)](const AppConfig&) { return std::shared_ptr<DockerBackend>(backend); };
}

} // namespace tarnis::test
