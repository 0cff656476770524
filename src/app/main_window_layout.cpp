// The window's widgets: header, installation banner, host information rows, buttons, maintenance
// menu, status table and log pane, footer.
#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/status_model.h"
#include "config/paths.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnis {

namespace {

const char* const MAINTENANCE_KEYS[] = {
    "check_installation", "repair_installation", "ghcr_login",        "create_backup",        "restore_backup",
    "show_changelog",     "check_online_update", "update",            "offline_update",       "start_offline",
    "load_offline_images", "prune_tarnis_docker", "prune_docker",
};

struct BannerColours {
    const char* background;
    const char* border;
    const char* text;
};

BannerColours banner_colours(const QString& state, bool dark) {
    static const BannerColours green[2] = {{"#dcfce7", "#86efac", "#166534"}, {"#052e16", "#16a34a", "#bbf7d0"}};
    static const BannerColours red[2] = {{"#fee2e2", "#fca5a5", "#991b1b"}, {"#450a0a", "#dc2626", "#fecaca"}};
    static const BannerColours blue[2] = {{"#e0f2fe", "#7dd3fc", "#075985"}, {"#082f49", "#0284c7", "#bae6fd"}};
    static const QStringList red_states = {QStringLiteral("pending"), QStringLiteral("restart_required"),
                                           QStringLiteral("blocked"), QStringLiteral("failed")};
    if (state == QLatin1String("ready")) {
        return green[dark];
    }
    return red_states.contains(state) ? red[dark] : blue[dark];
}

} // namespace

QSize MainWindow::bounded_size(int width, int height, int min_width, int min_height, int margin_width,
                               int margin_height) {
    return tarnis::bounded_size(width, height, min_width, min_height, margin_width, margin_height);
}

QString MainWindow::theme_color(const QString& key) const {
    return tarnis::theme_color(key, is_dark_palette(palette()));
}

void MainWindow::copy_to_clipboard(const QString& value) {
    if (!value.isEmpty()) {
        QGuiApplication::clipboard()->setText(value);
    }
}

QIcon MainWindow::copy_icon(const QColor& colour) {
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(colour, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(8, 4, 9, 12), 2, 2);
    painter.drawRoundedRect(QRectF(4, 8, 9, 12), 2, 2);
    painter.end();
    return QIcon(pixmap);
}

QToolButton* MainWindow::make_copy_button(const std::function<QString()>& value) {
    auto* button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setFixedSize(28, 28);
    button->setIconSize(QSize(18, 18));
    button->setStyleSheet(QStringLiteral("QToolButton { padding: 4px; }"));
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(copy_icon(QColor(theme_color(QStringLiteral("info")))));
    button->setToolTip(tr_text(QStringLiteral("copy_tooltip")));
    button->setAccessibleName(tr_text(QStringLiteral("copy_tooltip")));
    connect(button, &QToolButton::clicked, this, [this, value] { copy_to_clipboard(value()); });
    return button;
}

