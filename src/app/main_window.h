#pragma once

#include "app/code_signature_check.h"
#include "app/backup_dialogs.h"
#include "app/container_watch.h"
#include "app/i18n.h"
#include "app/installation_state.h"
#include "app/restart_continuation.h"
#include "app/update_state.h"
#include "app/worker.h"
#include "backends/docker_backend.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "config/runtime_state.h"
#include "config/status_rows.h"
#include "platform/window_activation.h"
#include "updates/signature.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QLocalServer>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLocalServer;
class QMenu;
class QPushButton;
class QSplitter;
class QSystemTrayIcon;
class QTableWidget;
class QThreadPool;
class QToolButton;
class QVBoxLayout;

namespace tarnis {

class DownloadProgressPanel;
class LogSearchBar;
class LogView;
class SettingsDialog;
class TransferCancellation;

namespace test {
class MainWindowProbe;
}

using BackendFactory = std::function<std::shared_ptr<DockerBackend>(const AppConfig&)>;
using UrlOpener = std::function<bool(const QUrl& url)>;
// Reads the prerequisite state record under the given installation root.
using PrerequisiteStateReader = std::function<OrderedJson(const QString& hollowmark_root)>;

// The manager's one window: it owns every widget, the configuration record, both backends and the
// timers, and it is the only place where background results are handled (on the UI thread).
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    struct Options {
        bool autostart_requested = false; // started with "--start-stack"
        BackendFactory backend_factory = create_docker_backend;
        PrerequisiteStateReader prerequisite_state_reader = read_wsl_prerequisite_state;
        // Window activation and the taskbar button on Windows; none elsewhere.
        std::shared_ptr<WindowsHost> windows_host = create_desktop_windows_host();
        QString runtime_state_path = tarnis::runtime_state_path();
        // A build as shipped to users checks its own signature and registers itself to continue
        // the installation after a Windows restart (both on Windows only).
        bool packaged_build = is_packaged_build();
        // The keys the release catalog must be signed with.
        TrustedKeys release_keys = TRUSTED_RELEASE_MANIFEST_PUBLIC_KEYS();
        // Opens an address in the desktop's browser; false when none could be started.
        UrlOpener url_opener = QDesktopServices::openUrl;
    };

    MainWindow(AppConfig config, Options options, QWidget* parent = nullptr);
    ~MainWindow() override;

    using ResultCallback = std::function<void(const QVariant& result)>;
    using LineCallback = std::function<void(const QString& line)>;
    using OperationFunction = std::function<CommandResult(const OutputCallback& progress)>;
    using DoneCallback = std::function<void(const CommandResult& result)>;

    // A message from another launch of the manager ("show", "start-stack").
    void handle_instance_message(const QString& message);
    void show_normal();
    void quit_app();
    // The window owns the single-instance server once it listens.
    void set_instance_server(QLocalServer* server) { _instance_server = server; }
    // Started with "--start-stack" and nothing pending that blocks it: the window stays hidden.
    bool auto_start_stack_requested() const { return _auto_start_stack_requested; }

    QString tr_text(const QString& key, const TrArgs& args = {}) const;

