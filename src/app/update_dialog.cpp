/*
 * Builds the modal offer of one update phase and the helpers that prepare its content.
 * phase_changes splits a release's component changes between the manager phase and the components
 * phase. The dialog lists the phase's lines, collects their keys and passes them to
 * update_dialog_change_log, which takes each key's change log excerpt from the release or, failing
 * that, a translated line saying why it could not be loaded. The pressed button is stored in
 * _action before the dialog closes, and the caller reads it through action().
 */
#include "app/update_dialog.h"

#include "app/dialogs.h"
#include "app/i18n.h"
#include "updates/change_logs.h"
#include "updates/version.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace tarnis {

namespace {

// Headings are the parent's font at demibold weight.
QLabel* heading_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

} // namespace

QString update_component_label(const QString& key) {
    // A linear search of CHANGE_LOG_COMPONENTS; an unknown key comes back unchanged, so "foo"
    // shows as "foo".
    for (const ComponentLabel& component : CHANGE_LOG_COMPONENTS) {
        if (component.key == key) {
            return component.label;
        }
    }
    return key;
}

QList<ComponentChange> phase_changes(const QList<ComponentChange>& changes, const QString& phase) {
    const bool manager_phase = phase == UPDATE_PHASE_MANAGER;
    QList<ComponentChange> shown;
    for (const ComponentChange& change : changes) {
        // Comparing the two booleans keeps only the "manager" change in the manager phase and
        // every other change in any other phase, so any phase text other than UPDATE_PHASE_MANAGER
        // yields the non-manager changes.
        if ((change.key == QLatin1String("manager")) == manager_phase) {
            shown.append(change);
        }
    }
    return shown;
}

QString change_log_problem_line(const QString& language, const QString& key, const FetchProblem& problem) {
    QString reason;
    switch (problem.kind) {
    case FetchFailure::HttpStatus:
        reason = tr_text(language, QStringLiteral("changelog_reason_http"),
                         {{QStringLiteral("status"), QString::number(problem.http_status)}});
        break;
    case FetchFailure::Unreachable:
        reason = tr_text(language, QStringLiteral("changelog_reason_unreachable"));
        break;
    case FetchFailure::TimedOut:
        reason = tr_text(language, QStringLiteral("changelog_reason_timeout"));
        break;
    // No failure kind and an unclassified failure share the generic reason text.
    case FetchFailure::None:
    case FetchFailure::Other:
        reason = tr_text(language, QStringLiteral("changelog_reason_other"));
        break;
    }
    return tr_text(language, QStringLiteral("changelog_unavailable_line"),
                   {{QStringLiteral("name"), update_component_label(key)}, {QStringLiteral("reason"), reason}});
}

DialogChangeLog update_dialog_change_log(const QString& language, const UpdateInfo& release,
                                         const QStringList& keys) {
    QMap<QString, QString> excerpts;
    QStringList problems;
    for (const QString& key : keys) {
        const QString text = release.change_log_texts.value(key);
        // A whitespace-only excerpt counts as missing; a key with neither text nor a recorded
        // problem adds nothing at all.
        if (!text.trimmed().isEmpty()) {
            // QMap keeps its entries sorted by key, so the excerpts reach combine_change_log_texts
            // in key order, not in the order of keys.
            excerpts.insert(key, text);
        } else if (release.change_log_problems.contains(key)) {
            problems.append(change_log_problem_line(language, key, release.change_log_problems.value(key)));
        }
    }
    return {combine_change_log_texts(excerpts), problems};
}

