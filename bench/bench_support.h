#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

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

// Runs "docker compose -p <project> <args>" in `dir` with its output shown; true when it succeeded.
inline bool run_compose_project(const QString& dir, const QString& project, const QStringList& args) {
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("docker"),
                  QStringList{QStringLiteral("compose"), QStringLiteral("-p"), project} + args);
    return process.waitForFinished(300'000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}
