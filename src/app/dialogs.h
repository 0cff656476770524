#pragma once

#include <QIcon>
#include <QMessageBox>
#include <QSize>
#include <QString>

#include <functional>

class QDialog;
class QDialogButtonBox;
class QWidget;

namespace tarnis {

// The window's own dialogs; their standard buttons carry the texts of the current language.

// The application icon: the application's own once it is set, so the file is decoded once.
QIcon app_icon();

// A size that fits the primary screen: the desired size cut to the available area less the margin,
// and raised to the minimum.
QSize bounded_size(int width, int height, int min_width = 420, int min_height = 280, int margin_width = 96,
                   int margin_height = 140);

// Window managers cut a title that is wider than its window ("Confir... eanup"): a small dialog
// gets at least the width its title needs, with room for the title bar's icon and buttons, within
// the screen. Call once, after the title and the contents are set.
inline constexpr int TITLE_BAR_DECORATION_WIDTH = 160;
void fit_width_to_title(QWidget& dialog);

// A text that may be long, in a scrollable, selectable text field (Markdown when asked for).
void show_scrollable_message(QWidget* parent, const QString& language, const QString& title, const QString& text,
                             bool markdown = false);

// A question with a message and long details below it; Yes is the default. True for Yes.
bool ask_scrollable_question(QWidget* parent, const QString& language, const QString& title, const QString& message,
                             const QString& details);

// A message box with the given buttons; returns the button chosen (Escape gives `escape_button`).
QMessageBox::StandardButton ask_message_box(QWidget* parent, const QString& language, QMessageBox::Icon icon,
                                            const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton default_button,
                                            QMessageBox::StandardButton escape_button);

// A Yes/No question whose default answer is No.
bool ask_question(QWidget* parent, const QString& language, const QString& title, const QString& text);

// A Yes/No warning whose default answer is No.
bool ask_warning_question(QWidget* parent, const QString& language, const QString& title, const QString& text);

void show_information(QWidget* parent, const QString& language, const QString& title, const QString& text);

// A message about an address the user has to open by hand: the message, the address selected in a
// read-only field, a "Copy" button that puts it on the clipboard, and OK.
void show_address_to_copy(QWidget* parent, const QString& language, const QString& title,
                          const QString& message, const QString& address);

// Tests answer dialogs in advance instead of racing the event loop for the modal widget: a preset
// answer receives the next dialog that would run, fully built but not shown, and answers it
// synchronously (presses one of its buttons or closes it). Preset answers are used in the order
// they were given; the user-interface thread only.
using DialogAnswer = std::function<void(QDialog& dialog)>;
void preset_next_dialog_answer(DialogAnswer answer);
void clear_preset_dialog_answers();

// Runs a dialog modally, or hands it to the next preset answer; returns the dialog's result.
int exec_dialog(QDialog& dialog);

// Relabel the Yes, No, OK and Cancel buttons of a message box or button box with the current
// language; only the window's own dialogs use them, Qt's static message boxes keep Qt's texts.
void localize_message_box_buttons(QMessageBox& box, const QString& language);
void localize_dialog_buttons(QDialogButtonBox& box, const QString& language);

} // namespace tarnis