    // Initial, minimum and margin sizes bounded by the primary screen's available area.
    static QSize bounded_size(int width, int height, int min_width = 420, int min_height = 280, int margin_width = 96,
                              int margin_height = 140);
    // The tray icon: the application icon with a status square in its lower right corner.
    static QIcon status_icon(const QColor& colour);
    // The colour of a tray status key's square.
    static QString tray_status_colour(const QString& key);

Q_SIGNALS:
    // Emitted when the window has been shown for the first time (start-up measurements).
    void first_shown();
    // A message for the tray balloon (or the status line where the desktop has no balloons).
    void tray_message(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Tests reach the window's state through this one helper (tests/support/main_window_probe.h).
    friend class test::MainWindowProbe;

    // Runs `fn` on the pool; `callback` gets the result and `progress_callback` the progress lines,
    // both on the UI thread.
    void _run_async(Worker::Function fn, ResultCallback callback, LineCallback progress_callback = {},
                   bool accepts_progress = false);

    void _set_busy(bool busy, const QString& label = QString());

    // One user operation at a time: busy state, live log, completion through after_operation.
    void _run_operation(const QString& label, OperationFunction fn, bool refresh_after = true,
                       bool track_status = false, DoneCallback on_done = {});
    void _after_operation(const QString& label, const CommandResult& result, bool refresh_after, bool track_status,
                         const DoneCallback& on_done);
    void _cancel_current_action();
    // The label of the running operation when a data-bearing run of it is changing live data now
    // (its journal exists), else empty: stopping it then means a rollback that takes a while.
    QString _data_changing_operation_label() const;
    // Rolls back or finishes the data-bearing runs that left their journal, one kind after the
    // other, tells the user which, then goes on with what the start had pending.
    void _recover_interrupted_runs(QStringList kinds);
    void _report_recovery(const QString& kind, const CommandResult& result);
    void _continue_when_ready();

    void _finish_quit_after_stop(const CommandResult& result);
    void _quit_now();

    void _set_status_text(const QString& key, const TrArgs& args = {});
    void _update_tray_status(const QString& key);
    bool _tray_messages_supported() const;
    // `icon` is a QSystemTrayIcon::MessageIcon.
    void _show_tray_message(const QString& text, int icon, int duration_ms);
    void _ensure_taskbar_button();
    // Reports containers that stopped, turned unhealthy or recovered by themselves since the last
    // read; `own_change_possible` when an operation of the manager ran during or since the read.
    void _watch_containers(const StatusRows& rows, bool own_change_possible);
    void _set_container_notices_enabled(bool enabled);

    // The stack flows: buttons, tray entries and the "start-stack" message.
    void _start_stack();
    void _on_prerequisites_checked(const CommandResult& result);
    void _start_stack_after_prerequisites();
    void _run_pinned_stack_start(const QString& update_check_failure);
    void _start_autostart_target();
    void _stop_stack();
    void _restart_stack();
    // "start", "stop" or "restart" for the service chosen in the service box.
    void _service_action(const QString& action);
    // Whether a result may change what the runtime state records: ok and no restart pending.
    bool _changes_runtime_state(const CommandResult& result) const;
    void _remember_stack_autostart(const CommandResult& result, bool enabled);
    void _remember_service_autostart(const CommandResult& result, const QString& action,
                                     const QString& service);
    // Opens the web front end; where no browser starts, the user gets the address to copy.
    void _open_web();
    UrlOpener _url_opener;
    // The flow behind a stack entry of the window or the tray, by its key ("stack_start", ...).
    std::function<void()> _stack_flow(const QString& key);

    // Operation steps whose full flows other parts of the window provide.
    void _refresh_status(bool force = false, bool update_status_line = true);
    // A full load (`manual`: "Load logs", a change of source) or an incremental one (the log timer,
    // the end of an operation, the start of monitoring).
    void _refresh_logs(bool manual = false);
    void _refresh_storage();
    void _enable_monitoring();
    QString _friendly_error(const QString& raw) const;
    bool _is_registry_auth_failure(const QString& raw) const;
    // The registry's refusal, with the offer to log in and then start the stack.
    void _show_ghcr_unauthorized_dialog(const QString& message);
    void _update_control_state();

    // The live log view (main_window_logs.cpp).
    static constexpr qsizetype MAX_HELD_LOG_LINES = 5000;
    QStringList _selected_log_source() const;
    void _on_logs_loaded(const CommandResult& result, const QStringList& source, bool manual,
                         const QDateTime& request_start);
    // The fetched lines (oldest first) that the held lines (oldest first) do not already end with.
    static QStringList _new_log_lines(const QStringList& held, const QStringList& fetched);
    void _prepend_log_lines(const QStringList& oldest_first);
    void _on_log_source_changed();
    void _save_logs();

    // Status table and monitoring.
    void _on_status_loaded(const CommandResult& result, bool update_status_label);
    void _populate_status_table(const StatusRows& rows);
    void _load_expected_services();
    void _rebuild_service_select();
    void _rebuild_log_select();
    void _render_installation_banner();

    // The start-up check of the executable's own signature, off the UI thread.
    void _check_code_signature();
    void _on_code_signature_checked(const QVariant& result);

    // Installation state: the check that decides the banner and whether the stack controls work.
    void _refresh_installation_state();
    void _on_installation_state_checked(const CommandResult& result);
    // Maintenance: the installation check list in the log view.
    void _check_installation();

    // The continuation across Windows restarts (main_window_restart.cpp).
    void _maybe_automatically_continue_after_restart(const OrderedJson& prerequisite_state);
    void _on_restart_boot_time_checked(const std::optional<RestartIdentity>& identity,
                                       const CommandResult& result);
    void _on_automatic_restart_continuation_done(const CommandResult& result);
    // The banner button: the restart in "restart_required", the manual continue otherwise.
    void _handle_installation_action();
    void _handle_prerequisite_restart_required(const CommandResult& result);
    void _maybe_prompt_pending_windows_restart(const OrderedJson& prerequisite_state);
    void _prompt_windows_restart();
    void _request_windows_restart();
    void _on_windows_restart_requested(const CommandResult& result);
    void _show_windows_restart_failure(const QString& details);
    void _run_prerequisite_preparation();
    void _on_prerequisites_prepared(const CommandResult& result);
    // The manual continue; an offline installation that waits continues offline.
    void _continue_installation();
    void _on_offline_installation_done(const CommandResult& result);
    void _record_offline_installation_outcome(const CommandResult& result);
    void _on_continue_installation_done(const CommandResult& result);
    // Registers or removes the start after the next sign-in; true when that worked.
    bool _set_resume_run_once(bool enabled);
    bool _pending_offline_installation() const;
    void _set_pending_offline_installation(bool pending);
    // The host information after the installation changed (addresses, storage).
    void _refresh_network_info();
    void _refresh_host_gateway_ip();
    QString _theme_color(const QString& key) const;
    void _copy_to_clipboard(const QString& value);
    // Entry points of buttons and menu entries whose flows are not part of this window yet.
    // Backup and restore (main_window_backup.cpp). The update installation asks
    // _ask_update_backup before it starts; every backup passes the privacy confirmation.
    void _create_backup();
    void _restore_backup();
    bool _confirm_backup_privacy(const QString& title);
    std::optional<UpdateBackupChoice> _ask_update_backup(const QString& title);
    // Downloads and installs a chosen release as an operation.
    void _install_online_update(const UpdateInfo& release, const OnlineInstallOptions& options = {});
    // The rest of the installation (main_window_update_install.cpp). Stops a running package
    // download; true when one was asked to stop.
    bool _cancel_update_download();
    void _on_online_update_installed(const UpdateInfo& release, const CommandResult& result,
                                     bool components_updated, bool manager_updated = true,
                                     bool show_message = true);
    void _restart_for_manager_update(const QString& version, bool show_message = true);
    // The update check of a stack start, after its prerequisite check; a due update stands for the start.
    void _check_stack_start_update();
    void _on_stack_start_update_checked(const QVariant& value);
    DownloadProgressPanel* _download_progress = nullptr;
    std::shared_ptr<TransferCancellation> _download_cancellation;
    bool _is_checking_stack_start_update = false;
    // Tells the user that an operation runs; true then, so a flow ends before its questions.
    bool _refuse_while_busy();
    // The storage line and the Docker clean-ups (main_window_storage.cpp). Before a prune's question
    // the window reads what it can free, waiting at most RECLAIMABLE_WAIT_MS for the figure.
    static constexpr int RECLAIMABLE_WAIT_MS = 4000;
    void _prune_tarnis_docker_system();
    void _prune_docker_system();
    void _compact_wsl_disk();
    void _read_reclaimable_then_ask(bool tarnis_only);
    void _confirm_docker_cleanup(bool tarnis_only, const QString& reclaimable_note);
    void _on_storage_info_loaded(const QVariant& result);
    void _render_storage_info();
    // The last storage report; null until the first one came back.
    OrderedJson _storage_info;
    bool _is_refreshing_storage = false;
    bool _is_reading_reclaimable = false;

    // Maintenance entries (main_window_maintenance.cpp).
    void _repair_installation();
    void _run_offline_update();
    // The offline installation's completion: the offline-installation handling, with the pending
    // flag put back as it was when the run failed before it prepared the offline packages.
    void _on_offline_update_done(const CommandResult& result, bool pending_before);
    void _start_offline();
    void _load_offline_images();
    // The registry login from the menu; from the unauthorised dialog the stack starts after it.
    void _ghcr_login();
    void _ghcr_login(bool start_stack_after_success);
    // Runs the package's diagnostics script, then opens the folder that holds its ZIP.
    void _collect_diagnostics();
    void _on_diagnostics_collected(const CommandResult& result, const QString& zip_path);

    // Host information lines (main_window_host_info.cpp): local IPv4, the host address, the gateway
    // certificate's fingerprint. Each query keeps one running flag; a tick meanwhile does nothing.
    static QString _detect_local_ipv4();
    void _refresh_local_ipv4();
    void _render_local_ipv4();
    void _on_host_gateway_ip_loaded(const CommandResult& result);
    void _render_host_gateway_ip();
    void _refresh_gateway_certificate();
    void _on_gateway_certificate_inspected(const QString& url, const QVariant& value);
    void _render_gateway_certificate();
    // Shows a text on an information line in one of the theme's colours ("info", "muted", "error").
    void _set_info_line(QLabel* label, const QString& key, const TrArgs& args, const QString& colour);

    // The settings dialog (main_window_settings.cpp): open it, save it when the user presses Save
    // (the dialog closes only when the settings were written and reloaded), and take the written
    // configuration into the window with new backends. The factory and keys are kept for these.
    void _open_settings_dialog();
    void _save_settings_dialog(SettingsDialog& dialog);
    bool _reload_config_after_settings_update(JsonFileError* error);
    BackendFactory _backend_factory;
    // The keys that release documents must be signed with (the settings' catalog and the update flows).
    TrustedKeys _release_keys;

    // The online update check, its offer and the change-log window (main_window_updates.cpp).
    bool _should_check_online_update_on_start(const OrderedJson& runtime_state) const;
    void _check_online_update_on_start();
    void _check_online_update(bool manual);
    // The maintenance entries "Check online update" and "Update".
    void _check_online_update_manually();
    void _on_online_update_checked(const QVariant& result, bool manual);
    void _prompt_pending_online_update();
    // An empty `phase` is the release's own phase.
    void _prompt_online_update(const UpdateInfo& release, const QString& phase, bool manual);
    void _handle_online_update_action(const UpdateInfo& release, const QString& phase, const QString& action,
                                      bool manual, bool update_components);
    void _show_release_changelog();
    void _on_release_changelog_loaded(const QVariant& result);
    // Applies `edit` to the runtime state file (not to one that exists but cannot be read); a failed
    // save is not reported.
    void _edit_runtime_state(const std::function<void(OrderedJson&)>& edit);
    bool _is_checking_online_update = false;
    std::optional<UpdateInfo> _pending_online_update;
    bool _pending_online_update_manual = false;
    bool _is_loading_changelog = false;
    double _update_request_timeout_sec = DEFAULT_REQUEST_TIMEOUT_SEC;
    // Installs a chosen release; _install_online_update unless set.
    std::function<void(const UpdateInfo&, const OnlineInstallOptions&)> _online_update_installer;

    // The widgets, one builder per area of the window from top to bottom.
    void _build_widgets();
    QHBoxLayout* _build_header(QWidget* central);
    QWidget* _build_installation_banner(QWidget* central);
    void _build_host_information(QWidget* central, QVBoxLayout* layout);
    void _build_stack_controls(QWidget* central, QVBoxLayout* layout);
    QHBoxLayout* _build_maintenance_row(QWidget* central);
    QSplitter* _build_status_and_log_panes(QWidget* central);
    QToolButton* _make_copy_button(const std::function<QString()>& value);
    static QIcon _copy_icon(const QColor& colour);
    void _build_tray();
    void _on_progress_line(const QString& line);
    bool _log_shows_running_placeholder() const;
    void _show_log_text_reversed(const QString& text);
    void _show_background_message();
    void _fit_status_columns();

    // Language: the language box's change handler, and the relabelling of the whole window.
    void _on_language_changed(int index);
    void _apply_language();
    // Hands the window's language to the backends, for the messages of the scripts they run.
    void _set_backend_language();
    // Shows the text of `key` on `label` and remembers key and arguments, so that the label can be
    // shown again in another language.
    void _set_label_text(QLabel* label, const QString& key, const TrArgs& args = {});
    // Remembers the key of a menu entry's text for relabelling.
    static void _remember_text_key(QObject* object, const QString& key);

    // Window state; read and written on the UI thread only.
    AppConfig _config;
    std::shared_ptr<WindowsHost> _windows_host;
    bool _packaged_build = false;
    QString _runtime_state_path;
    ContainerWatch _container_watch;
    bool _container_notices_enabled = true;
    // Counts the starts and ends of operations; a status read that saw another count than the one
    // at its start may show what the operation did.
    quint64 _operation_generation = 0;
    quint64 _status_read_generation = 0;
    QThreadPool* _pool = nullptr;
    std::vector<WorkerSignals*> _active_workers;
    bool _is_busy = false;
    std::shared_ptr<DockerBackend> _docker;
    std::shared_ptr<DockerBackend> _status_docker;
    bool _auto_start_stack_requested = false;
    bool _pending_initial_autostart = false;
    bool _allow_exit = false;
    bool _is_checking_restart_boot = false;
    bool _automatic_restart_continuation_attempted = false;
    bool _automatic_restart_continuation_offline = false;
    bool _pending_stack_start_after_restart = false;
    bool _is_requesting_windows_restart = false;
    bool _is_checking_prerequisites = false;
    // The user pressed Cancel during the running operation.
    bool _operation_cancel_pressed = false;
    QString _operation_label;
    // The last operation ended as cancelled (read by completions that go on after it).
    bool _last_operation_cancelled = false;
    // Quit was asked while a data-bearing run changed live data: it rolls back, then the app quits.
    bool _quit_after_operation = false;
    bool _monitoring_enabled = false;
    QString _language = QStringLiteral("en");
    QString _installation_state = QStringLiteral("checking");
    bool _is_checking_installation_state = false;
    QString _installation_status_details;
    InstallationGaps _installation_gaps;
    PrerequisiteStateReader _prerequisite_state_reader;
    QString _tray_status_key = QStringLiteral("error");
    QString _status_message_key;
    TrArgs _status_message_args;
    QStringList _expected_services;
    bool _remote_enabled = false;
    bool _is_refreshing_status = false;
    // Host information; an empty text stands for an absent value.
    QString _local_ipv4;
    QString _host_ip;
    QString _gateway_fingerprint;
    bool _is_refreshing_host_gateway = false;
    QString _gateway_certificate_error;
    QString _gateway_certificate_url;
    bool _is_refreshing_gateway_certificate = false;
    StatusRows _displayed_rows;
    // The source of the held lines ("All services" is the empty list), absent before the first load.
    std::optional<QStringList> _log_source_key;
    QStringList _log_lines_chronological;
    QDateTime _log_since_utc; // invalid: absent
    bool _is_refreshing_logs = false;
    // The log view holds an operation's output (and its outcome) rather than the containers' logs;
    // an automatic log fetch that brings nothing leaves it there.
    bool _log_shows_operation_output = false;

    QTimer _status_timer;
    QTimer _log_timer;
    QTimer _operation_status_timer;
    QTimer _network_timer;
    QTimer _storage_timer;

    QLabel* _title_label = nullptr;
    QLabel* _globe_label = nullptr;
    QComboBox* _language_combo = nullptr;
    QToolButton* _settings_button = nullptr;
    QWidget* _installation_banner = nullptr;
    QLabel* _installation_banner_label = nullptr;
    QLabel* _installation_gaps_label = nullptr;
    QPushButton* _installation_continue_button = nullptr;
    QLabel* _status_label = nullptr;
    QLabel* _ipv4_label = nullptr;
    QLabel* _host_ip_label = nullptr;
    QLabel* _fingerprint_label = nullptr;
    QToolButton* _ipv4_copy_button = nullptr;
    QToolButton* _host_ip_copy_button = nullptr;
    QToolButton* _fingerprint_copy_button = nullptr;
    QLabel* _storage_label = nullptr;
    QPushButton* _cancel_button = nullptr;
    QLabel* _service_label = nullptr;
    QMap<QString, QPushButton*> _main_buttons;
    QMap<QString, QPushButton*> _service_action_buttons;
    QList<QPair<QAction*, QString>> _maintenance_actions;
    QList<QPushButton*> _operation_buttons;
    QComboBox* _service_combo = nullptr;
    QPushButton* _maintenance_button = nullptr;
    QMenu* _maintenance_menu = nullptr;
    QPushButton* _quit_button = nullptr;
    QSplitter* _splitter = nullptr;
    QLabel* _compose_status_label = nullptr;
    QTableWidget* _status_table = nullptr;
    QLabel* _logs_label = nullptr;
    QLabel* _source_label = nullptr;
    QComboBox* _log_source_combo = nullptr;
    LogView* _log_view = nullptr;
    LogSearchBar* _log_search_bar = nullptr;
    QLabel* _footer_label = nullptr;
    QList<QAction*> _tray_operation_actions;
    QSystemTrayIcon* _tray_icon = nullptr;
    QAction* _container_notices_action = nullptr;
    QPointer<QLocalServer> _instance_server;

    bool _shown_once = false;
    // Measured cell widths of the content-sized status columns, by text.
    std::array<QHash<QString, int>, 4> _status_text_widths;
};

} // namespace tarnis
