#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tarnis {

class LogView;

// The row under the log pane's header: the search field with its step buttons and match count,
// the "matching lines only" switch and "Save logs". It drives one LogView.
class LogSearchBar : public QWidget {
    Q_OBJECT

public:
    LogSearchBar(LogView* view, const QString& language, QWidget* parent = nullptr);

    // Sets every text again in `language`.
    void retranslate(const QString& language);

    QLineEdit* search_field() const { return _field; }
    QToolButton* previous_button() const { return _previous; }
    QToolButton* next_button() const { return _next; }
    QLabel* count_label() const { return _count; }
    QCheckBox* matching_only_box() const { return _matching_only; }
    QPushButton* save_button() const { return _save; }

Q_SIGNALS:
    void save_requested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _update_count();

    LogView* _view;
    QString _language;
    QLineEdit* _field;
    QToolButton* _previous;
    QToolButton* _next;
    QLabel* _count;
    QCheckBox* _matching_only;
    QPushButton* _save;
};

} // namespace tarnis
