/*
 * Builds the chains of questions asked before a backup, an update and a restore, where each answer
 * decides whether the next question is asked at all. All of them run through exec_dialog, directly
 * or through the message-box helpers, so a preset answer can stand in for the user. A Cancel or a
 * refused confirmation at any step ends the chain with nullopt, and only a completed chain yields
 * a choice.
 */
#include "app/backup_dialogs.h"

#include "app/dialogs.h"
#include "app/i18n.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

namespace tarnis {

namespace {

// Yes, No and Cancel; closing the box counts as Cancel.
QMessageBox::StandardButton ask_yes_no_cancel(QWidget* parent, const QString& language, const QString& title,
                                              const QString& text,
                                              QMessageBox::StandardButton default_button) {
    // Because ask_message_box returns the escape button when no button was clicked, closing the
    // box by its title bar or Escape comes back as Cancel, which every caller treats as stopping.
    return ask_message_box(parent, language, QMessageBox::Question, title, text,
                           QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, default_button,
                           QMessageBox::Cancel);
}

} // namespace

// No is both the default and the escape button of ask_warning_question, so only an explicit Yes
// returns true; retention_days goes into the text as a plain number, so 30 shows as "30".
bool confirm_backup_privacy(QWidget* parent, const QString& language, const QString& title,
                            int retention_days) {
    return ask_warning_question(parent, language, title,
                                tr_text(language, QStringLiteral("backup_privacy_message"),
                                        {{QStringLiteral("days"), QString::number(retention_days)}}));
}

std::optional<bool> ask_create_backup(QWidget* parent, const QString& language, int retention_days) {
    const QString title = tr_text(language, QStringLiteral("create_backup"));
    // The privacy warning comes first, so refusing it stops before the compression question is
    // ever shown.
    if (!confirm_backup_privacy(parent, language, title, retention_days)) {
        return std::nullopt;
    }
    // No is preselected, so pressing Enter gives an uncompressed backup: the optional then holds
    // false, which is distinct from nullopt.
    const QMessageBox::StandardButton compress = ask_yes_no_cancel(
        parent, language, title, tr_text(language, QStringLiteral("backup_zip_question")), QMessageBox::No);
    if (compress == QMessageBox::Cancel) {
        return std::nullopt;
    }
    return compress == QMessageBox::Yes;
}

std::optional<UpdateBackupChoice> ask_update_backup(QWidget* parent, const QString& language,
                                                    const QString& title, int retention_days) {
    // Yes is preselected here, so pressing Enter asks for a backup before the update.
    const QMessageBox::StandardButton create =
        ask_yes_no_cancel(parent, language, title,
                          tr_text(language, QStringLiteral("update_backup_question")), QMessageBox::Yes);
    if (create == QMessageBox::Cancel) {
        return std::nullopt;
    }
    // No is a real answer, not a stop: a default UpdateBackupChoice (no backup, no compression)
    // lets the update go ahead, and the privacy and compression questions are skipped.
    if (create == QMessageBox::No) {
        return UpdateBackupChoice{};
    }
    // Refusing the privacy warning after asking for a backup abandons the update as a whole; it
    // does not fall back to updating without a backup.
    if (!confirm_backup_privacy(parent, language, title, retention_days)) {
        return std::nullopt;
    }
    const QMessageBox::StandardButton compress =
        ask_yes_no_cancel(parent, language, tr_text(language, QStringLiteral("compress_backup_title")),
                          tr_text(language, QStringLiteral("compress_backup_question")), QMessageBox::No);
    if (compress == QMessageBox::Cancel) {
        return std::nullopt;
    }
    // For example, Yes then Yes gives {true, true}, and Yes then No gives {true, false}.
    return UpdateBackupChoice{true, compress == QMessageBox::Yes};
}

QString choose_backup_folder(QWidget* parent, const QString& language, const QString& start_folder) {
    QFileDialog dialog(parent, tr_text(language, QStringLiteral("backup_select")), start_folder);
    dialog.setObjectName(QStringLiteral("backup_select"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // A rejected or closed chooser gives an empty string, which ask_restore_backup reads as the
    // user stopping.
    if (exec_dialog(dialog) != QDialog::Accepted) {
        return {};
    }
    const QStringList chosen = dialog.selectedFiles();
    // Only the first selection is used, converted to the platform's separators so the path shown
    // in the next question looks native.
    return chosen.isEmpty() ? QString() : QDir::toNativeSeparators(chosen.first());
}

std::optional<RestoreChoice> ask_restore_backup(QWidget* parent, const QString& language,
                                                const QString& backup_root, const RestoreTargets& targets) {
    const QString path = choose_backup_folder(parent, language, backup_root);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    // The question the design gives, with the chosen folder and what it overwrites below it: the
    // running data is replaced, so the user should see which backup and which folders.
    QMessageBox box(QMessageBox::Question, tr_text(language, QStringLiteral("restore_backup_title")),
                    tr_text(language, QStringLiteral("restore_backup_question")),
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(QStringLiteral("restore_backup_question"));
    box.setWindowIcon(app_icon());
    box.setInformativeText(tr_text(language, QStringLiteral("restore_backup_replaces"),
                                   {{QStringLiteral("path"), path},
                                    {QStringLiteral("state"), targets.state_dir},
                                    {QStringLiteral("media"), targets.media_dir}}));
    // No is both default and escape, so neither Enter nor Escape can replace the running data.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    localize_message_box_buttons(box, language);
    exec_dialog(box);
    // Anything other than an explicit click on Yes, including closing the box, ends the restore
    // with nullopt.
    if (box.clickedButton() != box.button(QMessageBox::Yes)) {
        return std::nullopt;
    }
    // The configuration files are restored only on an explicit Yes; Cancel at this last step still
    // abandons the whole restore, even though the folder and the replacement were already
    // confirmed.
    const QMessageBox::StandardButton config =
        ask_yes_no_cancel(parent, language, tr_text(language, QStringLiteral("restore_config_title")),
                          tr_text(language, QStringLiteral("restore_config_question")), QMessageBox::No);
    if (config == QMessageBox::Cancel) {
        return std::nullopt;
    }
    return RestoreChoice{path, config == QMessageBox::Yes};
}

} // namespace tarnis
