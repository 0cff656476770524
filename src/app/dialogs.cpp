/*
 * Provides the window's dialogs and the hook that lets tests answer them. Every dialog built here
 * runs through exec_dialog, which either runs it modally or hands it to the oldest answer in a
 * process-wide queue, then reads back the dialog's result. Message boxes and button boxes have
 * their Yes, No, OK and Cancel labels replaced through tr_text. bounded_size clamps sizes to the
 * primary screen, and fit_width_to_title uses it to widen a dialog to fit its title.
 */
#include "app/dialogs.h"

#include "app/i18n.h"
#include "config/paths.h"

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QSpacerItem>
#include <QTextDocument>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextEdit>
#include <QVBoxLayout>

#include <deque>

namespace tarnis {

namespace {

// A function-local static, so the queue is created on first use and shared by every caller;
// nothing guards it, which is why it belongs to the user-interface thread.
std::deque<DialogAnswer>& preset_answers() {
    static std::deque<DialogAnswer> answers;
    return answers;
}

} // namespace

void preset_next_dialog_answer(DialogAnswer answer) {
    // Answers are appended at the back and taken from the front, so they are used first-in,
    // first-out.
    preset_answers().push_back(std::move(answer));
}

// Dropping unused answers keeps one test's leftovers from answering the next test's dialogs.
void clear_preset_dialog_answers() {
    preset_answers().clear();
}

int exec_dialog(QDialog& dialog) {
    if (preset_answers().empty()) {
        return dialog.exec();
    }
    // The answer leaves the queue before it runs, so a dialog opened from inside it takes the next
    // preset answer, not this one.
    const DialogAnswer answer = std::move(preset_answers().front());
    preset_answers().pop_front();
    answer(dialog);
    // Whatever the answer did (accept, reject or a button click) sets the result, so callers see
    // the same value a modal run would give.
    return dialog.result();
}

QIcon app_icon() {
    // The application's icon is preferred; the file is loaded only when none is set yet.
    const QIcon own = QGuiApplication::windowIcon();
    return own.isNull() ? QIcon(app_icon_path()) : own;
}

void localize_message_box_buttons(QMessageBox& box, const QString& language) {
    // Buttons the box does not have are skipped, because box.button returns null for them.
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

void localize_dialog_buttons(QDialogButtonBox& box, const QString& language) {
    const std::pair<QDialogButtonBox::StandardButton, const char*> labels[] = {
        {QDialogButtonBox::Yes, "button_yes"},
        {QDialogButtonBox::No, "button_no"},
        {QDialogButtonBox::Ok, "button_ok"},
        {QDialogButtonBox::Cancel, "button_cancel"},
    };
    for (const auto& [button, key] : labels) {
        if (QPushButton* b = box.button(button)) {
            b->setText(tr_text(language, QString::fromLatin1(key)));
        }
    }
}

QSize bounded_size(int width, int height, int min_width, int min_height, int margin_width, int margin_height) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, the requested size is returned as is, and the minimum is not
    // applied either.
    if (!screen) {
        return {width, height};
    }
    const QRect available = screen->availableGeometry();
    // The maximum never drops below the minimum, so on a small screen the minimum wins. With the
    // defaults on a 1366x768 area, the limits are 1270x628: 720x560 passes unchanged, and 1600x900
    // becomes 1270x628.
    const int max_width = std::max(min_width, available.width() - margin_width);
    const int max_height = std::max(min_height, available.height() - margin_height);
    return {std::max(min_width, std::min(width, max_width)), std::max(min_height, std::min(height, max_height))};
}

void fit_width_to_title(QWidget& dialog) {
    // The title bar's font is the window manager's: take the dialog's own in bold as its measure,
    // with a fifth more for a larger one, and the room for the icon and the three buttons.
    QFont title_font = dialog.font();
    title_font.setBold(true);
    const int text = QFontMetrics(title_font).horizontalAdvance(dialog.windowTitle());
    // For example, a title 300 px wide needs 300 + 60 + 160 = 520 px.
    const int needed = text + text / 5 + TITLE_BAR_DECORATION_WIDTH;
    // Only the width matters here: passing zero for the height and both minimums clamps it to the
    // screen width less the default margin.
    const int width = bounded_size(needed, 0, 0, 0).width();
    // A dialog whose layout sets its size (QInputDialog's does) takes its minimum from the layout,
    // so the width goes into the layout as a strut; QInputDialog builds its layout only when it is
    // shown, around its label, which then carries the width.
    const int margins = dialog.style()->pixelMetric(QStyle::PM_LayoutLeftMargin) +
                        dialog.style()->pixelMetric(QStyle::PM_LayoutRightMargin);
    if (QLayout* layout = dialog.layout()) {
        // The strut is made narrower by the layout's margins, because the layout adds them back
        // around it.
        layout->addItem(new QSpacerItem(width - margins, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    } else if (auto* label = dialog.findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        // The label's minimum is only ever raised, never lowered below an existing larger one.
        label->setMinimumWidth(std::max(label->minimumWidth(), width - margins));
    }
    // An existing larger minimum width is kept.
    if (dialog.minimumWidth() < width) {
        dialog.setMinimumWidth(width);
    }
}

namespace {

// The scrollable dialog behind both the message and the question: optional message label, the
// details in a read-only text area, localised standard buttons.
QDialogButtonBox::StandardButton run_scrollable_dialog(QWidget* parent, const QString& language, const QString& title,
                                                       const QString& message, const QString& details, bool markdown,
                                                       QDialogButtonBox::StandardButtons buttons,
                                                       QDialogButtonBox::StandardButton default_button) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("scrollable_message"));
    dialog.setWindowTitle(title);
    dialog.setWindowIcon(app_icon());
    // The dialog asks for 720x560, clamped to the screen but never below 420x300.
    dialog.resize(bounded_size(720, 560, 420, 300));
    auto* layout = new QVBoxLayout(&dialog);
    if (!message.isEmpty()) {
        auto* label = new QLabel(message, &dialog);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    // Empty details show the localised unknown_error text instead of a blank area.
    const QString text = details.isEmpty() ? tr_text(language, QStringLiteral("unknown_error")) : details;
    QWidget* body = nullptr;
    if (markdown) {
        // The plain text view lays a Markdown document out without its list bullets and indents.
        auto* rich = new QTextEdit(&dialog);
        rich->setReadOnly(true);
        rich->setLineWrapMode(QTextEdit::NoWrap);
        rich->setMarkdown(text);
        body = rich;
    } else {
        auto* plain = new QPlainTextEdit(&dialog);
        plain->setReadOnly(true);
        plain->setLineWrapMode(QPlainTextEdit::NoWrap);
        plain->setPlainText(text);
        body = plain;
    }
    body->setObjectName(QStringLiteral("message_text"));
    // The stretch factor 1 gives all extra height to the text area; the label and buttons keep
    // their size.
    layout->addWidget(body, 1);
    auto* box = new QDialogButtonBox(buttons, &dialog);
    localize_dialog_buttons(*box, language);
    if (QPushButton* preferred = box->button(default_button)) {
        preferred->setDefault(true);
    }
    QDialogButtonBox::StandardButton pressed = QDialogButtonBox::NoButton;
    // Any button, No included, accepts the dialog, so the answer travels in pressed rather than in
    // the dialog's result; closing the window leaves NoButton, which ask_scrollable_question reads
    // as false.
    QObject::connect(box, &QDialogButtonBox::clicked, &dialog, [&](QAbstractButton* button) {
        pressed = box->standardButton(button);
        dialog.accept();
    });
    layout->addWidget(box);
    exec_dialog(dialog);
    return pressed;
}

} // namespace

void show_scrollable_message(QWidget* parent, const QString& language, const QString& title, const QString& text,
                             bool markdown) {
    // An empty message means no label is added: the text area stands alone above OK.
    run_scrollable_dialog(parent, language, title, QString(), text, markdown, QDialogButtonBox::Ok, QDialogButtonBox::Ok);
}

bool ask_scrollable_question(QWidget* parent, const QString& language, const QString& title, const QString& message,
                             const QString& details) {
    return run_scrollable_dialog(parent, language, title, message, details, false,
                                 QDialogButtonBox::Yes | QDialogButtonBox::No,
                                 QDialogButtonBox::Yes) == QDialogButtonBox::Yes;
}

QMessageBox::StandardButton ask_message_box(QWidget* parent, const QString& language, QMessageBox::Icon icon,
                                            const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton default_button,
                                            QMessageBox::StandardButton escape_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setWindowIcon(app_icon());
    box.setDefaultButton(default_button);
    box.setEscapeButton(escape_button);
    localize_message_box_buttons(box, language);
    const int answer = exec_dialog(box);
    // With no clicked button, as when the window was closed, the escape button is returned, so
    // closing counts the same as Escape.
    if (box.clickedButton() == nullptr) {
        return escape_button;
    }
    return static_cast<QMessageBox::StandardButton>(answer);
}

bool ask_question(QWidget* parent, const QString& language, const QString& title, const QString& text) {
    // No is both default and escape, so Enter and Escape both answer No.
    return ask_message_box(parent, language, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                           QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

bool ask_warning_question(QWidget* parent, const QString& language, const QString& title, const QString& text) {
    return ask_message_box(parent, language, QMessageBox::Warning, title, text, QMessageBox::Yes | QMessageBox::No,
                           QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void show_information(QWidget* parent, const QString& language, const QString& title, const QString& text) {
    ask_message_box(parent, language, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok,
                    QMessageBox::Ok);
}

void show_address_to_copy(QWidget* parent, const QString& language, const QString& title,
                          const QString& message, const QString& address) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("address_to_copy"));
    dialog.setWindowTitle(title);
    dialog.setWindowIcon(app_icon());
    dialog.setMinimumWidth(420);
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(message, &dialog);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* field = new QLineEdit(address, &dialog);
    field->setObjectName(QStringLiteral("address"));
    field->setReadOnly(true);
    // The field is as wide as the address plus 24 px, capped at 640 px: an address 300 px wide
    // gives 324.
    field->setMinimumWidth(std::min(field->fontMetrics().horizontalAdvance(address) + 24, 640));
    field->selectAll();
    layout->addWidget(field);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    localize_dialog_buttons(*box, language);
    QPushButton* copy =
        box->addButton(tr_text(language, QStringLiteral("copy_tooltip")), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("copy_address"));
    // Copying leaves the dialog open, so the address stays in view until the user is done with it.
    copy->setAutoDefault(false);
    QObject::connect(copy, &QPushButton::clicked, &dialog,
                     [address] { QGuiApplication::clipboard()->setText(address); });
    QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    box->button(QDialogButtonBox::Ok)->setDefault(true);
    layout->addWidget(box);
    exec_dialog(dialog);
}

} // namespace tarnis
