#pragma once

// The two-phase offer of an online release: first the manager alone, then the Docker components,
// each with its components, its change log and the three decisions.

#include "updates/release_records.h"
#include "updates/update_offer.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

namespace tarnis {

inline const QString UPDATE_PHASE_MANAGER = QStringLiteral("manager");
inline const QString UPDATE_PHASE_COMPONENTS = QStringLiteral("components");

inline const QString UPDATE_ACTION_INSTALL = QStringLiteral("install");
inline const QString UPDATE_ACTION_SKIP = QStringLiteral("skip");
inline const QString UPDATE_ACTION_LATER = QStringLiteral("later");

// A component's name in the dialog: its label for the known components, else the key itself.
QString update_component_label(const QString& key);

// The changes a phase shows: the manager alone in the manager phase, every other component in the
// components phase, in the given order.
QList<ComponentChange> phase_changes(const QList<ComponentChange>& changes, const QString& phase);

// One line in the user's language that says whose change log could not be loaded and why.
QString change_log_problem_line(const QString& language, const QString& key, const FetchProblem& problem);

// The change log the dialog shows for the listed components: their excerpts combined (Markdown),
// and a line for each one that could not be loaded, in the order of `keys`.
struct DialogChangeLog {
    QString text;
    QStringList problems;
};
DialogChangeLog update_dialog_change_log(const QString& language, const UpdateInfo& release,
                                         const QStringList& keys);

class UpdateDialog : public QDialog {
    Q_OBJECT

public:
    // `changes` are the lines of this phase; `current_manager_version` is the running manager's.
    UpdateDialog(const QString& language, const UpdateInfo& release, const QString& phase,
                 const QList<ComponentChange>& changes, const QString& current_manager_version,
                 QWidget* parent = nullptr);

    // "install", "skip" or "later"; closing the dialog any other way counts as "later".
    QString action() const { return _action; }

private:
    QString _action = UPDATE_ACTION_LATER;
};

} // namespace tarnis