UpdateDialog::UpdateDialog(const QString& language, const UpdateInfo& release, const QString& phase,
                           const QList<ComponentChange>& changes, const QString& current_manager_version,
                           QWidget* parent)
    : QDialog(parent) {
    // This flag chooses the title, the message, the note and the install button text.
    const bool manager_phase = phase == UPDATE_PHASE_MANAGER;
    const auto text = [&language](const char* key, const TrArgs& args = {}) {
        return tr_text(language, QString::fromLatin1(key), args);
    };
    setObjectName(QStringLiteral("update_dialog"));
    setModal(true);
    setWindowIcon(app_icon());
    setWindowTitle(text(manager_phase ? "update_manager_phase_title" : "update_components_phase_title"));
    auto* layout = new QVBoxLayout(this);

    auto* message = new QLabel(manager_phase ? text("update_manager_phase_message",
                                                    {{QStringLiteral("current"), current_manager_version},
                                                     {QStringLiteral("latest"), release.version}})
                                             : text("update_components_phase_message"),
                               this);
    message->setObjectName(QStringLiteral("update_message"));
    message->setWordWrap(true);
    layout->addWidget(message);

    QStringList keys;
    QStringList lines;
    for (const ComponentChange& change : changes) {
        keys.append(change.key);
        lines.append(
            text("update_component_line", {{QStringLiteral("name"), update_component_label(change.key)},
                                           {QStringLiteral("current"), change.current},
                                           {QStringLiteral("latest"), change.target}}));
    }
    // The heading and the list appear only when the phase has at least one change.
    if (!lines.isEmpty()) {
        layout->addWidget(heading_label(text("update_components_heading"), this));
        auto* list = new QLabel(lines.join(QLatin1Char('\n')), this);
        list->setObjectName(QStringLiteral("update_components"));
        // Plain text stops QLabel from guessing rich text and interpreting markup in component
        // names or versions.
        list->setTextFormat(Qt::PlainText);
        layout->addWidget(list);
    }

    auto* note =
        new QLabel(text(manager_phase ? "update_manager_phase_note" : "update_components_phase_note"), this);
    note->setObjectName(QStringLiteral("update_note"));
    note->setWordWrap(true);
    layout->addWidget(note);

    const DialogChangeLog change_log = update_dialog_change_log(language, release, keys);
    // One heading covers both the problem lines and the change log box, and it is shown when
    // either of them is present.
    if (!change_log.text.isEmpty() || !change_log.problems.isEmpty()) {
        layout->addWidget(heading_label(text("update_changelog_heading"), this));
    }
    if (!change_log.problems.isEmpty()) {
        auto* problems = new QLabel(change_log.problems.join(QLatin1Char('\n')), this);
        problems->setObjectName(QStringLiteral("update_change_log_problems"));
        problems->setTextFormat(Qt::PlainText);
        problems->setWordWrap(true);
        layout->addWidget(problems);
    }
    if (!change_log.text.isEmpty()) {
        auto* box = new QTextEdit(this);
        box->setObjectName(QStringLiteral("update_change_log"));
        box->setReadOnly(true);
        box->setLineWrapMode(QTextEdit::WidgetWidth);
        box->setMinimumHeight(220);
        box->setMarkdown(change_log.text);
        // Stretch factor 1 gives the change log all spare height; without a change log, the
        // stretch below keeps the buttons at the bottom.
        layout->addWidget(box, 1);
    } else {
        layout->addStretch(1);
    }

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* install = buttons->addButton(
        text(manager_phase ? "update_manager_phase_install" : "update_components_phase_install"),
        QDialogButtonBox::AcceptRole);
    install->setObjectName(QStringLiteral("update_install"));
    install->setDefault(true);
    // Skip also calls accept(), so the dialog's result code cannot tell skip from install; only
    // action() can.
    QPushButton* skip = buttons->addButton(text("update_skip"), QDialogButtonBox::DestructiveRole);
    skip->setObjectName(QStringLiteral("update_skip"));
    QPushButton* later = buttons->addButton(text("update_later"), QDialogButtonBox::RejectRole);
    later->setObjectName(QStringLiteral("update_later"));
    connect(install, &QPushButton::clicked, this, [this] {
        _action = UPDATE_ACTION_INSTALL;
        accept();
    });
    connect(skip, &QPushButton::clicked, this, [this] {
        _action = UPDATE_ACTION_SKIP;
        accept();
    });
    connect(later, &QPushButton::clicked, this, [this] {
        // Closing the window or pressing Escape also rejects and leaves _action at its starting
        // value "later".
        _action = UPDATE_ACTION_LATER;
        reject();
    });
    layout->addWidget(buttons);

    resize(bounded_size(720, 620, 480, 360));
}

} // namespace tarnis
