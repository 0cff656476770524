#pragma once

#include "app/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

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
    // A Markdown message is shown rendered in a rich text field.
    if (auto* text = dialog->findChild<QTextEdit*>(QStringLiteral("message_text"))) {
        return text->toPlainText();
    }
    // An error that is all summary has no details field.
    if (auto* summary = dialog->findChild<QLabel*>(QStringLiteral("error_summary"))) {
        return summary->text();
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

// Ends a modal dialog that stays open unanswered and fails the running test: a test that meets a
// dialog it did not expect (a quit path asking a question, say) fails within `limit_ms` instead of
// waiting in the dialog's event loop until the test runner gives up.
class ModalWatchdog : public QObject {
public:
    explicit ModalWatchdog(int limit_ms = 15'000) {
        connect(&_timer, &QTimer::timeout, this, [this, limit_ms] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal != _modal) {
                _modal = modal;
                _open.start();
                return;
            }
            if (!modal || _open.elapsed() < limit_ms) {
                return;
            }
            const QString text = dialog_text(modal);
            _modal = nullptr;
            if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                dialog->done(QDialog::Rejected);
            } else {
                modal->close();
            }
            QTest::qFail(
                qPrintable(QStringLiteral("a dialog stayed open unanswered and was closed: ") + text),
                __FILE__, __LINE__);
        });
        _timer.start(100);
    }

private:
    QPointer<QWidget> _modal;
    QElapsedTimer _open;
    QTimer _timer;
};

} // namespace tarnis::test