void MainWindow::build_widgets() {
    const bool dark = is_dark_palette(palette());
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    auto* header = new QHBoxLayout();
    title_label = new QLabel(config.app_name, central);
    title_label->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    header->addWidget(title_label, 1);
    globe_label = new QLabel(QStringLiteral("🌐"), central);
    globe_label->setToolTip(tr_text(QStringLiteral("language_tooltip")));
    globe_label->setAccessibleName(tr_text(QStringLiteral("language_tooltip")));
    header->addWidget(globe_label);
    language_combo = new QComboBox(central);
    language_combo->setFixedWidth(76);
    for (const QString& code : LANGUAGE_CODES()) {
        language_combo->addItem(code.toUpper(), code);
    }
    language_combo->setCurrentIndex(static_cast<int>(LANGUAGE_CODES().indexOf(language)));
    language_combo->setToolTip(tr_text(QStringLiteral("language_tooltip")));
    language_combo->setAccessibleName(tr_text(QStringLiteral("language_tooltip")));
    header->addWidget(language_combo);
    settings_button = new QToolButton(central);
    settings_button->setAutoRaise(true);
    settings_button->setFixedSize(32, 32);
    settings_button->setText(QStringLiteral("⚙"));
    settings_button->setStyleSheet(QStringLiteral("QToolButton { font-size: 18px; padding: 3px; }"));
    settings_button->setCursor(Qt::PointingHandCursor);
    settings_button->setToolTip(tr_text(QStringLiteral("settings_tooltip")));
    settings_button->setAccessibleName(tr_text(QStringLiteral("settings_tooltip")));
    connect(settings_button, &QToolButton::clicked, this, &MainWindow::report_not_available);
    header->addWidget(settings_button);
    layout->addLayout(header);

    installation_banner = new QWidget(central);
    installation_banner->setObjectName(QStringLiteral("installationBanner"));
    installation_banner->setAttribute(Qt::WA_StyledBackground, true);
    auto* banner_layout = new QHBoxLayout(installation_banner);
    banner_layout->setContentsMargins(12, 8, 12, 8);
    installation_banner_label = new QLabel(installation_banner);
    installation_banner_label->setWordWrap(true);
    banner_layout->addWidget(installation_banner_label, 1);
    installation_continue_button = new QPushButton(tr_text(QStringLiteral("installation_continue")), installation_banner);
    connect(installation_continue_button, &QPushButton::clicked, this, &MainWindow::report_not_available);
    banner_layout->addWidget(installation_continue_button);
    layout->addWidget(installation_banner);

    status_label = new QLabel(central);
    status_label->setObjectName(QStringLiteral("status_label"));
    status_label->setWordWrap(true);
    status_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_label);

    auto info_row = [&](QLabel*& label, QToolButton*& copy, const QString& text, const char* colour,
                        std::function<QString()> value) {
        auto* row = new QHBoxLayout();
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        label = new QLabel(text, central);
        label->setWordWrap(false);
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        label->setStyleSheet(small_label_style(QString::fromLatin1(colour), dark));
        copy = make_copy_button(std::move(value));
        row->addWidget(label);
        row->addWidget(copy);
        row->addStretch(1);
        layout->addLayout(row);
    };
    info_row(ipv4_label, ipv4_copy_button, tr_text(QStringLiteral("local_ipv4_checking")), "info", [this] { return local_ipv4; });
    info_row(host_ip_label, host_ip_copy_button, tr_text(QStringLiteral("host_ip_checking")), "info", [this] { return host_ip; });
    info_row(fingerprint_label, fingerprint_copy_button, tr_text(QStringLiteral("gateway_certificate_unconfigured")), "muted",
             [this] { return gateway_fingerprint; });

    storage_label = new QLabel(tr_text(QStringLiteral("storage_checking")), central);
    storage_label->setWordWrap(true);
    storage_label->setStyleSheet(small_label_style(QStringLiteral("info"), dark));
    layout->addWidget(storage_label);

    cancel_button = new QPushButton(tr_text(QStringLiteral("cancel_action")), central);
    cancel_button->setObjectName(QStringLiteral("cancel_button"));
    connect(cancel_button, &QPushButton::clicked, this, &MainWindow::cancel_current_action);
    layout->addWidget(cancel_button);

    auto* grid = new QGridLayout();
    const char* const main_keys[] = {"stack_start", "stack_stop", "stack_restart", "status_refresh", "logs_load", "open_web"};
    for (int i = 0; i < 6; ++i) {
        const QString key = QString::fromLatin1(main_keys[i]);
        auto* button = new QPushButton(tr_text(key), central);
        button->setObjectName(key);
        main_buttons.insert(key, button);
        operation_buttons << button;
        grid->addWidget(button, i / 3, i % 3);
        if (key == QLatin1String("status_refresh")) {
            connect(button, &QPushButton::clicked, this, [this] { refresh_status(false, true); });
        } else {
            connect(button, &QPushButton::clicked, this, &MainWindow::report_not_available);
        }
    }
    layout->addLayout(grid);

    auto* service_row = new QHBoxLayout();
    service_row->addWidget(new QLabel(tr_text(QStringLiteral("service")), central));
    service_combo = new QComboBox(central);
    service_combo->setObjectName(QStringLiteral("service_combo"));
    service_row->addWidget(service_combo, 1);
    for (const char* key : {"service_start", "service_stop", "service_restart"}) {
        const QString name = QString::fromLatin1(key);
        auto* button = new QPushButton(tr_text(name), central);
        button->setObjectName(name);
        service_action_buttons.insert(name, button);
        operation_buttons << button;
        connect(button, &QPushButton::clicked, this, &MainWindow::report_not_available);
        service_row->addWidget(button);
    }
    layout->addLayout(service_row);

    auto* maintenance_row = new QHBoxLayout();
    maintenance_row->addStretch(1);
    maintenance_button = new QPushButton(tr_text(QStringLiteral("maintenance")), central);
    maintenance_button->setObjectName(QStringLiteral("maintenance"));
    maintenance_menu = new QMenu(maintenance_button);
    QStringList keys;
    for (const char* key : MAINTENANCE_KEYS) {
        keys << QString::fromLatin1(key);
    }
    if (!is_linux()) {
        keys << QStringLiteral("compact_wsl_disk");
    }
    for (const QString& key : keys) {
        QAction* action = key == QLatin1String("check_installation")
                              ? maintenance_menu->addAction(tr_text(key), this, &MainWindow::check_installation)
                              : maintenance_menu->addAction(tr_text(key), this, &MainWindow::report_not_available);
        action->setObjectName(key);
        maintenance_actions << qMakePair(action, key);
    }
    maintenance_button->setMenu(maintenance_menu);
    maintenance_row->addWidget(maintenance_button);
    quit_button = new QPushButton(tr_text(QStringLiteral("quit_app_button")), central);
    quit_button->setObjectName(QStringLiteral("quit_button"));
    connect(quit_button, &QPushButton::clicked, this, &MainWindow::quit_app);
    maintenance_row->addWidget(quit_button);
    layout->addLayout(maintenance_row);

    splitter = new QSplitter(Qt::Vertical, central);
    auto* status_pane = new QWidget(splitter);
    auto* status_layout = new QVBoxLayout(status_pane);
    status_layout->setContentsMargins(0, 0, 0, 0);
    compose_status_label = new QLabel(tr_text(QStringLiteral("compose_status")), status_pane);
    status_layout->addWidget(compose_status_label);
    status_table = new QTableWidget(0, 5, status_pane);
    status_table->setObjectName(QStringLiteral("status_table"));
    status_table->setHorizontalHeaderLabels({tr_text(QStringLiteral("table_name")), tr_text(QStringLiteral("table_service")),
                                             tr_text(QStringLiteral("table_version")), tr_text(QStringLiteral("table_state")),
                                             tr_text(QStringLiteral("table_details"))});
    status_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    status_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    status_table->setAlternatingRowColors(true);
    status_table->verticalHeader()->setVisible(false);
    // The first four columns fit their contents (fit_status_columns); the status column stretches.
    status_table->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
    status_table->setMinimumHeight(230);
    status_layout->addWidget(status_table);

    auto* log_pane = new QWidget(splitter);
    auto* log_layout = new QVBoxLayout(log_pane);
    log_layout->setContentsMargins(0, 0, 0, 0);
    auto* log_header = new QHBoxLayout();
    logs_label = new QLabel(tr_text(QStringLiteral("logs")), log_pane);
    log_header->addWidget(logs_label);
    log_header->addStretch(1);
    source_label = new QLabel(tr_text(QStringLiteral("source")), log_pane);
    log_header->addWidget(source_label);
    log_source_combo = new QComboBox(log_pane);
    log_source_combo->setObjectName(QStringLiteral("log_source_combo"));
    log_header->addWidget(log_source_combo);
    log_layout->addLayout(log_header);
    log_view = new QPlainTextEdit(log_pane);
    log_view->setObjectName(QStringLiteral("log_view"));
    log_view->setReadOnly(true);
    log_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    log_view->setMaximumBlockCount(20000);
    log_view->setMinimumHeight(170);
    log_layout->addWidget(log_view);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({300, 260});
    layout->addWidget(splitter, 1);

    footer_label = new QLabel(tr_text(QStringLiteral("footer"), {{QStringLiteral("version"), config.app_version}}), central);
    footer_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    footer_label->setStyleSheet(QStringLiteral("color: #9ca3af; font-size: 11px;"));
    layout->addWidget(footer_label);
    setCentralWidget(central);
}

