/*
 * Builds a scrolling settings form from an AppConfig and hands the edited values back as
 * SettingsValues. The constructor runs the section builders in order; each creates its widgets
 * under _content through small helpers and keeps them in members that values() later reads back.
 * The WSL distribution field is optional, and without it values() returns the value carried over
 * from the config. Save only emits save_requested, and the caller closes the dialog. The version
 * combos start with the configured tag and are refilled by apply_stack_version_catalog, which
 * keeps the current selection. The three remote access boxes are chained by
 * sync_remote_access_controls_state.
 */
#include "app/settings_dialog.h"

#include "app/backup_dialogs.h"
#include "app/dialogs.h"
#include "app/i18n.h"
#include "app/status_model.h"
#include "config/constants.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnis {

namespace {

// The label keys of the version lists, by component.
const QMap<QString, QString>& stack_version_label_keys() {
    // A component missing from this map gets an empty key from value(), so every entry of
    // STACK_IMAGE_COMPONENTS needs a line here to get a label.
    static const QMap<QString, QString> keys = {
        {QStringLiteral("api"), QStringLiteral("settings_stack_version_api")},
        {QStringLiteral("ingestion"), QStringLiteral("settings_stack_version_ingestion")},
        {QStringLiteral("web"), QStringLiteral("settings_stack_version_web")},
        {QStringLiteral("remote-agent"), QStringLiteral("settings_stack_version_remote_agent")},
        {QStringLiteral("remote-gateway"), QStringLiteral("settings_stack_version_remote_gateway")},
    };
    return keys;
}

void fill_combo(QComboBox* combo, const QStringList& items) {
    // The tag is stored both as text and as item data; combo_value and findData work on the data.
    for (const QString& item : items) {
        combo->addItem(item, item);
    }
}

QString combo_value(const QComboBox* combo) {
    const QString value = combo->currentData().toString();
    // Falls back to LATEST_IMAGE_TAG when nothing is selected or the data is empty, so the tags
    // that values() returns are never empty.
    return combo->currentIndex() < 0 || value.isEmpty() ? LATEST_IMAGE_TAG : value;
}

} // namespace

void sync_remote_access_controls_state(QCheckBox* gateway, QCheckBox* mobile, QCheckBox* browser) {
    // Mobile access requires the gateway, and browser access requires both. Unchecking a box
    // upstream forces the boxes below it off, so a disabled box is never left checked.
    const bool gateway_on = gateway->isChecked();
    mobile->setEnabled(gateway_on);
    if (!gateway_on) {
        // Unchecking mobile here emits toggled, which re-enters this function through the
        // connection in _build_remote. The nested pass finds the state consistent, so it changes
        // nothing more than the outer pass would.
        mobile->setChecked(false);
    }
    const bool browser_possible = gateway_on && mobile->isChecked();
    browser->setEnabled(browser_possible);
    if (!browser_possible) {
        browser->setChecked(false);
    }
}

