// The storage line and the Docker clean-ups of the maintenance menu with their confirmations.

#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/status_model.h"
#include "app/storage_line.h"
#include "backends/storage_operations.h"

#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QTimer>

namespace tarnis {

// Only one storage read runs at a time. A call while a read is pending, or while an operation is
// busy, does nothing and is not queued. The result reaches _on_storage_info_loaded through the
// second _run_async callback.
void MainWindow::_refresh_storage() {
    if (_is_refreshing_storage || _is_busy) {
        return;
    }
    _is_refreshing_storage = true;
    // Only the first read, while no figures are held yet, shows the checking text. Later refreshes
    // leave the previous line visible until the new figures replace it.
    if (_storage_info.is_null()) {
        _set_label_text(_storage_label, QStringLiteral("storage_checking"));
        _storage_label->setStyleSheet(small_label_style(QStringLiteral("info"), is_dark_palette(palette())));
    }
    // The status backend: the report is a read beside the operations, never one of them.
    std::shared_ptr<DockerBackend> backend = _status_docker;
    _run_async([backend](const OutputCallback&) { return QVariant::fromValue(backend->storage_report()); },
               [this](const QVariant& result) { _on_storage_info_loaded(result); });
}

void MainWindow::_on_storage_info_loaded(const QVariant& result) {
    // Clearing the flag first lets the next refresh start even if parsing or rendering fails.
    _is_refreshing_storage = false;
    const CommandResult report = command_result_from(result);
    // A failed report stores an empty object, not null. The checking text therefore does not come
    // back on the next refresh, and storage_line renders whatever it makes of no figures.
    _storage_info = report.ok ? parse_storage_info(report.stdout_text) : OrderedJson::object();
    _render_storage_info();
}

void MainWindow::_render_storage_info() {
    // The line is built from the stored info and the current language, so it can be rendered again
    // at any time without a new read.
    const StorageLine line = storage_line(_storage_info, _language);
    // The line is made of several texts; the language change renders it again instead.
    _storage_label->setProperty("tarnis_text_key", QVariant());
    _storage_label->setText(line.text);
    // Lines with figures use the info style; lines without them use the muted style.
    _storage_label->setStyleSheet(small_label_style(
        line.available ? QStringLiteral("info") : QStringLiteral("muted"), is_dark_palette(palette())));
}

void MainWindow::_prune_tarnis_docker_system() {
    _read_reclaimable_then_ask(true);
}

void MainWindow::_prune_docker_system() {
    _read_reclaimable_then_ask(false);
}

void MainWindow::_read_reclaimable_then_ask(bool tarnis_only) {
    // _is_reading_reclaimable blocks a second clean-up request while a figure is still being read
    // for the first.
    if (_refuse_while_busy() || _is_reading_reclaimable) {
        return;
    }
    // The Tarnis clean-up removes what the storage line counts as Docker (the stack's volumes and
    // images), so its warning names that figure; a second, differently counted one would contradict it.
    if (tarnis_only) {
        // The shortcut needs a known Docker figure in the stored storage info. Without one, and
        // for the system-wide prune always, the code falls through to a fresh disk-usage read.
        if (const std::optional<qint64> shown = storage_docker_bytes(_storage_info)) {
            _confirm_docker_cleanup(true, tr_text(QStringLiteral("prune_tarnis_reclaimable"),
                                                  {{QStringLiteral("value"), format_bytes(*shown)}}));
            return;
        }
    }
    _is_reading_reclaimable = true;
    // Whichever comes first, the figure or the end of the wait, asks; a slow or failing Docker never
    // holds the question back for long.
    auto asked = std::make_shared<bool>(false);
    auto ask = [this, asked, tarnis_only](const QString& note) {
        if (*asked) {
            return;
        }
        *asked = true;
        _is_reading_reclaimable = false;
        _confirm_docker_cleanup(tarnis_only, note);
    };
    const QString unknown = tr_text(QStringLiteral("prune_reclaimable_unknown"));
    std::shared_ptr<DockerBackend> backend = _status_docker;
    _run_async([backend](const OutputCallback&) { return QVariant::fromValue(backend->docker_disk_usage()); },
               [this, ask, unknown, tarnis_only](const QVariant& result) {
                   const CommandResult usage = command_result_from(result);
                   // A failed command yields a default ReclaimableSpace. When the figure for the
                   // chosen kind is missing, the question is asked with the unknown note.
                   const ReclaimableSpace space =
                       usage.ok ? reclaimable_space(usage.stdout_text) : ReclaimableSpace{};
                   const std::optional<qint64> bytes = tarnis_only ? space.tarnis : space.system;
                   if (!bytes) {
                       ask(unknown);
                       return;
                   }
                   ask(tr_text(tarnis_only ? QStringLiteral("prune_tarnis_reclaimable")
                                           : QStringLiteral("prune_reclaimable"),
                               {{QStringLiteral("value"), format_bytes(*bytes)}}));
               });
    // Because the timer is given this as its context, Qt never calls the lambda once the window is
    // destroyed.
    QTimer::singleShot(RECLAIMABLE_WAIT_MS, this, [ask, unknown] { ask(unknown); });
}

void MainWindow::_confirm_docker_cleanup(bool tarnis_only, const QString& reclaimable_note) {
    // Another operation may have started while the figure was read.
    if (_refuse_while_busy()) {
        return;
    }
    // The prefix builds every text key, e.g. "prune_tarnis" + "_title" gives "prune_tarnis_title".
    const QString prefix = tarnis_only ? QStringLiteral("prune_tarnis") : QStringLiteral("prune");
    const QString title = tr_text(prefix + QStringLiteral("_title"));
    if (!ask_warning_question(
            this, _language, title,
            with_reclaimable_note(tr_text(prefix + QStringLiteral("_warning")), reclaimable_note))) {
        return;
    }
    QInputDialog input(this);
    input.setObjectName(QStringLiteral("delete_confirmation"));
    input.setWindowTitle(tr_text(prefix + QStringLiteral("_confirm_title")));
    input.setLabelText(tr_text(prefix + QStringLiteral("_confirm_message")));
    input.setInputMode(QInputDialog::TextInput);
    fit_width_to_title(input);
    input.setTextValue(QString());
    input.setOkButtonText(tr_text(QStringLiteral("button_ok")));
    input.setCancelButtonText(tr_text(QStringLiteral("button_cancel")));
    const bool accepted = exec_dialog(input) == QDialog::Accepted;
    // A cancelled dialog, or text that delete_confirmed rejects, ends with the canceled notice and
    // nothing is removed.
    if (!delete_confirmed(accepted, input.textValue())) {
        show_information(this, _language, tr_text(QStringLiteral("canceled_title")),
                         tr_text(prefix + QStringLiteral("_canceled")));
        return;
    }
    // The warning and input dialogs run their own event loops, during which something else may
    // have started an operation, so busy is checked again.
    if (_refuse_while_busy()) {
        return;
    }
    // The prune runs on _docker through _run_operation, while the figures were read from
    // _status_docker.
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(title, [backend, tarnis_only](const OutputCallback& progress) {
        return tarnis_only ? backend->docker_tarnis_prune(progress) : backend->docker_system_prune(progress);
    });
}

// Compacting asks only the warning question, with no typed confirmation.
void MainWindow::_compact_wsl_disk() {
    if (_refuse_while_busy()) {
        return;
    }
    const QString title = tr_text(QStringLiteral("compact_wsl_title"));
    if (!ask_warning_question(this, _language, title, tr_text(QStringLiteral("compact_wsl_warning")))) {
        return;
    }
    std::shared_ptr<DockerBackend> backend = _docker;
    _run_operation(title,
                   [backend](const OutputCallback& progress) { return backend->compact_wsl_disk(progress); });
}

} // namespace tarnis
