// The tray icon and its menu, closing to the tray, bringing the window to the front, and the tray
// notices about stack containers that stop or turn unhealthy by themselves.
#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/status_model.h"
#include "config/runtime_state.h"
#include "platform/window_activation.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

namespace tarnis {

// Builds the tray icon from a 64x64 copy of the application icon. An icon of another size is
// scaled onto a transparent canvas, and a null image leaves that canvas blank. The badge square
// starts at 64-3-22 = 39, so it spans pixels 39 to 60 and leaves a 3 px margin. Its 3 px dark
// border surrounds a 16x16 patch of the status colour.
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
    // With antialiasing off, the filled rectangles keep hard pixel edges.
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QRect square(64 - 3 - 22, 64 - 3 - 22, 22, 22);
    painter.fillRect(square, QColor(QStringLiteral("#111827")));
    painter.fillRect(square.adjusted(3, 3, -3, -3), colour);
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

QString MainWindow::tray_status_colour(const QString& key) {
    static const QHash<QString, QString> colours = {
        {QStringLiteral("error"), QStringLiteral("#ef4444")},
        {QStringLiteral("restart_required"), QStringLiteral("#ef4444")},
        {QStringLiteral("starting"), QStringLiteral("#3b82f6")},
        {QStringLiteral("ok"), QStringLiteral("#22c55e")},
        {QStringLiteral("partial"), QStringLiteral("#f59e0b")},
    };
    // Any key not in the table, including an unknown status, gets the grey fallback. error and
    // restart_required share the same red.
    return colours.value(key, QStringLiteral("#94a3b8"));
}

void MainWindow::_build_tray() {
    _tray_icon = new QSystemTrayIcon(this);
    auto* menu = new QMenu(this);
    _remember_text_key(menu->addAction(tr_text(QStringLiteral("tray_open")), this, &MainWindow::show_normal),
                       QStringLiteral("tray_open"));
    menu->addSeparator();
    // Each stack action calls the slot returned by _stack_flow for its name. The actions are kept
    // in _tray_operation_actions.
    for (const char* key : {"stack_start", "stack_stop", "stack_restart"}) {
        const QString name = QString::fromLatin1(key);
        _tray_operation_actions << menu->addAction(tr_text(name), this, _stack_flow(name));
        _remember_text_key(_tray_operation_actions.last(), name);
    }
    menu->addSeparator();
    _container_notices_action = menu->addAction(tr_text(QStringLiteral("tray_container_notices")));
    _remember_text_key(_container_notices_action, QStringLiteral("tray_container_notices"));
    _container_notices_action->setCheckable(true);
    // The check mark starts from _container_notices_enabled, and each toggle stores the new choice
    // through _set_container_notices_enabled.
    _container_notices_action->setChecked(_container_notices_enabled);
    connect(_container_notices_action, &QAction::toggled, this, &MainWindow::_set_container_notices_enabled);
    menu->addSeparator();
    _remember_text_key(menu->addAction(tr_text(QStringLiteral("tray_quit")), this, &MainWindow::quit_app),
                       QStringLiteral("tray_quit"));
    _tray_icon->setContextMenu(menu);
    connect(_tray_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a double-click opens the window; other activation reasons are ignored here.
        if (reason == QSystemTrayIcon::DoubleClick) {
            show_normal();
        }
    });
    // The icon shows the error status until a status update passes another key.
    _update_tray_status(QStringLiteral("error"));
    _tray_icon->show();
}

void MainWindow::_update_tray_status(const QString& key) {
    // Nothing is redrawn when the key is unchanged and an icon is set. The null-icon check still
    // lets the first call paint when the key equals the stored one.
    if (key == _tray_status_key && _tray_icon && !_tray_icon->icon().isNull()) {
        return;
    }
    // The key is stored even without a tray icon.
    _tray_status_key = key;
    if (!_tray_icon) {
        return;
    }
    // Painting starts from the decoded application icon; keep one icon per colour.
    static QHash<QString, QIcon> icons;
    const QString colour = tray_status_colour(key);
    if (!icons.contains(colour)) {
        icons.insert(colour, status_icon(QColor(colour)));
    }
    _tray_icon->setIcon(icons.value(colour));
    _tray_icon->setToolTip(_config.app_name + QLatin1Char('\n') +
                           tr_text(QStringLiteral("tray_status_") + key));
}

