#pragma once

// What the tests of the status read need to look at it: the rows as text for failure messages, and
// the lines the read wrote to its debug log ("tarnis.status") from whichever thread wrote them.

#include "config/status_rows.h"

#include <QByteArray>
#include <QStringList>
#include <QtGlobal>

#include <mutex>
#include <utility>

namespace tarnis::test {

inline QString describe_rows(const StatusRows& rows) {
    QStringList lines;
    for (const StatusRow& row : rows) {
        lines << QStringLiteral("%1 | %2 | %3 | %4 | %5")
                     .arg(row.name, row.service, row.version, row.state, row.status);
    }
    return lines.join(QLatin1Char('\n'));
}

// Install with `install()` in initTestCase and `uninstall()` in cleanupTestCase; other messages go to
// the handler that was there before.
struct StatusDebugLog {
    static inline std::mutex lock;
    static inline QStringList lines;
    static inline QtMessageHandler previous = nullptr;

    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (context.category != nullptr && QByteArray(context.category) == "tarnis.status") {
            std::lock_guard guard(lock);
            lines << message;
            return;
        }
        previous(type, context, message);
    }
    static void install() { previous = qInstallMessageHandler(&handler); }
    static void uninstall() {
        if (previous != nullptr) {
            qInstallMessageHandler(previous);
            previous = nullptr;
        }
    }
    static QStringList take() {
        std::lock_guard guard(lock);
        return std::exchange(lines, {});
    }
};

} // namespace tarnis::test
