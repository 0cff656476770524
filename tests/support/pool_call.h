#pragma once

#include <QElapsedTimer>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <optional>

namespace tarnis::test {

// Runs `function` on the global thread pool, as the manager runs every network access, while the
// calling thread keeps serving in-process test servers. The result together with the seconds it
// took, or nullopt when it did not finish within `timeout_ms`.
template <typename Function> auto on_pool(Function function, int timeout_ms = 60000) {
    using Result = decltype(function());
    struct Outcome {
        Result result;
        double seconds = 0;
    };
    auto outcome = std::make_shared<std::optional<Outcome>>();
    auto done = std::make_shared<std::atomic_bool>(false);
    QThreadPool::globalInstance()->start([function, outcome, done] {
        QElapsedTimer clock;
        clock.start();
        Result result = function();
        *outcome = Outcome{std::move(result), static_cast<double>(clock.elapsed()) / 1000.0};
        done->store(true);
    });
    const bool finished = QTest::qWaitFor([&] { return done->load(); }, timeout_ms);
    return finished ? *outcome : std::nullopt;
}

} // namespace tarnis::test
