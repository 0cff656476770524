// The status table and its polling, the expected services, the two selectors and the enabled state
// of every control.
#include "app/main_window.h"
#include "app/status_model.h"
#include "config/stack_services.h"
#include "config/status_parsing.h"

#include <QAction>
#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QToolButton>

namespace tarnis {

namespace {

// These maintenance actions stay available in the failed, blocked and pending states while nothing
// runs; all other maintenance actions need a ready installation.
const QStringList PENDING_MAINTENANCE_KEYS = {QStringLiteral("start_offline"), QStringLiteral("offline_update"),
                                              QStringLiteral("check_installation"), QStringLiteral("load_offline_images"),
                                              QStringLiteral("repair_installation")};

QTableWidgetItem* cell(QTableWidget* table, int row, int column) {
    // A missing item is created on demand, and the table takes ownership of it.
    QTableWidgetItem* item = table->item(row, column);
    if (!item) {
        item = new QTableWidgetItem();
        table->setItem(row, column, item);
    }
    return item;
}

void set_cell_text(QTableWidgetItem* item, const QString& text) {
    // Text is set only when it differs, which avoids a change notification and a repaint on every
    // poll.
    if (item->text() != text) {
        item->setText(text);
    }
}

// Rebuilds a selector without change signals and selects again the entry whose data was selected.
void refill_combo(QComboBox* combo, const QList<QPair<QString, QVariant>>& entries) {
    // An empty box has no selection to keep; its "no data" must not pick the entry without data.
    const bool had_selection = combo->currentIndex() >= 0;
    // For an empty box, currentData is an invalid QVariant.
    const QVariant selected = combo->currentData();
    // The blocker keeps clear and addItem from emitting selection changes in the middle of the
    // rebuild.
    const QSignalBlocker blocker(combo);
    combo->clear();
    for (const auto& [text, data] : entries) {
        combo->addItem(text, data);
    }
    // If the previously selected data is no longer present, the first entry is selected; for
    // example, a removed service falls back to "all services" in the service selector.
    const int index = had_selection ? combo->findData(selected) : 0;
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

} // namespace

void MainWindow::_refresh_status(bool force, bool update_status_label) {
    // While an operation runs, only forced reads proceed, and two reads never overlap.
    if ((_is_busy && !force) || _is_refreshing_status) {
        return;
    }
    _is_refreshing_status = true;
    // The operation generation is noted when the read starts; at the end it shows whether an
    // operation began while the read was in progress.
    _status_read_generation = _operation_generation;
    if (update_status_label) {
        _set_status_text(QStringLiteral("status_refreshing"));
    }
    // Reads use the separate status backend, not the one that runs operations.
    std::shared_ptr<DockerBackend> backend = _status_docker;
    _run_async([backend](const OutputCallback&) { return QVariant::fromValue(backend->ps()); },
              [this, update_status_label](const QVariant& result) {
                  _on_status_loaded(command_result_from(result), update_status_label);
              });
}

void MainWindow::_on_status_loaded(const CommandResult& result, bool update_status_label) {
    _is_refreshing_status = false;
    // During an operation, results meant to update the status label are dropped, while forced
    // unlabelled reads still fill the table.
    if (_is_busy && update_status_label) {
        return;
    }
    if (!result.ok) {
        if (!_is_busy) {
            _update_tray_status(QStringLiteral("error"));
        }
        if (update_status_label) {
            _set_status_text(QStringLiteral("status_error"));
        }
        // The details fall back from stderr to stdout and then to the unknown-error text, and they
        // fill a single five-column error row.
        QString details = result.stderr_text.isEmpty() ? result.stdout_text : result.stderr_text;
        if (details.isEmpty()) {
            details = tr_text(QStringLiteral("unknown_error"));
        }
        _populate_status_table({{tr_text(QStringLiteral("error")), QString(), QStringLiteral("-"), QString(), details}});
        return;
    }
    StatusRows rows = parse_status_rows(result.stdout_text);
    // any_read is taken before the remote rows are filtered out, so a read that returned only
    // remote rows still counts as reachable.
    const bool any_read = !rows.isEmpty();
    if (!_remote_enabled) {
        rows.removeIf([](const StatusRow& row) { return is_remote_service(row.service); });
    }
    // Expected services that are missing from the read appear as waiting rows.
    const StatusRows merged = merge_expected_status_rows(rows, _expected_services, tr_text(QStringLiteral("state_waiting")),
                                                         tr_text(QStringLiteral("status_waiting")));
    _populate_status_table(merged);
    // While an operation runs, the tray status is left to the operation.
    if (!_is_busy) {
        _update_tray_status(compose_tray_status(merged, _config));
    }
    if (update_status_label) {
        _set_status_text(any_read ? QStringLiteral("status_reachable") : QStringLiteral("status_no_containers"));
    }
    // The second argument is true when an operation is running or one began during the read.
    _watch_containers(merged, _is_busy || _status_read_generation != _operation_generation);
}

void MainWindow::_populate_status_table(const StatusRows& rows) {
    // Polling mostly yields the same rows; leaving the table alone keeps selection, scrolling and
    // the painting cost away.
    if (rows == _displayed_rows && _status_table->rowCount() == rows.size()) {
        return;
    }
    const bool row_count_changed = _status_table->rowCount() != rows.size();
    // Painting stays off while the rows are rewritten and is switched back on at the end.
    _status_table->setUpdatesEnabled(false);
    _status_table->setRowCount(static_cast<int>(rows.size()));
    QFont bold = _status_table->font();
    bold.setBold(true);
    for (int r = 0; r < rows.size(); ++r) {
        const StatusRow& row = rows.at(r);
        // A row is skipped only when both it and the row count are unchanged; any change in the
        // count rewrites every row.
        if (r < _displayed_rows.size() && _displayed_rows.at(r) == row && !row_count_changed) {
            continue;
        }
        // The state and status columns share one colour derived from the row.
        const QBrush colour(QColor(_theme_color(status_color(row))));
        set_cell_text(cell(_status_table, r, 0), row.name);
        set_cell_text(cell(_status_table, r, 1), row.service);
        set_cell_text(cell(_status_table, r, 2), row.version.isEmpty() ? QStringLiteral("-") : row.version);
        QTableWidgetItem* state = cell(_status_table, r, 3);
        // An empty state is shown as "unknown".
        set_cell_text(state, QStringLiteral("● ") + (row.state.isEmpty() ? QStringLiteral("unknown") : row.state));
        // The bold font is set once per item, and the centring is applied together with it.
        if (state->font() != bold) {
            state->setFont(bold);
            state->setTextAlignment(Qt::AlignCenter);
        }
        if (state->foreground() != colour) {
            state->setForeground(colour);
        }
        QTableWidgetItem* status = cell(_status_table, r, 4);
        set_cell_text(status, row.status);
        if (status->foreground() != colour) {
            status->setForeground(colour);
        }
    }
    // The rows are stored after the table has been written, ready for the next comparison.
    _displayed_rows = rows;
    _fit_status_columns();
    if (row_count_changed) {
        _status_table->resizeRowsToContents();
    }
    _status_table->setUpdatesEnabled(true);
}

// Sizes the first four columns to their contents. Qt's content-sized sections would measure every
// visible cell on each repaint; the width of each distinct text is measured once here instead.
void MainWindow::_fit_status_columns() {
    QHeaderView* header = _status_table->horizontalHeader();
    // With the grid shown, each measured width is one pixel wider.
    const int grid = _status_table->showGrid() ? 1 : 0;
    for (int column = 0; column < 4; ++column) {
        // There is one cache per column, keyed by the text; changeEvent clears all of them after a
        // font or style change.
        QHash<QString, int>& widths = _status_text_widths[column];
        // The header's own size hint is the lower bound, so a column is never narrower than its
        // title.
        int width = header->sectionSizeHint(column);
        for (int r = 0; r < _status_table->rowCount(); ++r) {
            const QTableWidgetItem* item = _status_table->item(r, column);
            if (!item) {
                continue;
            }
            auto known = widths.constFind(item->text());
            if (known == widths.cend()) {
                const QModelIndex index = _status_table->model()->index(r, column);
                known = widths.insert(item->text(), _status_table->sizeHintForIndex(index).width() + grid);
            }
            width = std::max(width, *known);
        }
        // A section is resized only when its width actually changes.
        if (header->sectionSize(column) != width) {
            header->resizeSection(column, width);
        }
    }
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Minimising can cost a hidden-then-shown window its taskbar button on Windows.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && !_allow_exit) {
        // The call is deferred until the state change has been processed, and it is skipped while
        // the application is exiting.
        QTimer::singleShot(0, this, &MainWindow::_ensure_taskbar_button);
    }
    // Cached widths no longer hold after a font or style change; the null check covers change
    // events that arrive before the table exists.
    if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && _status_table) {
        for (QHash<QString, int>& widths : _status_text_widths) {
            widths.clear();
        }
        _fit_status_columns();
    }
}

