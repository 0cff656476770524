/*
 * Gives tests a loopback TCP port that accepts and drops every connection on a background thread,
 * plus a helper that hands out a port nothing is bound to. bound_socket does the binding both of
 * them need. The destructor wakes and stops the thread before the descriptor is closed.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnis::test {

namespace {

// A socket bound to 127.0.0.1:`port`; -1 on failure.
int bound_socket(int port, int* bound_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Lets the port be bound again while earlier connections to it linger in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // getsockname reads back the port actually bound, which is the one the system chose when 0 was
    // asked for.
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *bound_port = ntohs(address.sin_port);
    return fd;
}

} // namespace

LoopbackListener::LoopbackListener(int port) {
    int bound = 0;
    _fd = bound_socket(port, &bound);
    if (_fd < 0) {
        return;
    }
    if (::listen(_fd, 64) != 0) {
        ::close(_fd);
        _fd = -1;
        return;
    }
    _port = bound;
    _thread = std::thread([this] {
        while (!_stopping.load()) {
            const int client = ::accept(_fd, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            ::close(client);
            // The connection the destructor makes to wake the thread is not counted.
            if (!_stopping.load()) {
                ++_accepted;
            }
        }
    });
}

LoopbackListener::~LoopbackListener() {
    if (_fd < 0) {
        return;
    }
    // The flag is set before the thread is woken, so the loop ends instead of waiting in accept
    // again.
    _stopping.store(true);
    // Wakes the blocked accept: shutdown ends it on Linux; a connection of our own as a fallback.
    ::shutdown(_fd, SHUT_RDWR);
    const int poke = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (poke >= 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(_port));
        ::connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::close(poke);
    }
    // Joining before closing keeps the descriptor valid while the thread may still be inside
    // accept.
    _thread.join();
    ::close(_fd);
}

int unused_loopback_port() {
    int port = 0;
    const int fd = bound_socket(0, &port);
    if (fd < 0) {
        return 0;
    }
    ::close(fd);
    return port;
}

} // namespace tarnis::test
