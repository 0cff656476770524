#pragma once

// Data-bearing runs (a restore, an update) that did not finish: the deployment scripts keep a
// journal folder below the installation root from their first change of live data until the
// outcome is certain. One that is still there when no run is active belongs to a run that was
// killed outright; "<script> --recover" rolls it back or finishes it.

#include "backends/command_result.h"
#include "config/app_config.h"

#include <QString>
#include <QStringList>

namespace tarnis {

class DockerBackend;

// The kinds of data-bearing runs, in the order a recovery handles them.
inline const QStringList INTERRUPTED_RUN_KINDS = {QStringLiteral("restore"), QStringLiteral("update")};

// The folder that holds the journals: <installation root>/.tarnis-recovery.
QString recovery_root(const AppConfig& config);

// The kinds whose journal exists now: a run of that kind is changing live data, or was killed while
// it did. Two small file checks, cheap enough for the UI thread.
QStringList journalled_run_kinds(const AppConfig& config);

// What a recovery run reports on its last "TARNIS_RECOVERY_OUTCOME=" line: "none", "completed",
// "rolled-back" or "rollback-failed"; empty when the output has no such line.
QString recovery_outcome(const QString& output);

// The script's arguments for the recovery of `kind`: "--recover" on Linux, "-Recover" on Windows.
QStringList recovery_script_arguments(bool windows);

// How long a script that ran out of time may take to end after the termination signal: a restore
// or an update rolls live data back then, a backup removes its unfinished folder; others none.
int script_stop_grace_sec(const QString& script_name);

// The script of a kind ("restore.ps1", "update.ps1"; the Linux backend maps them to their twins).
QString recovery_script_name(const QString& kind);

} // namespace tarnis