void MainWindow::_enable_monitoring() {
    // Calling this again has no effect once monitoring is running.
    if (_monitoring_enabled) {
        return;
    }
    _monitoring_enabled = true;
    _status_timer.start(_config.refresh_interval_ms);
    // The log timer never fires more often than every 5000 ms; for example, a refresh interval of
    // 2000 ms gives 5000 ms for the logs.
    _log_timer.start(std::max(_config.refresh_interval_ms, 5000));
    QTimer::singleShot(0, this, &MainWindow::_load_expected_services);
    // The first log read starts 250 ms later than the service load.
    QTimer::singleShot(250, this, [this] { _refresh_logs(false); });
}

void MainWindow::_load_expected_services() {
    // The remote setting is computed here and again in the callback, since the configuration can
    // change while the read runs.
    _remote_enabled = remote_services_enabled(_config);
    std::shared_ptr<DockerBackend> backend = _status_docker;
    _run_async([backend](const OutputCallback&) { return QVariant::fromValue(backend->compose_services()); },
              [this](const QVariant& value) {
                  const CommandResult result = command_result_from(value);
                  // A failed read or an empty service list keeps the previous expected services.
                  if (!result.ok) {
                      return;
                  }
                  QStringList services;
                  for (const QString& line : result.stdout_text.split(QLatin1Char('\n'))) {
                      if (!line.trimmed().isEmpty()) {
                          services << line.trimmed();
                      }
                  }
                  if (services.isEmpty()) {
                      return;
                  }
                  _remote_enabled = remote_services_enabled(_config);
                  _expected_services = filter_remote_services(services, _remote_enabled);
                  _rebuild_service_select();
                  _rebuild_log_select();
                  // A forced refresh fills the table even during an operation, without touching
                  // the status label.
                  _refresh_status(true, false);
              });
}

