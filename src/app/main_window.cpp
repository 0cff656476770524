/*
 * Builds the main window from a loaded configuration and injected options, then drives it with
 * timers. Repeating timers refresh status and logs, poll status faster during operations, and
 * refresh network and storage every minute. One-shot checks cover the installation state, the code
 * signature and, when the runtime state calls for it, online updates. The language is read from
 * the runtime state before any widget is built. Instance messages either bring the window forward
 * or ask for a stack start. A start is refused while busy, and when a prerequisite blocks it the
 * window is shown instead. Destruction detaches the window from background workers that are still
 * running.
 */
#include "app/main_window.h"

#include "app/dialogs.h"
#include "app/stack_flows.h"
#include "app/status_model.h"
#include "config/constants.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocalServer>
#include <QLoggingCategory>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>

namespace tarnis {

// Off unless QT_LOGGING_RULES enables it; the start-up benchmark waits for its line.
Q_LOGGING_CATEGORY(startup_log, "tarnis.startup", QtWarningMsg)

MainWindow::MainWindow(AppConfig loaded_config, Options options, QWidget* parent)
    : QMainWindow(parent), _config(std::move(loaded_config)) {
    _backend_factory = std::move(options.backend_factory);
    _release_keys = std::move(options.release_keys);
    // The factory is called twice, so status polling gets its own backend in _status_docker.
    _docker = _backend_factory(_config);
    _status_docker = _backend_factory(_config);
    _prerequisite_state_reader = std::move(options.prerequisite_state_reader);
    _windows_host = std::move(options.windows_host);
    _packaged_build = options.packaged_build;
    _url_opener = std::move(options.url_opener);
    _runtime_state_path = std::move(options.runtime_state_path);
    OrderedJson runtime_state;
    // Reconciles the stored manager version with this app's version and fills runtime_state, which
    // the settings below read.
    prune_runtime_manager_version_at(_runtime_state_path, _config.app_version, &runtime_state);
    // Container notices default to on when the runtime state has no entry for them.
    _container_notices_enabled = runtime_state.value(runtime_key::CONTAINER_NOTIFICATIONS, true);
    // Before any widget exists, so that every widget is created with its text in this language.
    _language = initial_language(runtime_state);
    _set_backend_language();
    // A pending preparation or restart must be dealt with in the window first.
    const bool blocked = wsl_prerequisite_state_blocks_autostart(_prerequisite_state_reader(_config.hollowmark_root));
    // A requested autostart holds only when no prerequisite record blocks it.
    _auto_start_stack_requested = options.autostart_requested && !blocked;

    _pool = QThreadPool::globalInstance();
    // The pending start also covers the configured start-on-launch, and it is likewise dropped
    // when blocked.
    _pending_initial_autostart = (_auto_start_stack_requested || _config.auto_start_stack_on_launch) && !blocked;

    setWindowTitle(_config.app_name);
    setWindowIcon(app_icon());
    setMinimumSize(760, 650);
    resize(bounded_size(960, 780, 760, 650, 48, 80));

    _remote_enabled = remote_services_enabled(_config);
    _expected_services = expected_compose_services(_config);
    _build_widgets();
    _fit_status_columns();
    _build_tray();
    _set_status_text(QStringLiteral("status_idle"));
    _rebuild_service_select();
    _rebuild_log_select();
    _render_installation_banner();
    _update_control_state();

    _status_timer.setInterval(_config.refresh_interval_ms);
    connect(&_status_timer, &QTimer::timeout, this, [this] { _refresh_status(); });
    // Logs are never polled more often than every 5 seconds, even with a shorter refresh interval.
    _log_timer.setInterval(std::max(_config.refresh_interval_ms, 5000));
    connect(&_log_timer, &QTimer::timeout, this, [this] { _refresh_logs(false); });
    _operation_status_timer.setInterval(1500);
    connect(&_operation_status_timer, &QTimer::timeout, this, [this] { _refresh_status(true, false); });
    _network_timer.setInterval(60000);
    _storage_timer.setInterval(60000);
    connect(&_storage_timer, &QTimer::timeout, this, [this] { _refresh_storage(); });
    connect(&_network_timer, &QTimer::timeout, this, &MainWindow::_refresh_network_info);
    // Right after construction, so that building the window waits for no address lookup.
    QTimer::singleShot(0, this, &MainWindow::_refresh_network_info);
    QTimer::singleShot(0, this, [this] { _refresh_storage(); });
    _network_timer.start();
    _storage_timer.start();
    QTimer::singleShot(250, this, &MainWindow::_refresh_installation_state);
    QTimer::singleShot(CODE_SIGNATURE_CHECK_DELAY_MS, this, &MainWindow::_check_code_signature);
    if (_should_check_online_update_on_start(runtime_state)) {
        QTimer::singleShot(2500, this, &MainWindow::_check_online_update_on_start);
    }
}

MainWindow::~MainWindow() {
    // A background call still running delivers nowhere once disconnected; results it already
    // posted are dropped with this window, on this thread.
    for (WorkerSignals* signals : _active_workers) {
        disconnect(signals, nullptr, this, nullptr);
        mark_taken_over(signals);
    }
}

// Fills in the window's current language.
QString MainWindow::tr_text(const QString& key, const TrArgs& args) const {
    return tarnis::tr_text(_language, key, args);
}

void MainWindow::_set_status_text(const QString& key, const TrArgs& args) {
    // The key and arguments are kept with the text, so the label can be rebuilt in another
    // language.
    _status_message_key = key;
    _status_message_args = args;
    _status_label->setText(tr_text(key, args));
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // first_shown is emitted only on the first show, not on later restores.
    if (!_shown_once) {
        _shown_once = true;
        qCDebug(startup_log) << "window shown";
        Q_EMIT first_shown();
    }
}

void MainWindow::handle_instance_message(const QString& message) {
    if (message == QLatin1String("show")) {
        show_normal();
    } else if (message == QLatin1String("start-stack")) {
        // A start request is ignored while an operation runs, a restart check is under way or the
        // installation is resuming.
        if (_is_busy || _is_checking_restart_boot || _installation_state == QLatin1String("resuming")) {
            return;
        }
        // The prerequisite record is read again when the message arrives; if it blocks, the window
        // is shown instead of starting.
        if (wsl_prerequisite_state_blocks_autostart(_prerequisite_state_reader(_config.hollowmark_root))) {
            show_normal();
            return;
        }
        _start_autostart_target();
    }
}

// Turns the raw error into a message in the window's current language.
QString MainWindow::_friendly_error(const QString& raw) const {
    return friendly_error_text(raw, _language);
}

bool MainWindow::_is_registry_auth_failure(const QString& raw) const {
    return is_registry_auth_failure(raw);
}

} // namespace tarnis
