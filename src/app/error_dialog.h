#pragma once

#include <QString>

class QWidget;

namespace tarnis {

// The line that says what went wrong in a failed operation's output: the last error line a
// deployment script wrote, without its time stamp and its "FEHLER:" (or "ERROR:", "ERREUR:",
// "ERRORE:") prefix; else the first non-blank line. Empty for an empty text.
QString error_summary(const QString& output);

// A failure for the user: the summary first, wrapped to the dialog's width, and the whole output
// behind a "Details" button (none for a one-line text). Labels in `language`.
void show_error_message(QWidget* parent, const QString& language, const QString& title, const QString& text);

} // namespace tarnis
