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

const QStringList PENDING_MAINTENANCE_KEYS = {QStringLiteral("start_offline"), QStringLiteral("offline_update"),
                                              QStringLiteral("check_installation"), QStringLiteral("load_offline_images"),
                                              QStringLiteral("repair_installation")};

QTableWidgetItem* cell(QTableWidget* table, int row, int column) {
    QTableWidgetItem* item = table->item(row, column);
    if (!item) {
        item = new QTableWidgetItem();
        table->setItem(row, column, item);
    }
    return item;
}

void set_cell_text(QTableWidgetItem* item, const QString& text) {
    if (item->text() != text) {
        item->setText(text);
    }
}

// Rebuilds a selector without change signals and selects again the entry whose data was selected.
void refill_combo(QComboBox* combo, const QList<QPair<QString, QVariant>>& entries) {
    const QVariant selected = combo->currentData();
    const QSignalBlocker blocker(combo);
    combo->clear();
    for (const auto& [text, data] : entries) {
        combo->addItem(text, data);
    }
    const int index = combo->findData(selected);
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

} // namespace

void MainWindow::refresh_status(bool force, bool update_status_label) {
    if ((is_busy && !force) || is_refreshing_status) {
        return;
    }
    is_refreshing_status = true;
    if (update_status_label) {
        set_status_text(QStringLiteral("status_refreshing"));
    }
    std::shared_ptr<DockerBackend> backend = status_docker;
    run_async([backend](const OutputCallback&) { return QVariant::fromValue(backend->ps()); },
              [this, update_status_label](const QVariant& result) {
                  on_status_loaded(command_result_from(result), update_status_label);
              });
}

void MainWindow::on_status_loaded(const CommandResult& result, bool update_status_label) {
    is_refreshing_status = false;
    if (is_busy && update_status_label) {
        return;
    }
    if (!result.ok) {
        if (!is_busy) {
            update_tray_status(QStringLiteral("error"));
        }
        if (update_status_label) {
            set_status_text(QStringLiteral("status_error"));
        }
        QString details = result.stderr_text.isEmpty() ? result.stdout_text : result.stderr_text;
        if (details.isEmpty()) {
            details = tr_text(QStringLiteral("unknown_error"));
        }
        populate_status_table({{tr_text(QStringLiteral("error")), QString(), QStringLiteral("-"), QString(), details}});
        return;
    }
    StatusRows rows = parse_status_rows(result.stdout_text);
    const bool any_read = !rows.isEmpty();
    if (!remote_enabled) {
        rows.removeIf([](const StatusRow& row) { return is_remote_service(row.service); });
    }
    const StatusRows merged = merge_expected_status_rows(rows, expected_services, tr_text(QStringLiteral("state_waiting")),
                                                         tr_text(QStringLiteral("status_waiting")));
    populate_status_table(merged);
    if (!is_busy) {
        update_tray_status(compose_tray_status(merged, config));
    }
    if (update_status_label) {
        set_status_text(any_read ? QStringLiteral("status_reachable") : QStringLiteral("status_no_containers"));
    }
}

void MainWindow::populate_status_table(const StatusRows& rows) {
    // Polling mostly yields the same rows; leaving the table alone keeps selection, scrolling and
    // the painting cost away.
    if (rows == displayed_rows && status_table->rowCount() == rows.size()) {
        return;
    }
    const bool row_count_changed = status_table->rowCount() != rows.size();
    status_table->setUpdatesEnabled(false);
    status_table->setRowCount(static_cast<int>(rows.size()));
    QFont bold = status_table->font();
    bold.setBold(true);
    for (int r = 0; r < rows.size(); ++r) {
        const StatusRow& row = rows.at(r);
        if (r < displayed_rows.size() && displayed_rows.at(r) == row && !row_count_changed) {
            continue;
        }
        const QBrush colour(QColor(theme_color(status_color(row))));
        set_cell_text(cell(status_table, r, 0), row.name);
        set_cell_text(cell(status_table, r, 1), row.service);
        set_cell_text(cell(status_table, r, 2), row.version.isEmpty() ? QStringLiteral("-") : row.version);
        QTableWidgetItem* state = cell(status_table, r, 3);
        set_cell_text(state, QStringLiteral("● ") + (row.state.isEmpty() ? QStringLiteral("unknown") : row.state));
        if (state->font() != bold) {
            state->setFont(bold);
            state->setTextAlignment(Qt::AlignCenter);
        }
        if (state->foreground() != colour) {
            state->setForeground(colour);
        }
        QTableWidgetItem* status = cell(status_table, r, 4);
        set_cell_text(status, row.status);
        if (status->foreground() != colour) {
            status->setForeground(colour);
        }
    }
    displayed_rows = rows;
    fit_status_columns();
    if (row_count_changed) {
        status_table->resizeRowsToContents();
    }
    status_table->setUpdatesEnabled(true);
}

