#pragma once

#include "config/json_records.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <string_view>
#include <vector>

namespace tarnis {

// The Engine API's answers turned into the text that the command-line status read gives: compose
// "ps" records, enriched from inspected containers as that read enriches them, so that the status
// rows built from either are the same.

// One container of the Engine's list answer in the shape of a compose "ps" record.
struct EngineContainer {
    QString id;
    JsonRecord record;
    // Only the inspect answer holds what decides the version (MONGO_VERSION, the reference the
    // container was created from): the list's labels carry no version.
    bool needs_inspect = false;
};

// The request path of the project's containers, stopped ones included, as compose selects them for
// "ps --all": the project label and the configuration hash that compose gives every container.
QByteArray engine_container_list_path(const QString& project);

// The request path of one container's inspect answer.
QByteArray engine_container_inspect_path(const QString& id);

// The containers of a list answer, ordered by name as compose orders them; nullopt when the answer
// is not a JSON array.
std::optional<std::vector<EngineContainer>> engine_containers(std::string_view list_body);

// An inspect answer reduced to what the enrichment reads; nullopt when it is not a JSON object.
std::optional<JsonRecord> engine_inspect_record(std::string_view inspect_body);

// The status read's output: the containers as one JSON array, enriched from the inspect records
// (by full container ID) the way the command-line read enriches compose's records.
QString engine_status_output(const std::vector<EngineContainer>& containers,
                             const QHash<QString, JsonRecord>& inspected);

} // namespace tarnis
