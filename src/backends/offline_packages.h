#pragma once

#include "backends/command_result.h"
#include "backends/release_package.h"

#include <QString>
#include <QStringList>

namespace tarnis {

// Where the offline content of a package entry goes below the deploy folder: the relative path
// for an entry under one of the six offline prefixes (in their order), else an empty text. The
// name is normalised first (backslashes, leading "./").
QString offline_package_target(const QString& entry_name);

// How deep offline packages may nest below the chosen file.
inline constexpr int MAX_OFFLINE_PACKAGE_DEPTH = 2;

// The text in the staging's output by which the window knows that an offline installation is
// pending.
inline const QString OFFLINE_PACKAGES_STAGED = QStringLiteral("Offline-Pakete vorbereitet");

// Copies the image archives and offline prerequisites of the chosen offline packages (and of the
// packages nested in them, two levels deep) into `deploy_dir`. Each file is written beside its
// target and renamed into place; entries with unsafe names or links refuse the package before any
// of its files is written, and a package is unpacked only when the disk has room for it. Files
// copied before an error stay. Success: "Offline-Pakete vorbereitet: {n} Paket(e), {m} Datei(en)".
CommandResult stage_offline_packages(const QStringList& package_paths, const QString& deploy_dir,
                                     const OutputCallback& output_callback,
                                     const ExtractionLimits& limits = {});

} // namespace tarnis
