#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

namespace tarnis {

// The window's own dialogs; their standard buttons carry the texts of the current language.

// A message whose text may be long: shown in a scrollable, selectable text field.
void show_scrollable_message(QWidget* parent, const QString& language, const QString& title, const QString& text,
                             QMessageBox::Icon icon = QMessageBox::Critical);

// A message box with the given buttons; returns the button chosen (Escape gives `escape_button`).
QMessageBox::StandardButton ask_message_box(QWidget* parent, const QString& language, QMessageBox::Icon icon,
                                            const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton default_button,
                                            QMessageBox::StandardButton escape_button);

// A Yes/No question whose default answer is No.
bool ask_question(QWidget* parent, const QString& language, const QString& title, const QString& text);

void show_information(QWidget* parent, const QString& language, const QString& title, const QString& text);

// Relabels the standard buttons of a message box with the current language.
void localize_message_box_buttons(QMessageBox& box, const QString& language);

} // namespace tarnis
