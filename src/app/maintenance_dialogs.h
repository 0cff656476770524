#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace tarnis {

// The dialogs of the maintenance entries. Each runs through exec_dialog, so tests answer them in
// advance; none starts any work.

// A chooser for several offline packages, opened in the user's Downloads folder (else the home
// folder); empty when nothing was chosen.
QStringList choose_offline_packages(QWidget* parent, const QString& language);

// Whether every chosen path is an existing regular file whose name ends in ".zip" (any case), and
// there is at least one.
bool is_offline_package_choice(const QStringList& paths);

// The registry login's token, typed into a masked field; nothing when the dialog was cancelled or
// the text is blank. The token is trimmed and never shown.
std::optional<QString> ask_registry_token(QWidget* parent, const QString& language);

// The registry's refusal with `message` in a scrollable text, OK and the default "Log in now ..."
// button. True when the user chose to log in.
bool ask_ghcr_login_after_unauthorized(QWidget* parent, const QString& language, const QString& message);

} // namespace tarnis
