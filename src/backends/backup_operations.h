#pragma once

#include "config/app_config.h"

#include <QStringList>

namespace tarnis {

// The database image a restore passes when the setting leaves it empty.
inline const QString DEFAULT_RESTORE_MONGO_IMAGE = QStringLiteral("mongo:7");

// The backup script's arguments: PowerShell parameter names on Windows, the shell twin's options on
// Linux. The image only when one is configured; the compression switch only when asked for.
QStringList backup_script_arguments(const AppConfig& config, bool compress, bool windows);

// The restore script's arguments; on Windows the log path follows when one is given.
QStringList restore_script_arguments(const AppConfig& config, const QString& backup_path, bool restore_config,
                                     bool windows, const QString& log_path = QString());

} // namespace tarnis
