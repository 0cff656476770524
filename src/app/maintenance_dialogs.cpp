/*
 * Provides the maintenance entries' dialogs: choosing offline packages, checking the chosen paths,
 * asking for the registry token in a masked field, and showing the registry's refusal with a
 * choice to log in. Each function builds its Qt dialog locally with texts translated by tr_text,
 * runs it through exec_dialog and returns only the user's answer, leaving all work to the caller.
 * The object names set on each dialog and button let other code find them.
 */
#include "app/maintenance_dialogs.h"

#include "app/dialogs.h"
#include "app/i18n.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace tarnis {

namespace {

// Qt may report no Downloads location, or one that is not an existing folder; in either case the
// chooser starts in the home folder.
QString offline_package_start_folder() {
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return !downloads.isEmpty() && QFileInfo(downloads).isDir() ? downloads : QDir::homePath();
}

} // namespace

// ExistingFiles lets the user pick several files that already exist. Nothing is validated here;
// is_offline_package_choice judges the returned list.
QStringList choose_offline_packages(QWidget* parent, const QString& language) {
    QFileDialog dialog(parent, tr_text(language, QStringLiteral("offline_update_select_title")),
                       offline_package_start_folder(),
                       tr_text(language, QStringLiteral("offline_update_filter")));
    dialog.setObjectName(QStringLiteral("offline_update_select"));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (exec_dialog(dialog) != QDialog::Accepted) {
        return {};
    }
    QStringList chosen;
    // Paths are returned with the platform's separators, so on Windows "C:/x/a.zip" becomes
    // "C:\x\a.zip".
    for (const QString& path : dialog.selectedFiles()) {
        chosen << QDir::toNativeSeparators(path);
    }
    return chosen;
}

// Every entry must pass, so one bad path rejects the whole choice. For example, an existing
// "pack.ZIP" alone gives true, while adding "notes.txt" gives false.
bool is_offline_package_choice(const QStringList& paths) {
    if (paths.isEmpty()) {
        return false;
    }
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!info.isFile() || !path.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive)) {
            return false;
        }
    }
    return true;
}

std::optional<QString> ask_registry_token(QWidget* parent, const QString& language) {
    QInputDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("ghcr_login"));
    dialog.setWindowIcon(app_icon());
    dialog.setWindowTitle(tr_text(language, QStringLiteral("ghcr_login_title")));
    dialog.setLabelText(tr_text(language, QStringLiteral("ghcr_token")));
    dialog.setInputMode(QInputDialog::TextInput);
    fit_width_to_title(dialog);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setOkButtonText(tr_text(language, QStringLiteral("button_ok")));
    dialog.setCancelButtonText(tr_text(language, QStringLiteral("button_cancel")));
    const bool accepted = exec_dialog(dialog) == QDialog::Accepted;
    // Surrounding blanks are dropped, so " abc " becomes "abc" and an input of only spaces counts
    // as empty.
    QString token = dialog.textValue().trimmed();
    // The dialog's own copy goes first; the returned one lives only as long as the login runs.
    dialog.setTextValue(QString());
    if (!accepted || token.isEmpty()) {
        return std::nullopt;
    }
    return token;
}

bool ask_ghcr_login_after_unauthorized(QWidget* parent, const QString& language, const QString& message) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("ghcr_unauthorized"));
    dialog.setWindowTitle(tr_text(language, QStringLiteral("error")));
    dialog.setWindowIcon(app_icon());
    // The fixed numbers are passed to bounded_size as given.
    dialog.resize(bounded_size(720, 560, 420, 300));
    auto* layout = new QVBoxLayout(&dialog);
    auto* body = new QPlainTextEdit(&dialog);
    body->setObjectName(QStringLiteral("message_text"));
    body->setReadOnly(true);
    // Without wrapping, long lines of the registry's message scroll sideways instead of breaking.
    body->setLineWrapMode(QPlainTextEdit::NoWrap);
    body->setPlainText(message.isEmpty() ? tr_text(language, QStringLiteral("unknown_error")) : message);
    layout->addWidget(body, 1);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    localize_dialog_buttons(*box, language);
    QPushButton* login =
        box->addButton(tr_text(language, QStringLiteral("ghcr_login_now")), QDialogButtonBox::AcceptRole);
    login->setObjectName(QStringLiteral("ghcr_login_now"));
    login->setDefault(true);
    login->setAutoDefault(true);
    bool login_chosen = false;
    // OK and the login button both close the dialog through accept, so the dialog's result cannot
    // tell them apart; the flag records which was clicked. Closing the window any other way leaves
    // it false. The reference capture stays valid because the dialog lives until this function
    // returns.
    QObject::connect(box, &QDialogButtonBox::clicked, &dialog, [&](QAbstractButton* button) {
        login_chosen = button == login;
        dialog.accept();
    });
    layout->addWidget(box);
    exec_dialog(dialog);
    return login_chosen;
}

} // namespace tarnis
