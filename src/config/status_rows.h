#pragma once

#include <QList>
#include <QString>

namespace tarnis {

// One line of the container status table. The window adds rows of the same shape for services
// that have no container yet.
struct StatusRow {
    QString name;
    QString service;
    QString version;
    QString state;
    QString status;

    friend bool operator==(const StatusRow&, const StatusRow&) = default;
};

using StatusRows = QList<StatusRow>;

} // namespace tarnis
