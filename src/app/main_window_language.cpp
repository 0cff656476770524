// Choosing the window's language and relabelling the whole window when it changes.
#include "app/log_search_bar.h"
#include "app/main_window.h"
#include "app/status_model.h"
#include "config/runtime_state.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QToolButton>

namespace tarnis {

namespace {

// Dynamic properties that carry the key and arguments of a widget's text.
const char TEXT_KEY_PROPERTY[] = "tarnis_text_key";
// Arguments are kept as a QVariantMap because dynamic properties hold only QVariant values.
const char TEXT_ARGS_PROPERTY[] = "tarnis_text_args";

// Rebuilds TrArgs from the stored map, converting each value to a string. An object without the
// property yields empty arguments.
TrArgs args_of(const QObject* object) {
    TrArgs args;
    const QVariantMap stored = object->property(TEXT_ARGS_PROPERTY).toMap();
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        args.insert(it.key(), it.value().toString());
    }
    return args;
}

} // namespace

// Only the key is stored. Objects tagged this way, such as the tray menu actions, are relabelled
// in _apply_language without arguments.
void MainWindow::_remember_text_key(QObject* object, const QString& key) {
    object->setProperty(TEXT_KEY_PROPERTY, key);
}

// Key and arguments are stored on the label together with its text, so _apply_language can
// translate it again with the same arguments.
void MainWindow::_set_label_text(QLabel* label, const QString& key, const TrArgs& args) {
    QVariantMap stored;
    for (auto it = args.cbegin(); it != args.cend(); ++it) {
        stored.insert(it.key(), it.value());
    }
    label->setProperty(TEXT_KEY_PROPERTY, key);
    label->setProperty(TEXT_ARGS_PROPERTY, stored);
    label->setText(tr_text(key, args));
}

// Entries without a code and a re-selection of the current language are ignored. Otherwise the
// language is set first and then saved. After that, the backends and the whole window are
// relabelled in that order.
void MainWindow::_on_language_changed(int index) {
    const QString code = _language_combo->itemData(index).toString();
    if (code.isEmpty() || code == _language) {
        return;
    }
    _language = code;
    // A choice that cannot be saved still holds until the manager ends.
    _edit_runtime_state([&code](OrderedJson& state) { state[runtime_key::LANGUAGE] = code.toStdString(); });
    _set_backend_language();
    _apply_language();
}

void MainWindow::_set_backend_language() {
    // Both backends are told, and either one may be null and is then skipped, so messages from
    // both come in the chosen language.
    for (const auto& backend : {_docker, _status_docker}) {
        if (backend) {
            backend->set_message_language(_language);
        }
    }
}

// Relabels every translated text in the window from the current _language. It covers fixed
// widgets, the banner, table headers, labels carrying a stored key, the button maps, the
// maintenance actions and the tray. It ends by recomputing the control state and rebuilding the
// service and log selectors.
void MainWindow::_apply_language() {
    const QString language_tip = tr_text(QStringLiteral("language_tooltip"));
    for (QWidget* widget : {static_cast<QWidget*>(_globe_label), static_cast<QWidget*>(_language_combo)}) {
        widget->setToolTip(language_tip);
        widget->setAccessibleName(language_tip);
    }
    _settings_button->setToolTip(tr_text(QStringLiteral("settings_tooltip")));
    _settings_button->setAccessibleName(tr_text(QStringLiteral("settings_tooltip")));
    {
        // The blocker stops setCurrentIndex from emitting currentIndexChanged and re-entering
        // _on_language_changed.
        const QSignalBlocker blocker(_language_combo);
        // A code missing from LANGUAGE_CODES gives index -1, which leaves the combo without a
        // selection.
        _language_combo->setCurrentIndex(static_cast<int>(LANGUAGE_CODES().indexOf(_language)));
    }

    _cancel_button->setText(tr_text(QStringLiteral("cancel_action")));
    _service_label->setText(tr_text(QStringLiteral("service")));
    _maintenance_button->setText(tr_text(QStringLiteral("maintenance")));
    _quit_button->setText(tr_text(QStringLiteral("quit_app_button")));
    _compose_status_label->setText(tr_text(QStringLiteral("compose_status")));
    _logs_label->setText(tr_text(QStringLiteral("logs")));
    _source_label->setText(tr_text(QStringLiteral("source")));
    _log_search_bar->retranslate(_language);

    _render_installation_banner();
    _footer_label->setText(
        tr_text(QStringLiteral("footer"), {{QStringLiteral("version"), _config.app_version}}));
    _status_table->setHorizontalHeaderLabels(
        {tr_text(QStringLiteral("table_name")), tr_text(QStringLiteral("table_service")),
         tr_text(QStringLiteral("table_version")), tr_text(QStringLiteral("table_state")),
         tr_text(QStringLiteral("table_details"))});
    _fit_status_columns();
    // The status line is translated again only when it was last set from a key.
    if (!_status_message_key.isEmpty()) {
        _status_label->setText(tr_text(_status_message_key, _status_message_args));
    }

    const QIcon copy_icon = _copy_icon(QColor(_theme_color(QStringLiteral("info"))));
    for (QToolButton* copy : {_ipv4_copy_button, _host_ip_copy_button, _fingerprint_copy_button}) {
        copy->setIcon(copy_icon);
        copy->setToolTip(tr_text(QStringLiteral("copy_tooltip")));
        copy->setAccessibleName(tr_text(QStringLiteral("copy_tooltip")));
    }
    // These four labels were filled through _set_label_text, so each carries its key and
    // arguments. A label without a key keeps its current text.
    for (QLabel* label : {_ipv4_label, _host_ip_label, _fingerprint_label, _storage_label}) {
        const QString key = label->property(TEXT_KEY_PROPERTY).toString();
        if (!key.isEmpty()) {
            label->setText(tr_text(key, args_of(label)));
        }
    }
    // Storage details, once known, are drawn again by their own renderer rather than left with the
    // generic relabel.
    if (!_storage_info.is_null()) {
        _render_storage_info();
    }
    // The waiting rows and the error row carry texts of the table; a fresh read shows them anew.
    if (_status_table->rowCount() > 0 && !_is_refreshing_status) {
        _refresh_status(true, false);
    }

    // Both button maps are keyed by the translation key, so the map key alone gives the new text.
    for (auto it = _main_buttons.cbegin(); it != _main_buttons.cend(); ++it) {
        it.value()->setText(tr_text(it.key()));
    }
    for (auto it = _service_action_buttons.cbegin(); it != _service_action_buttons.cend(); ++it) {
        it.value()->setText(tr_text(it.key()));
    }
    for (const auto& [action, key] : std::as_const(_maintenance_actions)) {
        action->setText(tr_text(key));
    }
    // Only actions tagged with a text key are relabelled. The tooltip puts the app name on its
    // first line and the translated tray status below it.
    if (_tray_icon && _tray_icon->contextMenu()) {
        for (QAction* action : _tray_icon->contextMenu()->actions()) {
            const QString key = action->property(TEXT_KEY_PROPERTY).toString();
            if (!key.isEmpty()) {
                action->setText(tr_text(key));
            }
        }
        _tray_icon->setToolTip(_config.app_name + QLatin1Char('\n') +
                               tr_text(QStringLiteral("tray_status_") + _tray_status_key));
    }
    _update_control_state();
    _rebuild_service_select();
    _rebuild_log_select();
}

} // namespace tarnis
