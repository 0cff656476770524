#pragma once

#include "platform/windows_host.h"

#include <QMetaType>
#include <QString>

namespace tarnis {

// The manager checks its own executable's signature this long after the window was built, so that
// the check does not compete with the window's first paint.
inline constexpr int CODE_SIGNATURE_CHECK_DELAY_MS = 350;

// Whether the manager must warn and end after its own signature check. A packaged build is always
// shipped signed, so an executable without a signature is not the one that was shipped either. A
// check that could not be made says nothing about the file, and the manager runs on.
bool code_signature_forbids_running(const CodeSignatureCheck& check);

// The result code for the warning's details, as Windows writes such codes ("0x800B0100").
QString code_signature_code_text(const CodeSignatureCheck& check);

} // namespace tarnis

Q_DECLARE_METATYPE(tarnis::CodeSignatureCheck)
