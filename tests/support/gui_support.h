#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace tarnis::test {

// Answers modal dialogs as they open: `handler` gets each new modal widget (and must close it).
// Keeps watching until the object is destroyed.
class DialogAnswerer : public QObject {
public:
    explicit DialogAnswerer(std::function<void(QWidget*)> handler) : _handler(std::move(handler)) {
        connect(&_timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && modal != _last) {
                _last = modal;
                ++seen;
                _handler(modal);
            }
        });
        _timer.start(5);
    }

    int seen = 0;

private:
    std::function<void(QWidget*)> _handler;
    QPointer<QWidget> _last;
    QTimer _timer;
};

// The visible text of a dialog: a message box's text or a scrollable message's text field.
inline QString dialog_text(QWidget* dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        return box->text();
    }
    if (auto* text = dialog->findChild<QPlainTextEdit*>()) {
        return text->toPlainText();
    }
    return {};
}

// Presses a message box's button, or closes any other dialog.
inline void press(QWidget* dialog, QMessageBox::StandardButton button) {
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        if (QAbstractButton* b = box->button(button)) {
            b->click();
            return;
        }
    }
    if (auto* d = qobject_cast<QDialog*>(dialog)) {
        d->accept();
    }
}

} // namespace tarnis::test
