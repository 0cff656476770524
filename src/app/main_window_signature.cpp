#include "app/code_signature_check.h"
#include "app/dialogs.h"
#include "app/main_window.h"

#include <QCoreApplication>
#include <QDir>

namespace tarnis {

void MainWindow::_check_code_signature() {
    if (!_packaged_build || !_windows_host || !_windows_host->is_windows()) {
        return;
    }
    // WinVerifyTrust reads and hashes the whole executable and may build a certificate chain: far
    // too slow for the UI thread.
    const std::string file = QDir::toNativeSeparators(QCoreApplication::applicationFilePath()).toStdString();
    std::shared_ptr<WindowsHost> host = _windows_host;
    _run_async(
        [host, file](const OutputCallback&) { return QVariant::fromValue(host->code_signature(file)); },
        [this](const QVariant& result) { _on_code_signature_checked(result); });
}

void MainWindow::_on_code_signature_checked(const QVariant& result) {
    // A check that failed with an exception delivers a CommandResult instead; it found nothing.
    if (result.metaType() != QMetaType::fromType<CodeSignatureCheck>() || _allow_exit) {
        return;
    }
    const auto check = result.value<CodeSignatureCheck>();
    if (!code_signature_forbids_running(check)) {
        return;
    }
    // A changed executable is not to be trusted with the stack: nothing more starts while the warning
    // is shown, the stack is not stopped, and the manager ends.
    _pending_initial_autostart = false;
    for (QTimer* timer : {&_status_timer, &_log_timer, &_network_timer, &_storage_timer}) {
        timer->stop();
    }
    ask_message_box(this, _language, QMessageBox::Warning,
                    tr_text(QStringLiteral("code_signature_invalid_title")),
                    tr_text(QStringLiteral("code_signature_invalid_message"),
                            {{QStringLiteral("details"), code_signature_code_text(check)}}),
                    QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok);
    _quit_now();
}

} // namespace tarnis
