// The window's widgets: header, installation banner, host information rows, buttons, maintenance
// menu, status table and log pane, footer.
#include "app/dialogs.h"
#include "app/download_progress_panel.h"
#include "app/log_search_bar.h"
#include "app/log_view.h"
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
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnis {

namespace {

// Maintenance menu entries in display order. Each key serves as translation key, object name and
// handler map key. compact_wsl_disk and collect_diagnostics are appended in
// _build_maintenance_row.
const char* const MAINTENANCE_KEYS[] = {
    "check_installation", "repair_installation", "ghcr_login",        "create_backup",        "restore_backup",
    "show_changelog",     "check_online_update", "update",            "offline_update",       "start_offline",
    "load_offline_images", "prune_tarnis_docker", "prune_docker",
};

// Colours as stylesheet strings, substituted into the banner stylesheet by
// _render_installation_banner.
struct BannerColours {
    const char* background;
    const char* border;
    const char* text;
};

// Each array is indexed by the bool, so index 0 holds the light colours and 1 the dark ones.
// "ready" is green and the four listed states are red. Every other state, such as checking or
// resuming, is blue. For example, "failed" in a dark palette returns red[1].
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

// A globe drawn with lines (outline, equator, two parallels, a meridian and the limb of another),
// so that no emoji font is needed for the language choice.
QPixmap language_icon(const QColor& colour, qreal ratio) {
    // The icon is 20 logical pixels. The pixmap is allocated at SIZE times the ratio and tagged
    // with that ratio, so at ratio 2 it holds 40x40 device pixels yet lays out as 20x20.
    constexpr int SIZE = 20;
    QPixmap pixmap(QSize(SIZE, SIZE) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(colour, 1.5));
    painter.setBrush(Qt::NoBrush);
    // Inset by 2 on each side so the 1.5-wide pen is not clipped at the pixmap edge.
    const QRectF globe(2, 2, SIZE - 4, SIZE - 4);
    painter.drawEllipse(globe);
    // An ellipse 7 wide centred on the globe draws the limb of a second meridian.
    painter.drawEllipse(QRectF(globe.center().x() - 3.5, globe.top(), 7, globe.height()));
    painter.drawLine(QPointF(globe.center().x(), globe.top()), QPointF(globe.center().x(), globe.bottom()));
    painter.drawLine(QPointF(globe.left(), globe.center().y()), QPointF(globe.right(), globe.center().y()));
    // Each parallel sits 4.5 from the top or bottom and is shortened by 2.2 at each end so it
    // stays near the outline.
    painter.drawLine(QPointF(globe.left() + 2.2, globe.top() + 4.5), QPointF(globe.right() - 2.2, globe.top() + 4.5));
    painter.drawLine(QPointF(globe.left() + 2.2, globe.bottom() - 4.5),
                     QPointF(globe.right() - 2.2, globe.bottom() - 4.5));
    painter.end();
    return pixmap;
}

} // namespace

// Static member that forwards unchanged to the free function of the same name.
QSize MainWindow::bounded_size(int width, int height, int min_width, int min_height, int margin_width,
                               int margin_height) {
    return tarnis::bounded_size(width, height, min_width, min_height, margin_width, margin_height);
}

// Looks up a named colour for the dark or light variant according to the window's current palette.
QString MainWindow::_theme_color(const QString& key) const {
    return tarnis::theme_color(key, is_dark_palette(palette()));
}

// Empty values are not copied, so the clipboard keeps its previous content while a value is still
// unknown.
void MainWindow::_copy_to_clipboard(const QString& value) {
    if (!value.isEmpty()) {
        QGuiApplication::clipboard()->setText(value);
    }
}

// Two overlapping rounded rectangles, offset by 4 in each direction, on a fixed 22x22 pixmap that
// is not scaled by the device ratio.
QIcon MainWindow::_copy_icon(const QColor& colour) {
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

// Takes a getter rather than a string, so each click copies the value current at that moment.
QToolButton* MainWindow::_make_copy_button(const std::function<QString()>& value) {
    auto* button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setFixedSize(28, 28);
    button->setIconSize(QSize(18, 18));
    button->setStyleSheet(QStringLiteral("QToolButton { padding: 4px; }"));
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(_copy_icon(QColor(_theme_color(QStringLiteral("info")))));
    button->setToolTip(tr_text(QStringLiteral("copy_tooltip")));
    button->setAccessibleName(tr_text(QStringLiteral("copy_tooltip")));
    // The getter is copied into the lambda, so the caller's function object need not outlive the
    // button.
    connect(button, &QToolButton::clicked, this, [this, value] { _copy_to_clipboard(value()); });
    return button;
}

// Sections are added top to bottom in build order. The status and log splitter gets stretch 1, so
// it takes all spare height and the other rows keep their natural size.
void MainWindow::_build_widgets() {
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->addLayout(_build_header(central));
    layout->addWidget(_build_installation_banner(central));
    _build_host_information(central, layout);
    _build_stack_controls(central, layout);
    layout->addLayout(_build_maintenance_row(central));
    layout->addWidget(_build_status_and_log_panes(central), 1);
    _footer_label = new QLabel(tr_text(QStringLiteral("footer"), {{QStringLiteral("version"), _config.app_version}}), central);
    _footer_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _footer_label->setStyleSheet(QStringLiteral("color: #9ca3af; font-size: 11px;"));
    layout->addWidget(_footer_label);
    setCentralWidget(central);
}

// Title, language choice and settings button.
QHBoxLayout* MainWindow::_build_header(QWidget* central) {
    auto* header = new QHBoxLayout();
    _title_label = new QLabel(_config.app_name, central);
    _title_label->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    header->addWidget(_title_label, 1);
    _globe_label = new QLabel(central);
    _globe_label->setObjectName(QStringLiteral("language_icon"));
    _globe_label->setPixmap(language_icon(palette().color(QPalette::WindowText), devicePixelRatioF()));
    _globe_label->setToolTip(tr_text(QStringLiteral("language_tooltip")));
    _globe_label->setAccessibleName(tr_text(QStringLiteral("language_tooltip")));
    header->addWidget(_globe_label);
    _language_combo = new QComboBox(central);
    _language_combo->setFixedWidth(76);
    // Each item's data holds the language code, which _on_language_changed reads back.
    for (const LanguageOption& option : LANGUAGE_OPTIONS()) {
        _language_combo->addItem(option.label, option.code);
    }
    // The index is set before the connect, so the initial selection does not fire
    // _on_language_changed.
    _language_combo->setCurrentIndex(static_cast<int>(LANGUAGE_CODES().indexOf(_language)));
    connect(_language_combo, &QComboBox::currentIndexChanged, this, &MainWindow::_on_language_changed);
    _language_combo->setToolTip(tr_text(QStringLiteral("language_tooltip")));
    _language_combo->setAccessibleName(tr_text(QStringLiteral("language_tooltip")));
    header->addWidget(_language_combo);
    _settings_button = new QToolButton(central);
    _settings_button->setAutoRaise(true);
    _settings_button->setFixedSize(32, 32);
    _settings_button->setText(QStringLiteral("⚙"));
    _settings_button->setStyleSheet(QStringLiteral("QToolButton { font-size: 18px; padding: 3px; }"));
    _settings_button->setCursor(Qt::PointingHandCursor);
    _settings_button->setToolTip(tr_text(QStringLiteral("settings_tooltip")));
    _settings_button->setAccessibleName(tr_text(QStringLiteral("settings_tooltip")));
    connect(_settings_button, &QToolButton::clicked, this, &MainWindow::_open_settings_dialog);
    header->addWidget(_settings_button);
    return header;
}

// The installation state in colour, with the continue button where a manual continue is possible.
QWidget* MainWindow::_build_installation_banner(QWidget* central) {
    // The object name is the selector used by the banner stylesheet. WA_StyledBackground is needed
    // for a plain QWidget to paint that stylesheet's background and border.
    _installation_banner = new QWidget(central);
    _installation_banner->setObjectName(QStringLiteral("installationBanner"));
    _installation_banner->setAttribute(Qt::WA_StyledBackground, true);
    auto* banner_layout = new QHBoxLayout(_installation_banner);
    banner_layout->setContentsMargins(12, 8, 12, 8);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    _installation_banner_label = new QLabel(_installation_banner);
    _installation_banner_label->setWordWrap(true);
    texts->addWidget(_installation_banner_label);
    // What the installation check found missing, under the state it explains.
    _installation_gaps_label = new QLabel(_installation_banner);
    _installation_gaps_label->setObjectName(QStringLiteral("installationGaps"));
    _installation_gaps_label->setWordWrap(true);
    // Plain text, so the gaps text is never read as rich text; it can still be selected and
    // copied.
    _installation_gaps_label->setTextFormat(Qt::PlainText);
    _installation_gaps_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _installation_gaps_label->hide();
    texts->addWidget(_installation_gaps_label);
    banner_layout->addLayout(texts, 1);
    // The label given here is replaced on every _render_installation_banner according to the
    // state.
    _installation_continue_button = new QPushButton(tr_text(QStringLiteral("installation_continue")), _installation_banner);
    connect(_installation_continue_button, &QPushButton::clicked, this,
            &MainWindow::_handle_installation_action);
    banner_layout->addWidget(_installation_continue_button);
    return _installation_banner;
}

// The status line, the host addresses and certificate fingerprint with their copy buttons, storage.
void MainWindow::_build_host_information(QWidget* central, QVBoxLayout* layout) {
    const bool dark = is_dark_palette(palette());
    _status_label = new QLabel(central);
    _status_label->setObjectName(QStringLiteral("status_label"));
    _status_label->setWordWrap(true);
    _status_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_status_label);

    // Builds one row: a label whose key is stored through _set_label_text so relabelling works,
    // and a copy button reading the live value. The row is appended to the outer layout.
    auto info_row = [&](QLabel*& label, QToolButton*& copy, const QString& key, const char* colour,
                        std::function<QString()> value) {
        auto* row = new QHBoxLayout();
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        label = new QLabel(central);
        _set_label_text(label, key);
        label->setWordWrap(false);
        // A fixed width keeps the copy button right after the text; the trailing stretch takes the
        // remaining width.
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        label->setStyleSheet(small_label_style(QString::fromLatin1(colour), dark));
        copy = _make_copy_button(std::move(value));
        row->addWidget(label);
        row->addWidget(copy);
        row->addStretch(1);
        layout->addLayout(row);
    };
    info_row(_ipv4_label, _ipv4_copy_button, QStringLiteral("local_ipv4_checking"), "info",
             [this] { return _local_ipv4; });
    info_row(_host_ip_label, _host_ip_copy_button, QStringLiteral("host_ip_checking"), "info",
             [this] { return _host_ip; });
    info_row(_fingerprint_label, _fingerprint_copy_button, QStringLiteral("gateway_certificate_unconfigured"),
             "muted", [this] { return _gateway_fingerprint; });

    _storage_label = new QLabel(central);
    _set_label_text(_storage_label, QStringLiteral("storage_checking"));
    _storage_label->setWordWrap(true);
    _storage_label->setStyleSheet(small_label_style(QStringLiteral("info"), dark));
    layout->addWidget(_storage_label);
}

// The cancel button, the stack buttons and the service row.
void MainWindow::_build_stack_controls(QWidget* central, QVBoxLayout* layout) {
    _cancel_button = new QPushButton(tr_text(QStringLiteral("cancel_action")), central);
    _cancel_button->setObjectName(QStringLiteral("cancel_button"));
    connect(_cancel_button, &QPushButton::clicked, this, &MainWindow::_cancel_current_action);
    layout->addWidget(_cancel_button);

    auto* grid = new QGridLayout();
    // Six keys laid out as two rows of three through i / 3 and i % 3. For example, i = 4
    // ("logs_load") lands in row 1, column 1.
    const char* const main_keys[] = {"stack_start", "stack_stop", "stack_restart", "status_refresh", "logs_load", "open_web"};
    for (int i = 0; i < 6; ++i) {
        const QString key = QString::fromLatin1(main_keys[i]);
        auto* button = new QPushButton(tr_text(key), central);
        button->setObjectName(key);
        _main_buttons.insert(key, button);
        _operation_buttons << button;
        grid->addWidget(button, i / 3, i % 3);
        // Refresh and log loading have their own handlers. Every other key gets the slot that
        // _stack_flow returns for it.
        if (key == QLatin1String("status_refresh")) {
            connect(button, &QPushButton::clicked, this, [this] { _refresh_status(false, true); });
        } else if (key == QLatin1String("logs_load")) {
            connect(button, &QPushButton::clicked, this, [this] { _refresh_logs(true); });
        } else {
            connect(button, &QPushButton::clicked, this, _stack_flow(key));
        }
    }
    layout->addLayout(grid);

    auto* service_row = new QHBoxLayout();
    _service_label = new QLabel(tr_text(QStringLiteral("service")), central);
    service_row->addWidget(_service_label);
    _service_combo = new QComboBox(central);
    _service_combo->setObjectName(QStringLiteral("service_combo"));
    service_row->addWidget(_service_combo, 1);
    // Service buttons also go through _stack_flow and join _operation_buttons, like the main
    // buttons.
    for (const char* key : {"service_start", "service_stop", "service_restart"}) {
        const QString name = QString::fromLatin1(key);
        auto* button = new QPushButton(tr_text(name), central);
        button->setObjectName(name);
        _service_action_buttons.insert(name, button);
        _operation_buttons << button;
        connect(button, &QPushButton::clicked, this, _stack_flow(name));
        service_row->addWidget(button);
    }
    layout->addLayout(service_row);
}

// The maintenance menu and the quit button, at the right.
QHBoxLayout* MainWindow::_build_maintenance_row(QWidget* central) {
    auto* maintenance_row = new QHBoxLayout();
    maintenance_row->addStretch(1);
    _maintenance_button = new QPushButton(tr_text(QStringLiteral("maintenance")), central);
    _maintenance_button->setObjectName(QStringLiteral("maintenance"));
    _maintenance_menu = new QMenu(_maintenance_button);
    QStringList keys;
    for (const char* key : MAINTENANCE_KEYS) {
        keys << QString::fromLatin1(key);
    }
    // The disk compaction entry is added only on systems that are not Linux.
    if (!is_linux()) {
        keys << QStringLiteral("compact_wsl_disk");
    }
    // Beyond the design's list: the ZIP that support asks for.
    keys << QStringLiteral("collect_diagnostics");
    // Each of the fifteen possible keys has a handler here. "update" and "check_online_update"
    // share the same manual update check.
    const QMap<QString, void (MainWindow::*)()> handlers = {
        {QStringLiteral("check_installation"), &MainWindow::_check_installation},
        {QStringLiteral("create_backup"), &MainWindow::_create_backup},
        {QStringLiteral("restore_backup"), &MainWindow::_restore_backup},
        {QStringLiteral("prune_tarnis_docker"), &MainWindow::_prune_tarnis_docker_system},
        {QStringLiteral("prune_docker"), &MainWindow::_prune_docker_system},
        {QStringLiteral("compact_wsl_disk"), &MainWindow::_compact_wsl_disk},
        {QStringLiteral("repair_installation"), &MainWindow::_repair_installation},
        {QStringLiteral("ghcr_login"), &MainWindow::_ghcr_login},
        {QStringLiteral("offline_update"), &MainWindow::_run_offline_update},
        {QStringLiteral("start_offline"), &MainWindow::_start_offline},
        {QStringLiteral("load_offline_images"), &MainWindow::_load_offline_images},
        {QStringLiteral("collect_diagnostics"), &MainWindow::_collect_diagnostics},
        {QStringLiteral("check_online_update"), &MainWindow::_check_online_update_manually},
        {QStringLiteral("update"), &MainWindow::_check_online_update_manually},
        {QStringLiteral("show_changelog"), &MainWindow::_show_release_changelog},
    };
    for (const QString& key : keys) {
        // Text, handler and object name all come from the key. The pair is kept so _apply_language
        // can relabel the action.
        QAction* action = _maintenance_menu->addAction(tr_text(key), this, handlers.value(key));
        action->setObjectName(key);
        _maintenance_actions << qMakePair(action, key);
    }
    _maintenance_button->setMenu(_maintenance_menu);
    maintenance_row->addWidget(_maintenance_button);
    _quit_button = new QPushButton(tr_text(QStringLiteral("quit_app_button")), central);
    _quit_button->setObjectName(QStringLiteral("quit_button"));
    connect(_quit_button, &QPushButton::clicked, this, &MainWindow::quit_app);
    maintenance_row->addWidget(_quit_button);
    return maintenance_row;
}

// The status table above the log view, the two sharing the height through a splitter.
QSplitter* MainWindow::_build_status_and_log_panes(QWidget* central) {
    _splitter = new QSplitter(Qt::Vertical, central);
    auto* status_pane = new QWidget(_splitter);
    auto* status_layout = new QVBoxLayout(status_pane);
    status_layout->setContentsMargins(0, 0, 0, 0);
    _compose_status_label = new QLabel(tr_text(QStringLiteral("compose_status")), status_pane);
    status_layout->addWidget(_compose_status_label);
    // Five columns matching the five header labels; column 4 is the details column.
    _status_table = new QTableWidget(0, 5, status_pane);
    _status_table->setObjectName(QStringLiteral("status_table"));
    _status_table->setHorizontalHeaderLabels({tr_text(QStringLiteral("table_name")), tr_text(QStringLiteral("table_service")),
                                             tr_text(QStringLiteral("table_version")), tr_text(QStringLiteral("table_state")),
                                             tr_text(QStringLiteral("table_details"))});
    _status_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _status_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _status_table->setAlternatingRowColors(true);
    _status_table->verticalHeader()->setVisible(false);
    // The first four columns fit their contents (fit_status_columns); the status column stretches.
    _status_table->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
    _status_table->setMinimumHeight(230);
    status_layout->addWidget(_status_table);

    auto* log_pane = new QWidget(_splitter);
    auto* log_layout = new QVBoxLayout(log_pane);
    log_layout->setContentsMargins(0, 0, 0, 0);
    auto* log_header = new QHBoxLayout();
    _logs_label = new QLabel(tr_text(QStringLiteral("logs")), log_pane);
    log_header->addWidget(_logs_label);
    log_header->addStretch(1);
    _source_label = new QLabel(tr_text(QStringLiteral("source")), log_pane);
    log_header->addWidget(_source_label);
    _log_source_combo = new QComboBox(log_pane);
    _log_source_combo->setObjectName(QStringLiteral("log_source_combo"));
    log_header->addWidget(_log_source_combo);
    connect(_log_source_combo, &QComboBox::currentIndexChanged, this, &MainWindow::_on_log_source_changed);
    log_layout->addLayout(log_header);
    _log_view = new LogView(log_pane);
    _log_view->setObjectName(QStringLiteral("log_view"));
    _log_view->setMinimumHeight(170);
    // The search bar works on the log view and takes the language for its own texts; its save
    // request goes to _save_logs.
    _log_search_bar = new LogSearchBar(_log_view, _language, log_pane);
    connect(_log_search_bar, &LogSearchBar::save_requested, this, &MainWindow::_save_logs);
    log_layout->addWidget(_log_search_bar);
    // The panel gets a translation callback instead of a language, so its texts come from tr_text
    // at the moment they are drawn.
    _download_progress = new DownloadProgressPanel(
        [this](const QString& key, const TrArgs& args) { return tr_text(key, args); }, log_pane);
    log_layout->addWidget(_download_progress);
    log_layout->addWidget(_log_view);
    // Equal stretch, so extra height is shared between the panes; the initial split is 300 to 260.
    _splitter->setStretchFactor(0, 1);
    _splitter->setStretchFactor(1, 1);
    _splitter->setSizes({300, 260});
    return _splitter;
}

// Called after every state change and language change. It picks the text key, colours, gaps line,
// button visibility and button label from _installation_state alone. Any state missing from the
// map, such as "checking", shows the checking text.
void MainWindow::_render_installation_banner() {
    static const QMap<QString, QString> texts = {
        {QStringLiteral("ready"), QStringLiteral("installation_status_ready")},
        {QStringLiteral("pending"), QStringLiteral("installation_status_pending")},
        {QStringLiteral("restart_required"), QStringLiteral("installation_status_restart_required")},
        {QStringLiteral("resuming"), QStringLiteral("installation_status_resuming_after_restart")},
        {QStringLiteral("blocked"), QStringLiteral("installation_status_blocked")},
        {QStringLiteral("failed"), QStringLiteral("installation_status_failed")},
    };
    const bool dark = is_dark_palette(palette());
    const BannerColours colours = banner_colours(_installation_state, dark);
    _installation_banner_label->setText(
        tr_text(texts.value(_installation_state, QStringLiteral("installation_status_checking"))));
    // The stylesheet is rebuilt on each call, so the colours follow the current state and palette.
    // The gaps label is set back to normal weight.
    _installation_banner->setStyleSheet(
        QStringLiteral("#installationBanner { background-color: %1; border: 1px solid %2; border-radius: 6px; }"
                       " #installationBanner QLabel { color: %3; font-weight: 700; }"
                       " #installationBanner QLabel#installationGaps { font-weight: 400; }")
            .arg(QString::fromLatin1(colours.background), QString::fromLatin1(colours.border),
                 QString::fromLatin1(colours.text)));
    // Gaps are listed only while the state is "pending". In every other state the label is emptied
    // and hidden.
    const QString gaps = _installation_state == QLatin1String("pending")
                             ? installation_gaps_text(_language, _installation_gaps)
                             : QString();
    _installation_gaps_label->setText(gaps);
    _installation_gaps_label->setVisible(!gaps.isEmpty());
    // Shown exactly where a manual continue is possible; hidden while checking, ready or resuming.
    _installation_continue_button->setVisible(installation_state_allows_manual_continue(_installation_state));
    // restart_required is tested first, so it keeps the restart label even while an offline
    // installation is pending.
    QString button_key = QStringLiteral("installation_continue");
    if (_installation_state == QLatin1String("restart_required")) {
        button_key = QStringLiteral("windows_restart_action");
    } else if (_pending_offline_installation()) {
        button_key = QStringLiteral("offline_installation_continue");
    }
    _installation_continue_button->setText(tr_text(button_key));
}

} // namespace tarnis
