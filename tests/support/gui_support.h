#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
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
