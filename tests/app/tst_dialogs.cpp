/*
 * Checks the shared dialog helpers by answering each dialog from a DialogAnswerer callback and
 * comparing what it showed with what the helper returns. A scrollable question returns true only
 * for Yes and keeps Yes as its default, a scrollable message without text shows "Unknown error",
 * and a warning question preselects No.
 */
#include "app/dialogs.h"
#include "support/gui_support.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

using namespace tarnis;
using tarnis::test::DialogAnswerer;

class DialogsTest : public QObject {
    Q_OBJECT

    // A dialog nobody answers fails its test instead of hanging the run.
    tarnis::test::ModalWatchdog _watchdog;
private Q_SLOTS:
    void scrollable_question_data() {
        QTest::addColumn<QDialogButtonBox::StandardButton>("pressed");
        QTest::addColumn<bool>("answer");
        QTest::newRow("yes") << QDialogButtonBox::Yes << true;
        QTest::newRow("no") << QDialogButtonBox::No << false;
    }
    // The callback records the label, the details text and the buttons, then clicks the row's
    // button; the helper must return true for Yes and false for No.
    void scrollable_question() {
        QFETCH(QDialogButtonBox::StandardButton, pressed);
        QFETCH(bool, answer);
        QString message;
        QString details;
        QStringList buttons;
        bool yes_is_default = false;
        DialogAnswerer answerer([&](QWidget* dialog) {
            message = dialog->findChild<QLabel*>()->text();
            details = tarnis::test::dialog_text(dialog);
            auto* box = dialog->findChild<QDialogButtonBox*>();
            for (QAbstractButton* b : box->buttons()) {
                buttons << b->text();
            }
            yes_is_default = box->button(QDialogButtonBox::Yes)->isDefault();
            box->button(pressed)->click();
        });
        QCOMPARE(ask_scrollable_question(nullptr, QStringLiteral("en"), QStringLiteral("Preparation required"),
                                         QStringLiteral("Prepare now?"), QStringLiteral("docker: not found\nline two")),
                 answer);
        QCOMPARE(message, QStringLiteral("Prepare now?"));
        QCOMPARE(details, QStringLiteral("docker: not found\nline two"));
        // Sorted, because the button box lays out its buttons in an order that depends on the
        // platform style.
        buttons.sort();
        QCOMPARE(buttons, QStringList({"No", "Yes"}));
        QVERIFY(yes_is_default);
    }

    void scrollable_message_without_text_shows_unknown_error() {
        QString shown;
        DialogAnswerer answerer([&](QWidget* dialog) {
            shown = tarnis::test::dialog_text(dialog);
            // With no text the dialog has no message label at all, only the fallback details.
            QVERIFY(dialog->findChild<QLabel*>() == nullptr);
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        show_scrollable_message(nullptr, QStringLiteral("en"), QStringLiteral("Error"), QString());
        QCOMPARE(shown, QStringLiteral("Unknown error"));
    }

    void warning_question_defaults_to_no() {
        bool no_is_default = false;
        DialogAnswerer answerer([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QCOMPARE(box->icon(), QMessageBox::Warning);
            no_is_default = box->defaultButton() == box->button(QMessageBox::No);
            // Clicking the default button acts like Enter, so the question must return false.
            box->defaultButton()->click();
        });
        QVERIFY(!ask_warning_question(nullptr, QStringLiteral("en"), QStringLiteral("Clean Docker"), QStringLiteral("Sure?")));
        QVERIFY(no_is_default);
    }
};

QTEST_MAIN(DialogsTest)
#include "tst_dialogs.moc"
