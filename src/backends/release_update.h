#pragma once

#include "backends/command_result.h"

#include <QString>

namespace tarnis {

// Where a release package that carries a Windows manager update holds it, below the deploy folder.
inline const QString MANAGER_EXE_RELATIVE_PATH = QStringLiteral("manager/TarnisManager.exe");

// Whether an update result means that the release is installed: the update succeeded, or only the
// network access step after the stack came up failed (its error is still shown). The bookkeeping of
// installed versions follows this, or every start would install the same update again for as long
// as the network cause lasts.
bool update_counts_as_installed(const CommandResult& result);

} // namespace tarnis
