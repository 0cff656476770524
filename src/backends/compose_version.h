#pragma once

#include <QString>

namespace tarnis {

// The oldest Docker Compose that reads the release's compose file: its env_file entries with
// "path" and "required" came with Compose 2.24.0 (the top-level "name" is older). Compose v1
// rejects the whole file.
inline const QString MINIMUM_COMPOSE_VERSION = QStringLiteral("2.24.0");

// The version number in the answer of "compose version" ("Docker Compose version v2.26.1",
// "docker-compose version 1.29.2, build unknown"); empty when the answer names none.
QString compose_version_number(const QString& version_output);

// Whether `version` ("2.24.0", "v2.26.1-desktop.1") is at least MINIMUM_COMPOSE_VERSION.
bool compose_version_sufficient(const QString& version);

// Why the Compose that answered `version_output` cannot run the stack, in the backends' German;
// empty when it can, or when the answer names no version (an unknown build is not refused on a
// guess).
QString compose_version_problem(const QString& version_output);

} // namespace tarnis