SettingsDialog::SettingsDialog(const AppConfig& config, const QString& language, bool show_wsl_distribution,
                               QWidget* parent)
    : QDialog(parent), _language(language), _configured_backup_root(config.backup_root) {
    setObjectName(QStringLiteral("settings_dialog"));
    setWindowTitle(_text(QStringLiteral("settings_title")));
    setWindowIcon(app_icon());
    // Computed before the builders run, because _hint styles its labels with it.
    _dark = is_dark_palette(palette());
    const SettingsValues v = settings_values_from_config(config);
    // values() returns this value when the distribution field is not shown, so a hidden setting
    // survives a save unchanged.
    _carried_wsl_distribution = v.wsl_distribution;

    auto* outer = new QVBoxLayout(this);
    // The sections are taller than the dialog; they scroll, the buttons stay in view.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Every helper parents its widgets to _content, which becomes the scroll area's widget below.
    _content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(_content);
    // The call order sets the order of the sections on screen and the order in which
    // _add_section_title adds its spacing.
    _build_general(layout, v);
    _build_start(layout, v);
    _build_stack_versions(layout, v);
    _build_remote(layout, v);
    _build_backup(layout, v);
    _build_advanced(layout, v, show_wsl_distribution);
    layout->addStretch(1);
    scroll->setWidget(_content);
    outer->addWidget(scroll, 1);

    _buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    localize_dialog_buttons(*_buttons, _language);
    QPushButton* save = _buttons->button(QDialogButtonBox::Ok);
    save->setObjectName(QStringLiteral("save"));
    save->setText(_text(QStringLiteral("button_save")));
    save->setDefault(true);
    save->setAutoDefault(true);
    _buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancel"));
    // Save only asks; the window closes the dialog once the settings are written.
    connect(_buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::save_requested);
    connect(_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Set on accept, reject or done alike.
    connect(this, &QDialog::finished, this, [this] { _finished = true; });
    outer->addWidget(_buttons);

    _scroll = scroll;
    resize(bounded_size(680, 620, 560, 560));
}

void SettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Some languages need a little more than the usual width for the backup row; the dialog takes
    // it (within the screen) rather than hiding part of the row behind a horizontal scroll bar. The
    // widths are known only once the style has been applied, so this waits for the first show.
    if (_width_fitted) {
        return;
    }
    _width_fitted = true;
    // The vertical scroll bar may not be there yet; its room is counted all the same.
    const int bar = _scroll->verticalScrollBar()->isVisible()
                        ? 0
                        : _scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, _scroll);
    // For example, a content minimum of 700, a viewport of 640 and a bar of 17 give 77, and the
    // dialog grows by 77 pixels.
    const int missing = _content->minimumSizeHint().width() - _scroll->viewport()->width() + bar;
    if (missing > 0) {
        resize(bounded_size(width() + missing, height(), 560, 560));
    }
}

QString SettingsDialog::_text(const QString& key) const {
    return tr_text(_language, key);
}

void SettingsDialog::_add_section_title(QVBoxLayout* layout, const QString& key) {
    // The spacing goes only between sections, never above the first title.
    if (layout->count() > 0) {
        layout->addSpacing(6);
    }
    auto* label = new QLabel(_text(key), _content);
    label->setStyleSheet(QStringLiteral("font-weight: 700;"));
    layout->addWidget(label);
}

QLabel* SettingsDialog::_hint(const QString& key) {
    auto* label = new QLabel(_text(key), _content);
    // The translation key doubles as the object name; the stack version status label overrides it
    // afterwards.
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setStyleSheet(small_label_style(QStringLiteral("muted"), _dark));
    return label;
}

QGridLayout* SettingsDialog::_grid() {
    auto* grid = new QGridLayout();
    grid->setColumnStretch(1, 1);
    return grid;
}

QLineEdit* SettingsDialog::_line_edit(const QString& name, const QString& text) {
    auto* edit = new QLineEdit(text, _content);
    edit->setObjectName(name);
    return edit;
}

QSpinBox* SettingsDialog::_spin_box(const QString& name, int minimum, int maximum, int step, int value,
                                    const QString& suffix_key) {
    auto* box = new QSpinBox(_content);
    box->setObjectName(name);
    // The range is set before the value, so QSpinBox clamps a configured value that is out of
    // range: a tail of 50 lines shows as 100.
    box->setRange(minimum, maximum);
    box->setSingleStep(step);
    if (!suffix_key.isEmpty()) {
        box->setSuffix(_text(suffix_key));
    }
    // The suffix is set from its own translation key and appears after the number.
    box->setValue(value);
    box->setMinimumWidth(140);
    return box;
}

QCheckBox* SettingsDialog::_check_box(const QString& name, const QString& key, bool checked) {
    auto* box = new QCheckBox(_text(key), _content);
    box->setObjectName(name);
    box->setChecked(checked);
    return box;
}

