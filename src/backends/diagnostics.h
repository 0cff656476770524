#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace tarnis {

// Where a diagnostics ZIP made at `now` goes: "<root>/diagnostics/tarnis-diagnostics-<time>.zip",
// with the separator the root already uses.
QString diagnostics_zip_path(const QString& hollowmark_root, const QDateTime& now);

// The diagnostics script's arguments for the PowerShell script or its shell twin (`shell`).
QStringList diagnostics_script_arguments(const QString& output_path, const QString& manager_log_dir,
                                         bool shell);

} // namespace tarnis
