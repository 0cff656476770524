#pragma once

#include "config/status_rows.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnis {

// What happened to a stack container between two status reads while the manager watched.
enum class ContainerChange {
    Stopped,   // it was running and has exited, died or is restarting
    Unhealthy, // it runs but its health check fails
    Recovered, // it runs healthy again after one of the above was reported
};

struct ContainerEvent {
    ContainerChange change = ContainerChange::Stopped;
    QString service;
    QString status; // the status text of the read that showed the change
};

// Tells, from successive status reads, which stack containers stopped or turned unhealthy by
// themselves and which recovered. Changes the manager made itself are not its business: the window
// forgets the watch around each of its operations, and the next read becomes the new baseline.
// Each change is reported once, not once per read.
class ContainerWatch {
public:
    // Drops the baseline; the next read is taken as it is, without events.
    void forget();
    // The changes of `services` since the last read, in the order of `services`. Rows of other
    // services, and states that say nothing about a crash (created, paused, no container), are
    // left out and keep what was known before.
    QList<ContainerEvent> observe(const StatusRows& rows, const QStringList& services);

private:
    enum class Health { Up, Unhealthy, Down };
    static std::optional<Health> _read_health(const StatusRow& row);

    struct Seen {
        Health health = Health::Up;
        bool reported = false; // a Stopped or Unhealthy event is out and awaits its recovery
    };

    QHash<QString, Seen> _seen;
};

} // namespace tarnis