void SettingsDialog::_add_folder_row(QGridLayout* grid, int row, const QString& label_key, QLineEdit* edit,
                                     const QString& button_key) {
    grid->addWidget(new QLabel(_text(label_key), _content), row, 0);
    auto* line = new QHBoxLayout();
    line->addWidget(edit, 1);
    auto* button = new QPushButton(_text(button_key), _content);
    // The button's name is derived from the edit's, so the edit must be named before its row is
    // added.
    button->setObjectName(edit->objectName() + QStringLiteral("_browse"));
    button->setAutoDefault(false);
    line->addWidget(button);
    grid->addLayout(line, row, 1);
    // Comparing against _backup_root works only because _build_backup assigns that member before
    // it adds its own row.
    if (edit == _backup_root) {
        connect(button, &QPushButton::clicked, this, &SettingsDialog::_choose_backup_folder);
    } else {
        connect(button, &QPushButton::clicked, this,
                [this, edit, label_key] { _choose_folder(edit, label_key); });
    }
}

void SettingsDialog::_choose_backup_folder() {
    const QString current = _backup_root->text().trimmed();
    // An empty field falls back to the configured root rather than opening the chooser nowhere.
    const QString chosen =
        choose_backup_folder(this, _language, current.isEmpty() ? _configured_backup_root : current);
    if (!chosen.isEmpty()) {
        _backup_root->setText(chosen);
    }
}

void SettingsDialog::_choose_folder(QLineEdit* edit, const QString& label_key) {
    // The chooser's title is the row label without its trailing colon.
    QString title = _text(label_key).trimmed();
    if (title.endsWith(QLatin1Char(':'))) {
        title.chop(1);
    }
    QFileDialog chooser(this, title.trimmed(), edit->text().trimmed());
    chooser.setObjectName(QStringLiteral("settings_folder_select"));
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setOption(QFileDialog::ShowDirsOnly, true);
    chooser.setAcceptMode(QFileDialog::AcceptOpen);
    // Cancelling or selecting nothing leaves the field as it was.
    if (exec_dialog(chooser) != QDialog::Accepted || chooser.selectedFiles().isEmpty()) {
        return;
    }
    // Qt returns forward slashes; the field shows the platform's separators.
    edit->setText(QDir::toNativeSeparators(chooser.selectedFiles().first()));
}

void SettingsDialog::_build_general(QVBoxLayout* layout, const SettingsValues& v) {
    _add_section_title(layout, QStringLiteral("settings_general_group"));
    QGridLayout* grid = _grid();
    _web_url = _line_edit(QStringLiteral("web_url"), v.web_url);
    // The tail ranges from 100 to 20000 lines in steps of 100; the refresh interval ranges from
    // 1000 to 60000 ms in steps of 500.
    _log_tail_lines = _spin_box(QStringLiteral("log_tail_lines"), 100, 20000, 100, v.log_tail_lines);
    _refresh_interval_ms =
        _spin_box(QStringLiteral("refresh_interval_ms"), 1000, 60000, 500, v.refresh_interval_ms,
                  QStringLiteral("settings_refresh_interval_suffix"));
    grid->addWidget(new QLabel(_text(QStringLiteral("settings_web_url")), _content), 0, 0);
    grid->addWidget(_web_url, 0, 1);
    grid->addWidget(new QLabel(_text(QStringLiteral("settings_log_tail_lines")), _content), 1, 0);
    grid->addWidget(_log_tail_lines, 1, 1, Qt::AlignLeft);
    grid->addWidget(new QLabel(_text(QStringLiteral("settings_refresh_interval_ms")), _content), 2, 0);
    grid->addWidget(_refresh_interval_ms, 2, 1, Qt::AlignLeft);
    layout->addLayout(grid);
}