void MainWindow::_rebuild_service_select() {
    // The first entry carries no data and stands for all services; _service_action warns when it
    // is selected.
    QList<QPair<QString, QVariant>> entries = {{tr_text(QStringLiteral("all_services")), QVariant()}};
    // The list comes from the configuration's desired services, not from the compose output.
    for (const QString& service : filter_remote_services(desired_stack_services(_config), _remote_enabled)) {
        entries.append({service, service});
    }
    refill_combo(_service_combo, entries);
}

void MainWindow::_rebuild_log_select() {
    QStringList remote_in_compose;
    // Remote services found in the compose output are added only while remote access is enabled.
    if (_remote_enabled) {
        for (const QString& service : _expected_services) {
            if (is_remote_service(service)) {
                remote_in_compose << service;
            }
        }
    }
    const QStringList important = filter_remote_services(
        QStringList{QStringLiteral("api"), QStringLiteral("ingestion"), QStringLiteral("web"), QStringLiteral("mongo-setup")} +
            remote_in_compose,
        _remote_enabled);
    const QStringList sources = filter_remote_services(
        QStringList{QStringLiteral("api"), QStringLiteral("ingestion"), QStringLiteral("web"), QStringLiteral("mongo-setup"),
                    QStringLiteral("mongodb"), QStringLiteral("mongo-keyfile-init")} +
            _config.services + remote_in_compose,
        _remote_enabled);
    // The important-logs entry carries a list of services as its data. Later entries are skipped
    // when their name already appears as an entry's text, so a service that is both in the fixed
    // list and in _config.services appears only once.
    QList<QPair<QString, QVariant>> entries = {{tr_text(QStringLiteral("important_logs")), important},
                                               {tr_text(QStringLiteral("all_services")), QVariant()}};
    for (const QString& service : sources) {
        const bool listed = std::any_of(entries.cbegin(), entries.cend(), [&](const auto& e) { return e.first == service; });
        if (!listed) {
            entries.append({service, service});
        }
    }
    refill_combo(_log_source_combo, entries);
}

void MainWindow::_update_control_state() {
    // The ordinary controls need a ready installation and no running operation.
    const bool controls = _installation_state == QLatin1String("ready") && !_is_busy;
    static const QStringList pending_states = {QStringLiteral("failed"), QStringLiteral("blocked"), QStringLiteral("pending")};
    const bool pending_maintenance = pending_states.contains(_installation_state) && !_is_busy;
    for (QPushButton* button : std::as_const(_operation_buttons)) {
        button->setEnabled(controls);
    }
    _service_combo->setEnabled(controls);
    _log_source_combo->setEnabled(controls);
    for (QAction* action : std::as_const(_tray_operation_actions)) {
        action->setEnabled(controls);
    }
    for (const auto& [action, key] : std::as_const(_maintenance_actions)) {
        // A maintenance action is enabled when the installation is ready, or when maintenance is
        // pending and its key is in PENDING_MAINTENANCE_KEYS.
        action->setEnabled(controls || (pending_maintenance && PENDING_MAINTENANCE_KEYS.contains(key)));
    }
    _maintenance_button->setEnabled(controls || pending_maintenance);
    _settings_button->setEnabled(!_is_busy);
    // Quit is always enabled, even during an operation.
    _quit_button->setEnabled(true);
    _ipv4_copy_button->setEnabled(!_local_ipv4.isEmpty() && controls);
    _host_ip_copy_button->setEnabled(!_host_ip.isEmpty() && controls);
    _fingerprint_copy_button->setEnabled(!_gateway_fingerprint.isEmpty() && !_is_busy);
    // The continue button also stays off during the boot-time check, so the manual and the
    // automatic continuation cannot both start.
    _installation_continue_button->setEnabled(installation_state_allows_manual_continue(_installation_state) && !_is_busy &&
                                             !_is_checking_restart_boot);
    // Cancel is visible and enabled only while an operation runs.
    _cancel_button->setVisible(_is_busy);
    _cancel_button->setEnabled(_is_busy);
}

} // namespace tarnis
