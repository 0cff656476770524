#pragma once

#include <atomic>
#include <thread>

namespace tarnis::test {

// A TCP port on 127.0.0.1 that accepts every connection and closes it at once, on a thread of its
// own, so it answers also while the test thread is blocked in a backend call.
class LoopbackListener {
public:
    // Listens on `port`, or on a free port when 0; port() is 0 when listening failed.
    explicit LoopbackListener(int port = 0);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return _port; }
    int accepted() const { return _accepted.load(); }

private:
    int _fd = -1;
    int _port = 0;
    std::atomic<int> _accepted{0};
    std::atomic<bool> _stopping{false};
    std::thread _thread;
};

// A port on 127.0.0.1 that nothing listens on (taken from the system, then released).
int unused_loopback_port();

} // namespace tarnis::test
