#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Resident memory of a process in KiB from /proc (the running one when `pid` is "self"), -1 when
// it cannot be read.
inline long resident_kib(const QString& pid = QStringLiteral("self")) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}
