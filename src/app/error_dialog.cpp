// The dialog that reports a failed operation.
#include "app/error_dialog.h"

#include "app/dialogs.h"
#include "app/i18n.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnis {

// Splits on any line ending and scans from the last line back, so the last script error wins. A
// line "ERROR: disk full" gives "disk full". Without such a line, the first non-blank line is
// returned trimmed, and all-blank input gives an empty string.
QString error_summary(const QString& output) {
    // "[2026-03-07 09:05:04] ERREUR: text", as the scripts write their errors in every language.
    static const QRegularExpression script_error(
        QStringLiteral("^\\s*(?:\\[[^\\]]*\\]\\s*)?(?:FEHLER|ERROR|ERREUR|ERRORE):\\s*(\\S.*)$"));
    const QStringList lines = output.split(QRegularExpression(QStringLiteral("\\r\\n|\\r|\\n")));
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QRegularExpressionMatch match = script_error.match(*it);
        if (match.hasMatch()) {
            return match.captured(1).trimmed();
        }
    }
    // Fallback when no line carries a script error prefix.
    for (const QString& line : lines) {
        if (!line.trimmed().isEmpty()) {
            return line.trimmed();
        }
    }
    return {};
}

void show_error_message(QWidget* parent, const QString& language, const QString& title, const QString& text) {
    // Blank text becomes the translated `unknown_error`, so the dialog never shows an empty
    // summary.
    const QString full = text.trimmed().isEmpty() ? tr_text(language, QStringLiteral("unknown_error")) : text.trimmed();
    const QString summary = error_summary(full);

    // The toggle's lambda holds `dialog` by reference; this is valid only while this frame lives,
    // and the connection is tied to `dialog` so it ends with it.
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("error_message"));
    dialog.setWindowTitle(title);
    dialog.setWindowIcon(app_icon());
    // Wide enough for a path in a sentence; a longer line wraps instead of running off the edge.
    dialog.setMinimumWidth(bounded_size(560, 0, 420, 0).width());
    auto* layout = new QVBoxLayout(&dialog);

    auto* label = new QLabel(&dialog);
    label->setObjectName(QStringLiteral("error_summary"));
    label->setTextFormat(Qt::PlainText);
    label->setText(summary);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(label);

    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    localize_dialog_buttons(*box, language);
    // One line is all summary; anything longer is there in full behind the button.
    if (full.contains(QLatin1Char('\n')) || full.contains(QLatin1Char('\r'))) {
        auto* details = new QPlainTextEdit(&dialog);
        details->setObjectName(QStringLiteral("error_details"));
        details->setReadOnly(true);
        details->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        details->setPlainText(full);
        details->setMinimumHeight(220);
        details->hide();
        layout->addWidget(details, 1);

        auto* toggle = box->addButton(tr_text(language, QStringLiteral("error_details_show")),
                                      QDialogButtonBox::ActionRole);
        toggle->setObjectName(QStringLiteral("error_details_button"));
        toggle->setCheckable(true);
        // Showing grows the height to at least `bounded_size`'s height and keeps the width; hiding
        // lets `adjustSize` shrink the dialog back.
        QObject::connect(toggle, &QPushButton::toggled, &dialog, [&dialog, details, toggle, language](bool shown) {
            details->setVisible(shown);
            toggle->setText(tr_text(language, shown ? QStringLiteral("error_details_hide")
                                                    : QStringLiteral("error_details_show")));
            if (shown) {
                dialog.resize(dialog.width(), std::max(dialog.height(), bounded_size(0, 480, 0, 300).height()));
            } else {
                dialog.adjustSize();
            }
        });
    }
    // Made the default button so Enter closes the dialog.
    if (QPushButton* ok = box->button(QDialogButtonBox::Ok)) {
        ok->setDefault(true);
    }
    QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(box);
    exec_dialog(dialog);
}

} // namespace tarnis
