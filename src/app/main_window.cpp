#include "app/main_window.h"

#include "app/dialogs.h"
#include "app/status_model.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocalServer>
#include <QLoggingCategory>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QVBoxLayout>

namespace tarnis {

// Off unless QT_LOGGING_RULES enables it; the start-up benchmark waits for its line.
Q_LOGGING_CATEGORY(startup_log, "tarnis.startup", QtWarningMsg)

MainWindow::MainWindow(AppConfig loaded_config, Options options, QWidget* parent)
    : QMainWindow(parent), _config(std::move(loaded_config)) {
    _docker = options.backend_factory(_config);
    _status_docker = options.backend_factory(_config);
    _prerequisite_state_reader = std::move(options.prerequisite_state_reader);
    // A pending preparation or restart must be dealt with in the window first.
    const bool blocked = wsl_prerequisite_state_blocks_autostart(_prerequisite_state_reader(_config.hollowmark_root));
    _auto_start_stack_requested = options.autostart_requested && !blocked;

    _pool = QThreadPool::globalInstance();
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
    _log_timer.setInterval(std::max(_config.refresh_interval_ms, 5000));
    connect(&_log_timer, &QTimer::timeout, this, [this] { _refresh_logs(false); });
    _operation_status_timer.setInterval(1500);
    connect(&_operation_status_timer, &QTimer::timeout, this, [this] { _refresh_status(true, false); });
    _network_timer.setInterval(60000);
    _storage_timer.setInterval(60000);
    connect(&_storage_timer, &QTimer::timeout, this, [this] { _refresh_storage(); });
    _network_timer.start();
    _storage_timer.start();
    QTimer::singleShot(250, this, &MainWindow::_refresh_installation_state);
}

MainWindow::~MainWindow() {
    // A background call still running delivers nowhere once disconnected; results it already
    // posted are dropped with this window, on this thread.
    for (WorkerSignals* signals : _active_workers) {
        disconnect(signals, nullptr, this, nullptr);
        mark_taken_over(signals);
    }
}

QIcon MainWindow::status_icon(const QColor& colour) {
    QImage image = app_icon().pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull() || image.size() != QSize(64, 64)) {
        QImage blank(64, 64, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        if (!image.isNull()) {
            QPainter copy(&blank);
            copy.drawImage(QRect(0, 0, 64, 64), image);
        }
        image = blank;
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QRect square(64 - 3 - 22, 64 - 3 - 22, 22, 22);
    painter.fillRect(square, QColor(QStringLiteral("#111827")));
    painter.fillRect(square.adjusted(3, 3, -3, -3), colour);
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

void MainWindow::_build_tray() {
    _tray_icon = new QSystemTrayIcon(this);
    auto* menu = new QMenu(this);
    menu->addAction(tr_text(QStringLiteral("tray_open")), this, &MainWindow::show_normal);
    menu->addSeparator();
    for (const char* key : {"stack_start", "stack_stop", "stack_restart"}) {
        _tray_operation_actions << menu->addAction(tr_text(QString::fromLatin1(key)), this, &MainWindow::_report_not_available);
    }
    menu->addSeparator();
    menu->addAction(tr_text(QStringLiteral("tray_quit")), this, &MainWindow::quit_app);
    _tray_icon->setContextMenu(menu);
    connect(_tray_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) {
            show_normal();
        }
    });
    _update_tray_status(QStringLiteral("error"));
    _tray_icon->show();
}

void MainWindow::_update_tray_status(const QString& key) {
    static const QMap<QString, QString> colours = {
        {QStringLiteral("error"), QStringLiteral("#ef4444")},   {QStringLiteral("restart_required"), QStringLiteral("#ef4444")},
        {QStringLiteral("starting"), QStringLiteral("#3b82f6")}, {QStringLiteral("ok"), QStringLiteral("#22c55e")},
        {QStringLiteral("partial"), QStringLiteral("#f59e0b")},
    };
    if (key == _tray_status_key && _tray_icon && !_tray_icon->icon().isNull()) {
        return;
    }
    _tray_status_key = key;
    if (!_tray_icon) {
        return;
    }
    // Painting starts from the decoded application icon; keep one icon per colour.
    static QHash<QString, QIcon> icons;
    const QString colour = colours.value(key, QStringLiteral("#94a3b8"));
    if (!icons.contains(colour)) {
        icons.insert(colour, status_icon(QColor(colour)));
    }
    _tray_icon->setIcon(icons.value(colour));
    _tray_icon->setToolTip(_config.app_name + QLatin1Char('\n') + tr_text(QStringLiteral("tray_status_") + key));
}

QString MainWindow::tr_text(const QString& key, const TrArgs& args) const {
    return tarnis::tr_text(_language, key, args);
}

void MainWindow::_set_status_text(const QString& key, const TrArgs& args) {
    _status_message_key = key;
    _status_message_args = args;
    _status_label->setText(tr_text(key, args));
}

void MainWindow::show_normal() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!_shown_once) {
        _shown_once = true;
        qCDebug(startup_log) << "window shown";
        Q_EMIT first_shown();
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (_allow_exit) {
        event->accept();
        return;
    }
    event->ignore();
    hide();
    QTimer::singleShot(150, this, &MainWindow::_show_background_message);
}

void MainWindow::_show_background_message() {
    if (_allow_exit) {
        return;
    }
    if (_tray_icon && QSystemTrayIcon::supportsMessages() && QSystemTrayIcon::isSystemTrayAvailable()) {
        _tray_icon->showMessage(_config.app_name, tr_text(QStringLiteral("background_message")),
                               QSystemTrayIcon::Information, 4000);
    } else {
        _set_status_text(QStringLiteral("background_message"));
    }
}

void MainWindow::handle_instance_message(const QString& message) {
    if (message == QLatin1String("show")) {
        show_normal();
    } else if (message == QLatin1String("start-stack")) {
        if (_is_busy || _is_checking_restart_boot || _installation_state == QLatin1String("resuming")) {
            return;
        }
        if (wsl_prerequisite_state_blocks_autostart(_prerequisite_state_reader(_config.hollowmark_root))) {
            show_normal();
            return;
        }
        _start_autostart_target();
    }
}

// The steps below are where the stack flows, status monitoring, installation state and maintenance
// dialogs plug in; each does the least that is correct without them.

void MainWindow::_start_autostart_target() {
    // Only a ready installation may start the stack; until the installation check has run, the
    // user is shown the window instead.
    if (_installation_state != QLatin1String("ready")) {
        show_normal();
        return;
    }
    show_normal();
}

void MainWindow::_refresh_storage() {}

void MainWindow::_handle_restart_required(const CommandResult&) {
    _update_tray_status(QStringLiteral("restart_required"));
    _set_status_text(QStringLiteral("status_restart_required"));
}

QString MainWindow::_friendly_error(const QString& raw) const {
    return raw;
}

bool MainWindow::_is_registry_auth_failure(const QString&) const {
    return false;
}

void MainWindow::_show_registry_login(const QString& user_text) {
    show_scrollable_message(this, _language, tr_text(QStringLiteral("error")), user_text);
}

} // namespace tarnis
