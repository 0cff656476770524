/*
 * Turns the result of the manager's own signature check into a run-or-stop decision and into the
 * code text shown in the warning.
 */
#include "app/code_signature_check.h"

namespace tarnis {

bool code_signature_forbids_running(const CodeSignatureCheck& check) {
    switch (check.state) {
    case CodeSignatureState::invalid:
    case CodeSignatureState::unsigned_file:
        return true;
    case CodeSignatureState::valid:
    case CodeSignatureState::check_failed:
        return false;
    }
    // Reached only for a state outside the listed values; such a state lets the manager run.
    return false;
}

QString code_signature_code_text(const CodeSignatureCheck& check) {
    // The code is padded with zeros to eight upper-case hex digits, so a code of 1 gives
    // "0x00000001".
    return QStringLiteral("0x") + QStringLiteral("%1").arg(check.code, 8, 16, QLatin1Char('0')).toUpper();
}

} // namespace tarnis
