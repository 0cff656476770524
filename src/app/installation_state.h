#pragma once

#include "backends/command_result.h"
#include "config/json_file.h"

#include <QString>
#include <QStringList>

namespace tarnis {

// The prerequisite state record the preparation scripts leave under the installation root; always
// empty on Linux, where no preparation writes one.
OrderedJson read_wsl_prerequisite_state(const QString& hollowmark_root);

// Whether the record's state keeps the manager from starting the stack by itself (a restart or a
// preparation is pending, or the preparation failed or was blocked).
bool wsl_prerequisite_state_blocks_autostart(const OrderedJson& state);

// The installation states in which the banner button may continue the installation by hand.
bool installation_state_allows_manual_continue(const QString& state);

// The installation state a failed check leaves, by the prerequisite record.
QString installation_state_after_failed_check(const OrderedJson& state);

// What a failed installation check found lacking: the required pieces that are missing and the
// folders the user cannot write to, by the check's own labels ("Deploy directory",
// "docker-compose.yml"), and whether only the prerequisites (Docker and what it needs) failed.
struct InstallationGaps {
    QStringList missing;
    QStringList unwritable;
    bool prerequisites = false;
};
InstallationGaps installation_gaps(const CommandResult& result);

// The gaps as lines in the user's language, for the banner; empty when there are none.
QString installation_gaps_text(const QString& language, const InstallationGaps& gaps);

// An offline installation left its packages staged before it failed: its continuation must run
// offline again.
bool offline_packages_staged(const CommandResult& result);

} // namespace tarnis