// Sizes the first four columns to their contents. Qt's content-sized sections would measure every
// visible cell on each repaint; the width of each distinct text is measured once here instead.
void MainWindow::fit_status_columns() {
    QHeaderView* header = status_table->horizontalHeader();
    const int grid = status_table->showGrid() ? 1 : 0;
    for (int column = 0; column < 4; ++column) {
        QHash<QString, int>& widths = _status_text_widths[column];
        int width = header->sectionSizeHint(column);
        for (int r = 0; r < status_table->rowCount(); ++r) {
            const QTableWidgetItem* item = status_table->item(r, column);
            if (!item) {
                continue;
            }
            auto known = widths.constFind(item->text());
            if (known == widths.cend()) {
                const QModelIndex index = status_table->model()->index(r, column);
                known = widths.insert(item->text(), status_table->sizeHintForIndex(index).width() + grid);
            }
            width = std::max(width, *known);
        }
        if (header->sectionSize(column) != width) {
            header->resizeSection(column, width);
        }
    }
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && status_table) {
        for (QHash<QString, int>& widths : _status_text_widths) {
            widths.clear();
        }
        fit_status_columns();
    }
}

void MainWindow::enable_monitoring() {
    if (monitoring_enabled) {
        return;
    }
    monitoring_enabled = true;
    status_timer.start(config.refresh_interval_ms);
    log_timer.start(std::max(config.refresh_interval_ms, 5000));
    QTimer::singleShot(0, this, &MainWindow::load_expected_services);
    QTimer::singleShot(250, this, [this] { refresh_logs(true); });
}

void MainWindow::load_expected_services() {
    remote_enabled = remote_services_enabled(config);
    std::shared_ptr<DockerBackend> backend = status_docker;
    run_async([backend](const OutputCallback&) { return QVariant::fromValue(backend->compose_services()); },
              [this](const QVariant& value) {
                  const CommandResult result = command_result_from(value);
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
                  remote_enabled = remote_services_enabled(config);
                  expected_services = filter_remote_services(services, remote_enabled);
                  rebuild_service_select();
                  rebuild_log_select();
                  refresh_status(true, false);
              });
}

void MainWindow::rebuild_service_select() {
    QList<QPair<QString, QVariant>> entries = {{tr_text(QStringLiteral("all_services")), QVariant()}};
    for (const QString& service : filter_remote_services(desired_stack_services(config), remote_enabled)) {
        entries.append({service, service});
    }
    refill_combo(service_combo, entries);
}

void MainWindow::rebuild_log_select() {
    QStringList remote_in_compose;
    if (remote_enabled) {
        for (const QString& service : expected_services) {
            if (is_remote_service(service)) {
                remote_in_compose << service;
            }
        }
    }
    const QStringList important = filter_remote_services(
        QStringList{QStringLiteral("api"), QStringLiteral("ingestion"), QStringLiteral("web"), QStringLiteral("mongo-setup")} +
            remote_in_compose,
        remote_enabled);
    const QStringList sources = filter_remote_services(
        QStringList{QStringLiteral("api"), QStringLiteral("ingestion"), QStringLiteral("web"), QStringLiteral("mongo-setup"),
                    QStringLiteral("mongodb"), QStringLiteral("mongo-keyfile-init")} +
            config.services + remote_in_compose,
        remote_enabled);
    QList<QPair<QString, QVariant>> entries = {{tr_text(QStringLiteral("important_logs")), important},
                                               {tr_text(QStringLiteral("all_services")), QVariant()}};
    for (const QString& service : sources) {
        const bool listed = std::any_of(entries.cbegin(), entries.cend(), [&](const auto& e) { return e.first == service; });
        if (!listed) {
            entries.append({service, service});
        }
    }
    refill_combo(log_source_combo, entries);
}

void MainWindow::update_control_state() {
    const bool controls = installation_state == QLatin1String("ready") && !is_busy;
    static const QStringList pending_states = {QStringLiteral("failed"), QStringLiteral("blocked"), QStringLiteral("pending")};
    const bool pending_maintenance = pending_states.contains(installation_state) && !is_busy;
    for (QPushButton* button : std::as_const(operation_buttons)) {
        button->setEnabled(controls);
    }
    service_combo->setEnabled(controls);
    log_source_combo->setEnabled(controls);
    for (QAction* action : std::as_const(tray_operation_actions)) {
        action->setEnabled(controls);
    }
    for (const auto& [action, key] : std::as_const(maintenance_actions)) {
        action->setEnabled(controls || (pending_maintenance && PENDING_MAINTENANCE_KEYS.contains(key)));
    }
    maintenance_button->setEnabled(controls || pending_maintenance);
    settings_button->setEnabled(!is_busy);
    quit_button->setEnabled(true);
    ipv4_copy_button->setEnabled(!local_ipv4.isEmpty() && controls);
    host_ip_copy_button->setEnabled(!host_ip.isEmpty() && controls);
    fingerprint_copy_button->setEnabled(!gateway_fingerprint.isEmpty() && !is_busy);
    installation_continue_button->setEnabled(installation_state_allows_manual_continue(installation_state) && !is_busy &&
                                             !is_checking_restart_boot);
    cancel_button->setVisible(is_busy);
    cancel_button->setEnabled(is_busy);
}

} // namespace tarnis