void SettingsDialog::_build_start(QVBoxLayout* layout, const SettingsValues& v) {
    _add_section_title(layout, QStringLiteral("settings_start_group"));
    _update_check_on_start =
        _check_box(QStringLiteral("update_check_on_start"), QStringLiteral("settings_update_check_on_start"),
                   v.update_check_on_start);
    _auto_start_wsl_docker =
        _check_box(QStringLiteral("auto_start_wsl_docker"), QStringLiteral("settings_auto_start_wsl_docker"),
                   v.auto_start_wsl_docker);
    _auto_start_stack_on_launch =
        _check_box(QStringLiteral("auto_start_stack_on_launch"),
                   QStringLiteral("settings_auto_start_stack_on_launch"), v.auto_start_stack_on_launch);
    layout->addWidget(_update_check_on_start);
    layout->addWidget(_auto_start_wsl_docker);
    layout->addWidget(_auto_start_stack_on_launch);
}

void SettingsDialog::_build_stack_versions(QVBoxLayout* layout, const SettingsValues& v) {
    _add_section_title(layout, QStringLiteral("settings_stack_versions_group"));
    layout->addWidget(_hint(QStringLiteral("settings_stack_versions_hint")));
    QGridLayout* grid = _grid();
    int row = 0;
    for (const QString& component : STACK_IMAGE_COMPONENTS) {
        auto* combo = new QComboBox(_content);
        combo->setObjectName(QStringLiteral("stack_image_tag_") + component);
        // A component absent from the config counts as LATEST_IMAGE_TAG.
        const QString configured = v.stack_image_tags.value(component, LATEST_IMAGE_TAG);
        QStringList items{LATEST_IMAGE_TAG};
        // Only a differing tag is added, so for a configured tag T the items are [latest, T] and
        // the index is 1; with latest alone, the index is 0.
        if (configured != LATEST_IMAGE_TAG) {
            items << configured;
        }
        fill_combo(combo, items);
        combo->setCurrentIndex(static_cast<int>(items.indexOf(configured)));
        // Keyed by component; values() and apply_stack_version_catalog both iterate this map.
        _stack_versions.insert(component, combo);
        grid->addWidget(new QLabel(_text(stack_version_label_keys().value(component)), _content), row, 0);
        grid->addWidget(combo, row, 1);
        ++row;
    }
    layout->addLayout(grid);
    // The status starts in its loading text until apply_stack_version_catalog is called.
    _stack_versions_status = _hint(QStringLiteral("settings_stack_versions_loading"));
    _stack_versions_status->setObjectName(QStringLiteral("stack_versions_status"));
    layout->addWidget(_stack_versions_status);
}

void SettingsDialog::_build_remote(QVBoxLayout* layout, const SettingsValues& v) {
    _add_section_title(layout, QStringLiteral("settings_remote_gateway_group"));
    _remote_gateway_enabled =
        _check_box(QStringLiteral("remote_gateway_enabled"),
                   QStringLiteral("settings_remote_gateway_enabled"), v.remote_gateway_enabled);
    _remote_mobile_access_enabled =
        _check_box(QStringLiteral("remote_mobile_access_enabled"),
                   QStringLiteral("settings_remote_mobile_access_enabled"), v.remote_mobile_access_enabled);
    _remote_browser_access_enabled =
        _check_box(QStringLiteral("remote_browser_access_enabled"),
                   QStringLiteral("settings_remote_browser_access_enabled"), v.remote_browser_access_enabled);
    layout->addWidget(_remote_gateway_enabled);
    layout->addWidget(_remote_mobile_access_enabled);
    layout->addWidget(_remote_browser_access_enabled);
    layout->addWidget(_hint(QStringLiteral("settings_remote_dependency_hint")));
    // One handler serves both boxes, because a change in either can alter the browser box.
    auto sync = [this] {
        sync_remote_access_controls_state(_remote_gateway_enabled, _remote_mobile_access_enabled,
                                          _remote_browser_access_enabled);
    };
    connect(_remote_gateway_enabled, &QCheckBox::toggled, this, sync);
    connect(_remote_mobile_access_enabled, &QCheckBox::toggled, this, sync);
    // The initial call corrects loaded values: a config with mobile on but the gateway off shows
    // mobile unchecked, and values() then returns it off.
    sync();

    QGridLayout* grid = _grid();
    _remote_gateway_public_url =
        _line_edit(QStringLiteral("remote_gateway_public_url"), v.remote_gateway_public_url);
    _remote_gateway_public_port =
        _spin_box(QStringLiteral("remote_gateway_public_port"), 1, 65535, 1, v.remote_gateway_public_port);
    _remote_gateway_require_tls =
        _check_box(QStringLiteral("remote_gateway_require_tls"),
                   QStringLiteral("settings_remote_gateway_require_tls"), v.remote_gateway_require_tls);
    grid->addWidget(new QLabel(_text(QStringLiteral("settings_remote_gateway_public_url")), _content), 0, 0);
    grid->addWidget(_remote_gateway_public_url, 0, 1);
    grid->addWidget(new QLabel(_text(QStringLiteral("settings_remote_gateway_public_port")), _content), 1, 0);
    grid->addWidget(_remote_gateway_public_port, 1, 1, Qt::AlignLeft);
    grid->addWidget(_remote_gateway_require_tls, 2, 1);
    layout->addLayout(grid);
}

