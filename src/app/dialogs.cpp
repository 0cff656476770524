#include "app/dialogs.h"

#include "app/i18n.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnis {

void localize_message_box_buttons(QMessageBox& box, const QString& language) {
    const std::pair<QMessageBox::StandardButton, const char*> labels[] = {
        {QMessageBox::Yes, "button_yes"}, {QMessageBox::No, "button_no"},
        {QMessageBox::Ok, "button_ok"},   {QMessageBox::Cancel, "button_cancel"},
    };
    for (const auto& [button, key] : labels) {
        if (QAbstractButton* b = box.button(button)) {
            b->setText(tr_text(language, QString::fromLatin1(key)));
        }
    }
}

void show_scrollable_message(QWidget* parent, const QString& language, const QString& title, const QString& text,
                             QMessageBox::Icon icon) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("scrollable_message"));
    dialog.setWindowTitle(title);
    dialog.resize(640, 420);
    auto* layout = new QVBoxLayout(&dialog);
    auto* header = new QHBoxLayout();
    if (icon != QMessageBox::NoIcon) {
        auto* picture = new QLabel(&dialog);
        const QStyle::StandardPixmap pixmaps[] = {QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxInformation,
                                                  QStyle::SP_MessageBoxWarning, QStyle::SP_MessageBoxCritical,
                                                  QStyle::SP_MessageBoxQuestion};
        const int index = std::clamp(static_cast<int>(icon), 0, 4);
        picture->setPixmap(dialog.style()->standardIcon(pixmaps[index]).pixmap(32, 32));
        header->addWidget(picture, 0, Qt::AlignTop);
    }
    auto* body = new QPlainTextEdit(&dialog);
    body->setObjectName(QStringLiteral("message_text"));
    body->setReadOnly(true);
    body->setPlainText(text);
    header->addWidget(body, 1);
    layout->addLayout(header, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(tr_text(language, QStringLiteral("button_ok")));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    dialog.exec();
}

QMessageBox::StandardButton ask_message_box(QWidget* parent, const QString& language, QMessageBox::Icon icon,
                                            const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton default_button,
                                            QMessageBox::StandardButton escape_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setDefaultButton(default_button);
    box.setEscapeButton(escape_button);
    localize_message_box_buttons(box, language);
    const int answer = box.exec();
    if (box.clickedButton() == nullptr) {
        return escape_button;
    }
    return static_cast<QMessageBox::StandardButton>(answer);
}

bool ask_question(QWidget* parent, const QString& language, const QString& title, const QString& text) {
    return ask_message_box(parent, language, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                           QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void show_information(QWidget* parent, const QString& language, const QString& title, const QString& text) {
    ask_message_box(parent, language, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok,
                    QMessageBox::Ok);
}

} // namespace tarnis
