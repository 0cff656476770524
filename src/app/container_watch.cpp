/*
 * Compares each status read with the health last recorded per service and emits an event only for
 * a transition that matters. Each entry in _seen keeps the last health and whether a failure is
 * still out, so a failure is announced once and a recovery only after an announced failure. After
 * forget, the next read only sets a baseline.
 */
#include "app/container_watch.h"

#include <optional>

namespace tarnis {

std::optional<ContainerWatch::Health> ContainerWatch::_read_health(const StatusRow& row) {
    const QString state = row.state.trimmed().toLower();
    if (state == QLatin1String("running")) {
        // Only "(unhealthy)" in the status text marks a running container as failing; any other
        // running status counts as Up.
        return row.status.contains(QLatin1String("(unhealthy)"), Qt::CaseInsensitive) ? Health::Unhealthy
                                                                                      : Health::Up;
    }
    // Restarting counts as down, so a container in a crash loop is reported as Stopped.
    if (state == QLatin1String("exited") || state == QLatin1String("dead") ||
        state == QLatin1String("restarting")) {
        return Health::Down;
    }
    return std::nullopt;
}

void ContainerWatch::forget() {
    _seen.clear();
}

QList<ContainerEvent> ContainerWatch::observe(const StatusRows& rows, const QStringList& services) {
    QHash<QString, const StatusRow*> by_service;
    for (const StatusRow& row : rows) {
        // When rows hold the same service twice, insert keeps the later row.
        by_service.insert(row.service, &row);
    }
    QList<ContainerEvent> events;
    for (const QString& service : services) {
        const StatusRow* row = by_service.value(service);
        const std::optional<Health> reading = row ? _read_health(*row) : std::nullopt;
        if (!reading) {
            continue;
        }
        const Health health = *reading;
        const auto known = _seen.find(service);
        // The first sighting is only a baseline, so a container that was already down when
        // watching began raises no event.
        if (known == _seen.end()) {
            _seen.insert(service, Seen{health, false});
            continue;
        }
        Seen& seen = *known;
        if (seen.health == health) {
            continue;
        }
        // Up reports Recovered only when a failure was announced; a baseline of Down followed by
        // Up stays silent.
        if (health == Health::Up) {
            if (seen.reported) {
                events.append({ContainerChange::Recovered, service, row->status});
            }
            seen.reported = false;
        } else if (health == Health::Down) {
            // Down after unhealthy is news; down after a recovery too.
            events.append({ContainerChange::Stopped, service, row->status});
            seen.reported = true;
        } else if (seen.health == Health::Up) {
            // Unhealthy is news only after Up. The sequence Up, Down, Unhealthy, Up gives Stopped,
            // then nothing, then Recovered, because reported stays true.
            events.append({ContainerChange::Unhealthy, service, row->status});
            seen.reported = true;
        }
        seen.health = health;
    }
    return events;
}

} // namespace tarnis