void SettingsDialog::_build_backup(QVBoxLayout* layout, const SettingsValues& v) {
    _add_section_title(layout, QStringLiteral("settings_backup_group"));
    QGridLayout* grid = _grid();
    _backup_root = _line_edit(QStringLiteral("backup_root"), v.backup_root);
    _backup_root->setMinimumWidth(360);
    _add_folder_row(grid, 0, QStringLiteral("settings_backup_root"), _backup_root,
                    QStringLiteral("settings_backup_root_browse"));
    _backup_retention_days =
        _spin_box(QStringLiteral("backup_retention_days"), 0, 3650, 1, v.backup_retention_days,
                  QStringLiteral("settings_backup_retention_suffix"));
    grid->addWidget(new QLabel(_text(QStringLiteral("settings_backup_retention_days")), _content), 1, 0);
    grid->addWidget(_backup_retention_days, 1, 1, Qt::AlignLeft);
    grid->addWidget(_hint(QStringLiteral("settings_backup_retention_hint")), 2, 1);
    layout->addLayout(grid);
}

void SettingsDialog::_build_advanced(QVBoxLayout* layout, const SettingsValues& v,
                                     bool show_wsl_distribution) {
    _add_section_title(layout, QStringLiteral("settings_advanced_group"));
    QGridLayout* grid = _grid();
    int row = 0;
    // Without this row, _wsl_distribution is never assigned here, and values() checks it before
    // use.
    if (show_wsl_distribution) {
        _wsl_distribution = _line_edit(QStringLiteral("wsl_distribution"), v.wsl_distribution);
        grid->addWidget(new QLabel(_text(QStringLiteral("settings_wsl_distribution")), _content), row, 0);
        grid->addWidget(_wsl_distribution, row, 1);
        ++row;
    }
    _compose_project_dir = _line_edit(QStringLiteral("compose_project_dir"), v.compose_project_dir);
    grid->addWidget(new QLabel(_text(QStringLiteral("settings_compose_project_dir")), _content), row, 0);
    grid->addWidget(_compose_project_dir, row, 1);
    ++row;
    _hollowmark_root = _line_edit(QStringLiteral("hollowmark_root"), v.hollowmark_root);
    // The post-increment gives the row index first, then advances to the next row.
    _add_folder_row(grid, row++, QStringLiteral("settings_hollowmark_root"), _hollowmark_root,
                    QStringLiteral("settings_browse"));
    _deploy_dir = _line_edit(QStringLiteral("deploy_dir"), v.deploy_dir);
    _add_folder_row(grid, row++, QStringLiteral("settings_deploy_dir"), _deploy_dir,
                    QStringLiteral("settings_browse"));
    _scripts_dir = _line_edit(QStringLiteral("scripts_dir"), v.scripts_dir);
    _add_folder_row(grid, row++, QStringLiteral("settings_scripts_dir"), _scripts_dir,
                    QStringLiteral("settings_browse"));
    _skip_wsl_prerequisites =
        _check_box(QStringLiteral("skip_wsl_prerequisites"),
                   QStringLiteral("settings_skip_wsl_prerequisites"), v.skip_wsl_prerequisites);
    // Spans both columns, so the box lines up under the labels.
    grid->addWidget(_skip_wsl_prerequisites, row, 0, 1, 2);
    layout->addLayout(grid);
}

