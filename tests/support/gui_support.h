#pragma once

#include "app/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPlainTextEdit>

#include <functional>

namespace tarnis::test {

// Answers every dialog the window's dialog helpers run while the object lives: `handler` gets each
// dialog before it would be shown and must answer it (press a button or close it). Nothing polls:
// the answer is preset for the next dialog and set again once it has been used.
class DialogAnswerer {
public:
    explicit DialogAnswerer(std::function<void(QWidget*)> handler) : _handler(std::move(handler)) { preset(); }
    ~DialogAnswerer() { clear_preset_dialog_answers(); }
    DialogAnswerer(const DialogAnswerer&) = delete;
    DialogAnswerer& operator=(const DialogAnswerer&) = delete;

    int seen = 0;

private:
    void preset() {
        preset_next_dialog_answer([this](QDialog& dialog) {
            ++seen;
            preset();
            _handler(&dialog);
        });
    }

    std::function<void(QWidget*)> _handler;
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