void MainWindow::render_installation_banner() {
    static const QMap<QString, QString> texts = {
        {QStringLiteral("ready"), QStringLiteral("installation_status_ready")},
        {QStringLiteral("pending"), QStringLiteral("installation_status_pending")},
        {QStringLiteral("restart_required"), QStringLiteral("installation_status_restart_required")},
        {QStringLiteral("resuming"), QStringLiteral("installation_status_resuming_after_restart")},
        {QStringLiteral("blocked"), QStringLiteral("installation_status_blocked")},
        {QStringLiteral("failed"), QStringLiteral("installation_status_failed")},
    };
    const bool dark = is_dark_palette(palette());
    const BannerColours colours = banner_colours(installation_state, dark);
    installation_banner_label->setText(
        tr_text(texts.value(installation_state, QStringLiteral("installation_status_checking"))));
    installation_banner->setStyleSheet(
        QStringLiteral("#installationBanner { background-color: %1; border: 1px solid %2; border-radius: 6px; }"
                       " #installationBanner QLabel { color: %3; font-weight: 700; }")
            .arg(QString::fromLatin1(colours.background), QString::fromLatin1(colours.border),
                 QString::fromLatin1(colours.text)));
    // Shown exactly where a manual continue is possible; hidden while checking, ready or resuming.
    installation_continue_button->setVisible(installation_state_allows_manual_continue(installation_state));
    installation_continue_button->setText(tr_text(installation_state == QLatin1String("restart_required")
                                                      ? QStringLiteral("windows_restart_action")
                                                      : QStringLiteral("installation_continue")));
}

void MainWindow::report_not_available() {
    set_status_text(QStringLiteral("action_not_available"));
}

} // namespace tarnis