SettingsValues SettingsDialog::values() const {
    SettingsValues v;
    v.web_url = _web_url->text();
    v.log_tail_lines = _log_tail_lines->value();
    v.refresh_interval_ms = _refresh_interval_ms->value();
    v.update_check_on_start = _update_check_on_start->isChecked();
    v.auto_start_wsl_docker = _auto_start_wsl_docker->isChecked();
    v.auto_start_stack_on_launch = _auto_start_stack_on_launch->isChecked();
    for (auto it = _stack_versions.cbegin(); it != _stack_versions.cend(); ++it) {
        v.stack_image_tags.insert(it.key(), combo_value(it.value()));
    }
    v.remote_gateway_enabled = _remote_gateway_enabled->isChecked();
    v.remote_mobile_access_enabled = _remote_mobile_access_enabled->isChecked();
    v.remote_browser_access_enabled = _remote_browser_access_enabled->isChecked();
    v.remote_gateway_public_url = _remote_gateway_public_url->text();
    v.remote_gateway_public_port = _remote_gateway_public_port->value();
    v.remote_gateway_require_tls = _remote_gateway_require_tls->isChecked();
    v.backup_root = _backup_root->text();
    v.backup_retention_days = _backup_retention_days->value();
    // Reads the field only when it was built; otherwise it returns the value carried from the
    // config.
    v.wsl_distribution = _wsl_distribution ? _wsl_distribution->text() : _carried_wsl_distribution;
    v.compose_project_dir = _compose_project_dir->text();
    v.hollowmark_root = _hollowmark_root->text();
    v.deploy_dir = _deploy_dir->text();
    v.scripts_dir = _scripts_dir->text();
    v.skip_wsl_prerequisites = _skip_wsl_prerequisites->isChecked();
    return v;
}

void SettingsDialog::apply_stack_version_catalog(const std::optional<StackVersionCatalog>& catalog) {
    // Without a catalog, only the status changes, and the combos keep their items and selection.
    if (!catalog) {
        _stack_versions_status->setText(_text(QStringLiteral("settings_stack_versions_unavailable")));
        return;
    }
    for (auto it = _stack_versions.cbegin(); it != _stack_versions.cend(); ++it) {
        QComboBox* combo = it.value();
        // The current selection is read before the items are cleared, so it can be restored
        // afterwards.
        const QString selected = combo_value(combo);
        const QStringList items = stack_version_items(catalog->options.value(it.key()), selected);
        // Blocks the combo's signals while it is cleared and refilled, so the intermediate changes
        // are not emitted.
        const QSignalBlocker quiet(combo);
        combo->clear();
        fill_combo(combo, items);
        // When the selection is no longer among the items, findData gives -1 and the first item is
        // chosen.
        combo->setCurrentIndex(std::max(0, combo->findData(selected)));
    }
    // The loaded flag picks only the status text; the combos are refilled either way.
    _stack_versions_status->setText(_text(catalog->loaded
                                              ? QStringLiteral("settings_stack_versions_loaded")
                                              : QStringLiteral("settings_stack_versions_unavailable")));
}

} // namespace tarnis
