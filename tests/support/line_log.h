#pragma once

#include "backends/command_result.h"

#include <QSemaphore>
#include <QStringList>

#include <functional>
#include <mutex>

namespace tarnis::test {

// Collects the lines an output callback receives from reader threads; `arrived` counts them so a
// test can wait for the first line without sleeping.
struct LineLog {
    std::mutex lock;
    QStringList lines;
    QSemaphore arrived;

    OutputCallback callback(std::function<void(const QString&)> also = {}) {
        return [this, also](const QString& line) {
            {
                std::lock_guard guard(lock);
                lines << line;
            }
            if (also) {
                also(line);
            }
            arrived.release();
        };
    }
    QStringList snapshot() {
        std::lock_guard guard(lock);
        return lines;
    }
};

} // namespace tarnis::test
