#pragma once

#include <QString>

#include <optional>

class QWidget;

namespace tarnis {

// The questions around backups and restores. Each runs its dialogs through exec_dialog, so tests
// answer them in advance; none starts any work.

// The answer to the backup question before an update: the update script makes the backup itself.
struct UpdateBackupChoice {
    bool create_backup = false;
    bool compress_backup = false;
};

// What a restore was asked to do.
struct RestoreChoice {
    QString backup_path;
    bool restore_config = false;
};

// What a restore replaces, named in the question before it.
struct RestoreTargets {
    QString state_dir;
    QString media_dir;
};

// The warning that a backup holds secrets and customer data, with the current retention; Yes and
// No, No preselected. True only for Yes.
bool confirm_backup_privacy(QWidget* parent, const QString& language, const QString& title,
                            int retention_days);

// The questions before a backup from the maintenance menu: the privacy confirmation, then whether
// to compress it. The compression answer, or nothing when the user stopped.
std::optional<bool> ask_create_backup(QWidget* parent, const QString& language, int retention_days);

// The backup question before an update, titled with the update's label: a backup (Yes preselected),
// after Yes the privacy confirmation and the compression question. Nothing when the user stopped.
std::optional<UpdateBackupChoice> ask_update_backup(QWidget* parent, const QString& language,
                                                    const QString& title, int retention_days);

// A folder chooser (folders only) opened at `start_folder`; empty when nothing was chosen.
QString choose_backup_folder(QWidget* parent, const QString& language, const QString& start_folder);

// The questions before a restore: the backup folder, whether to replace the running data (naming
// the folder and what it replaces), whether to restore root.env and .env too. Nothing when the user
// stopped.
std::optional<RestoreChoice> ask_restore_backup(QWidget* parent, const QString& language,
                                                const QString& backup_root, const RestoreTargets& targets);

} // namespace tarnis
