/*
 * Builds the search row for one LogView and wires it both ways. The field, the step buttons and
 * the matching-only box call straight into the view. The view's search_changed signal comes back
 * to refresh the count label and the step buttons. The save button only re-emits save_requested
 * for the owner to handle. Every text comes from tr_text by key, so retranslate reruns each setter
 * and ends by redrawing the count, whose wording also depends on the stored language.
 */
#include "app/log_search_bar.h"

#include "app/i18n.h"
#include "app/log_view.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace tarnis {

LogSearchBar::LogSearchBar(LogView* view, const QString& language, QWidget* parent)
    : QWidget(parent), _view(view), _language(language) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _field = new QLineEdit(this);
    _field->setObjectName(QStringLiteral("log_search_field"));
    _field->setClearButtonEnabled(true);
    // The filter lets eventFilter see Shift+Return before the field turns it into returnPressed.
    _field->installEventFilter(this);
    // Stretch factor 1 gives the field all the spare width of the row.
    layout->addWidget(_field, 1);
    _previous = new QToolButton(this);
    _previous->setObjectName(QStringLiteral("log_search_previous"));
    _previous->setText(QStringLiteral("▲"));
    layout->addWidget(_previous);
    _next = new QToolButton(this);
    _next->setObjectName(QStringLiteral("log_search_next"));
    _next->setText(QStringLiteral("▼"));
    layout->addWidget(_next);
    _count = new QLabel(this);
    _count->setObjectName(QStringLiteral("log_search_count"));
    // A minimum width keeps the row from shifting each time the count text changes length.
    _count->setMinimumWidth(90);
    layout->addWidget(_count);
    _matching_only = new QCheckBox(this);
    _matching_only->setObjectName(QStringLiteral("log_matching_only"));
    layout->addWidget(_matching_only);
    layout->addSpacing(12);
    _save = new QPushButton(this);
    _save->setObjectName(QStringLiteral("logs_save"));
    layout->addWidget(_save);

    // Every keystroke re-runs the search in the view; clearing the field ends the search.
    connect(_field, &QLineEdit::textChanged, _view, &LogView::set_search_text);
    connect(_field, &QLineEdit::returnPressed, _view, &LogView::find_next);
    connect(_next, &QToolButton::clicked, _view, &LogView::find_next);
    connect(_previous, &QToolButton::clicked, _view, &LogView::find_previous);
    connect(_matching_only, &QCheckBox::toggled, _view, &LogView::set_matching_only);
    connect(_save, &QPushButton::clicked, this, &LogSearchBar::save_requested);
    // The view emits this after any change to the matches or the current match, including its own
    // changes when lines are prepended, so the count also follows incoming log lines.
    connect(_view, &LogView::search_changed, this, &LogSearchBar::_update_count);
    // Runs after the connections because it ends with _update_count, which reads the view.
    retranslate(language);
}

void LogSearchBar::retranslate(const QString& language) {
    _language = language;
    _field->setPlaceholderText(tr_text(language, QStringLiteral("log_search_placeholder")));
    // The accessible names copy the texts just set, so screen readers get them in the same
    // language.
    _field->setAccessibleName(_field->placeholderText());
    _previous->setToolTip(tr_text(language, QStringLiteral("log_search_previous")));
    _previous->setAccessibleName(_previous->toolTip());
    _next->setToolTip(tr_text(language, QStringLiteral("log_search_next")));
    _next->setAccessibleName(_next->toolTip());
    _matching_only->setText(tr_text(language, QStringLiteral("log_search_matching_only")));
    _save->setText(tr_text(language, QStringLiteral("logs_save")));
    _update_count();
}

// Plain Return is not consumed here, so the field still emits returnPressed and steps forward.
bool LogSearchBar::eventFilter(QObject* watched, QEvent* event) {
    // Shift+Return steps back, as in the search fields of browsers.
    if (watched == _field && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() & Qt::ShiftModifier)) {
            _view->find_previous();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Reads the view's state to fill the label. With no search text the label is empty. With zero
// matches it shows the "none" text. With a current match it shows its position, for example
// current 3 of total 12. Otherwise it shows only the total.
void LogSearchBar::_update_count() {
    const int total = _view->match_count();
    const bool searching = !_view->search_text().isEmpty();
    // The step buttons are enabled only when there is at least one match.
    _previous->setEnabled(total > 0);
    _next->setEnabled(total > 0);
    if (!searching) {
        _count->clear();
    } else if (total == 0) {
        _count->setText(tr_text(_language, QStringLiteral("log_search_none")));
    } else if (_view->current_match_number() > 0) {
        _count->setText(tr_text(_language, QStringLiteral("log_search_position"),
                                {{QStringLiteral("current"), QString::number(_view->current_match_number())},
                                 {QStringLiteral("total"), QString::number(total)}}));
    } else {
        _count->setText(tr_text(_language, QStringLiteral("log_search_count"),
                                {{QStringLiteral("total"), QString::number(total)}}));
    }
}

} // namespace tarnis