bool MainWindow::_tray_messages_supported() const {
    return _tray_icon && QSystemTrayIcon::supportsMessages() && QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::_show_tray_message(const QString& text, int icon, int duration_ms) {
    // tray_message is emitted in every case. Without balloon support, the text falls back to the
    // status label.
    Q_EMIT tray_message(text);
    if (_tray_messages_supported()) {
        _tray_icon->showMessage(_config.app_name, text, static_cast<QSystemTrayIcon::MessageIcon>(icon),
                                duration_ms);
    } else {
        _status_label->setText(text);
    }
}

void MainWindow::show_normal() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    _ensure_taskbar_button();
    show();
    _ensure_taskbar_button();
    raise();
    activateWindow();
    if (_windows_host && _windows_host->is_windows()) {
        _windows_host->set_foreground_window(static_cast<std::uintptr_t>(winId()));
    }
    if (_pending_online_update && !_is_busy) {
        // The pending update prompt waits 250 ms after the window is shown, and only when no
        // operation is busy.
        QTimer::singleShot(250, this, &MainWindow::_prompt_pending_online_update);
    }
}

void MainWindow::_ensure_taskbar_button() {
    // Only Windows has the button to lose; asking for the handle elsewhere would create a native
    // window for nothing.
    if (_windows_host && _windows_host->is_windows()) {
        ensure_taskbar_button(*_windows_host, static_cast<std::uintptr_t>(winId()));
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (_allow_exit) {
        event->accept();
        return;
    }
    // Unless exit is allowed, closing only hides the window.
    event->ignore();
    hide();
    QTimer::singleShot(150, this, &MainWindow::_show_background_message);
}

void MainWindow::_show_background_message() {
    // A quit during the 150 ms wait suppresses the notice.
    if (_allow_exit) {
        return;
    }
    if (_tray_messages_supported()) {
        _show_tray_message(tr_text(QStringLiteral("background_message")), QSystemTrayIcon::Information, 4000);
    } else {
        _set_status_text(QStringLiteral("background_message"));
    }
}

void MainWindow::_watch_containers(const StatusRows& rows, bool own_change_possible) {
    // Whatever the manager did itself is no news: an operation ran during or since the read.
    if (own_change_possible) {
        _container_watch.forget();
        return;
    }
    // The watch observes rows even while notices are off, so it stays up to date and only the
    // message is skipped.
    const QList<ContainerEvent> events = _container_watch.observe(rows, tray_status_services(_config));
    if (events.isEmpty() || !_container_notices_enabled) {
        return;
    }
    QStringList lines;
    bool trouble = false;
    // All events go into one message, one line each. Any stop or unhealthy event makes it a
    // warning. For example, one stopped and one recovered service give two lines, a Warning icon
    // and 7000 ms.
    for (const ContainerEvent& event : events) {
        const TrArgs args = {{QStringLiteral("service"), event.service},
                             {QStringLiteral("status"), event.status}};
        switch (event.change) {
        case ContainerChange::Stopped:
            lines << tr_text(QStringLiteral("container_stopped_notice"), args);
            trouble = true;
            break;
        case ContainerChange::Unhealthy:
            lines << tr_text(QStringLiteral("container_unhealthy_notice"), args);
            trouble = true;
            break;
        case ContainerChange::Recovered:
            lines << tr_text(QStringLiteral("container_recovered_notice"), args);
            break;
        }
    }
    _show_tray_message(lines.join(QLatin1Char('\n')),
                       trouble ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, 7000);
}

void MainWindow::_set_container_notices_enabled(bool enabled) {
    _container_notices_enabled = enabled;
    // Like every preference of the runtime state, an unsaved choice holds until the manager ends.
    _edit_runtime_state([enabled](OrderedJson& state) {
        // Enabled is the default and is stored as the absence of the key; only false is written.
        if (enabled) {
            state.erase(runtime_key::CONTAINER_NOTIFICATIONS);
        } else {
            state[runtime_key::CONTAINER_NOTIFICATIONS] = false;
        }
    });
}

} // namespace tarnis
