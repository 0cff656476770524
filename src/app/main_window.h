#pragma once

#include "app/i18n.h"
#include "app/installation_state.h"
#include "app/worker.h"
#include "backends/docker_backend.h"
#include "config/status_rows.h"
#include "config/app_config.h"

#include <QLocalServer>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QComboBox;
class QLabel;
class QLocalServer;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QSystemTrayIcon;
class QTableWidget;
class QThreadPool;
class QToolButton;

namespace tarnis {

using BackendFactory = std::function<std::shared_ptr<DockerBackend>(const AppConfig&)>;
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
    };

    MainWindow(AppConfig config, Options options, QWidget* parent = nullptr);
    ~MainWindow() override;

    using ResultCallback = std::function<void(const QVariant& result)>;
    using LineCallback = std::function<void(const QString& line)>;
    using OperationFunction = std::function<CommandResult(const OutputCallback& progress)>;
    using DoneCallback = std::function<void(const CommandResult& result)>;

    // Runs `fn` on the pool; `callback` gets the result and `progress_callback` the progress lines,
    // both on the UI thread.
    void run_async(Worker::Function fn, ResultCallback callback, LineCallback progress_callback = {},
                   bool accepts_progress = false);

    void set_busy(bool busy, const QString& label = QString());

    // One user operation at a time: busy state, live log, completion through after_operation.
    void run_operation(const QString& label, OperationFunction fn, bool refresh_after = true,
                       bool track_status = false, DoneCallback on_done = {});
    void after_operation(const QString& label, const CommandResult& result, bool refresh_after, bool track_status,
                         const DoneCallback& on_done);
    void cancel_current_action();

    void quit_app();
    void finish_quit_after_stop(const CommandResult& result);
    void quit_now();

    // A message from another launch of the manager ("show", "start-stack").
    void handle_instance_message(const QString& message);
    void show_normal();

    QString tr_text(const QString& key, const TrArgs& args = {}) const;
    void set_status_text(const QString& key, const TrArgs& args = {});
    void update_tray_status(const QString& key);

    // Operation steps whose full flows other parts of the window provide.
    void start_autostart_target();
    void refresh_status(bool force = false, bool update_status_line = true);
    void refresh_logs(bool incremental = true);
    void refresh_storage();
    void enable_monitoring();
    void handle_restart_required(const CommandResult& result);
    QString friendly_error(const QString& raw) const;
    bool is_registry_auth_failure(const QString& raw) const;
    void show_registry_login(const QString& user_text);
    void update_control_state();

    // Status table and monitoring.
    void on_status_loaded(const CommandResult& result, bool update_status_label);
    void populate_status_table(const StatusRows& rows);
    void load_expected_services();
    void rebuild_service_select();
    void rebuild_log_select();
    void render_installation_banner();

    // Installation state: the check that decides the banner and whether the stack controls work.
    void refresh_installation_state();
    void on_installation_state_checked(const CommandResult& result);
    // Maintenance: the installation check list in the log view.
    void check_installation();
    QString theme_color(const QString& key) const;
    void copy_to_clipboard(const QString& value);
    // Entry points of buttons and menu entries whose flows are not part of this window yet.
    void report_not_available();

    // Initial, minimum and margin sizes bounded by the primary screen's available area.
    static QSize bounded_size(int width, int height, int min_width = 420, int min_height = 280, int margin_width = 96,
                              int margin_height = 140);

    // Window state; read and written on the UI thread only.
    AppConfig config;
    QThreadPool* pool = nullptr;
    std::vector<WorkerSignals*> active_workers;
    bool is_busy = false;
    std::shared_ptr<DockerBackend> docker;
    std::shared_ptr<DockerBackend> status_docker;
    bool auto_start_stack_requested = false;
    bool pending_initial_autostart = false;
    bool allow_exit = false;
    bool is_checking_restart_boot = false;
    bool monitoring_enabled = false;
    QString language = QStringLiteral("en");
    QString installation_state = QStringLiteral("checking");
    bool is_checking_installation_state = false;
    QString installation_status_details;
    PrerequisiteStateReader prerequisite_state_reader;
    QString tray_status_key = QStringLiteral("error");
    QString status_message_key;
    TrArgs status_message_args;
    QStringList expected_services;
    bool remote_enabled = false;
    bool is_refreshing_status = false;
    QString local_ipv4;
    QString host_ip;
    QString gateway_fingerprint;
    StatusRows displayed_rows;

    QTimer status_timer;
    QTimer log_timer;
    QTimer operation_status_timer;
    QTimer network_timer;
    QTimer storage_timer;

    QLabel* title_label = nullptr;
    QLabel* globe_label = nullptr;
    QComboBox* language_combo = nullptr;
    QToolButton* settings_button = nullptr;
    QWidget* installation_banner = nullptr;
    QLabel* installation_banner_label = nullptr;
    QPushButton* installation_continue_button = nullptr;
    QLabel* status_label = nullptr;
    QLabel* ipv4_label = nullptr;
    QLabel* host_ip_label = nullptr;
    QLabel* fingerprint_label = nullptr;
    QToolButton* ipv4_copy_button = nullptr;
    QToolButton* host_ip_copy_button = nullptr;
    QToolButton* fingerprint_copy_button = nullptr;
    QLabel* storage_label = nullptr;
    QPushButton* cancel_button = nullptr;
    QMap<QString, QPushButton*> main_buttons;
    QMap<QString, QPushButton*> service_action_buttons;
    QList<QPair<QAction*, QString>> maintenance_actions;
    QList<QPushButton*> operation_buttons;
    QComboBox* service_combo = nullptr;
    QPushButton* maintenance_button = nullptr;
    QMenu* maintenance_menu = nullptr;
    QPushButton* quit_button = nullptr;
    QSplitter* splitter = nullptr;
    QLabel* compose_status_label = nullptr;
    QTableWidget* status_table = nullptr;
    QLabel* logs_label = nullptr;
    QLabel* source_label = nullptr;
    QComboBox* log_source_combo = nullptr;
    QPlainTextEdit* log_view = nullptr;
    QLabel* footer_label = nullptr;
    QList<QAction*> tray_operation_actions;
    QSystemTrayIcon* tray_icon = nullptr;
    QPointer<QLocalServer> instance_server;

    // The tray icon: the application icon with a status square in its lower right corner.
    static QIcon status_icon(const QColor& colour);

Q_SIGNALS:
    // Emitted when the window has been shown for the first time (start-up measurements).
    void first_shown();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void build_widgets();
    QToolButton* make_copy_button(const std::function<QString()>& value);
    static QIcon copy_icon(const QColor& colour);
    void build_tray();
    void on_progress_line(const QString& line);
    bool log_shows_running_placeholder() const;
    void show_log_text_reversed(const QString& text);
    void show_background_message();
    void fit_status_columns();

    bool _shown_once = false;
    // Measured cell widths of the content-sized status columns, by text.
    std::array<QHash<QString, int>, 4> _status_text_widths;
};

} // namespace tarnis
