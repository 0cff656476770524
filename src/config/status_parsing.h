#pragma once

#include "config/json_records.h"
#include "config/status_rows.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace tarnis {

// An image tag that names a release: optional "v", three dot-separated numbers, and optionally
// "-" or "+" followed by letters, digits, periods and hyphens. The whole tag must match.
const QRegularExpression& SEMANTIC_TAG_PATTERN();

// The trimmed "ID" (else "Id") of every compose record, in order, without empty values or repeats.
QStringList compose_container_ids(const QString& compose_output);

// The compose records as one JSON array, each record that matches an inspect record (by ID
// prefix, else by name) extended with TarnisImageLabels, TarnisImageEnv, TarnisImageRef and
// TarnisImageId. Inspect output that cannot be read leaves the records as they are.
QString enrich_compose_status(const QString& compose_output, const QString& inspect_output);

// The version shown for one container: the image version label, MONGO_VERSION, a semantic image
// tag, the first 12 characters of the image digest, or "-".
QString resolve_container_version(const JsonRecord& record);

// Whether a compose listing that exited with 0 failed all the same: it printed no JSON records
// and its error output holds more than Compose's warnings. Compose v1 answers options it does not
// know with its usage text and exit code 0; an empty project with warnings is no failure.
bool is_failed_compose_listing(const QString& compose_output, const QString& error_output);

// One row per compose record; text that holds no JSON records is read as a plain table instead.
StatusRows parse_status_rows(const QString& output);

} // namespace tarnis
