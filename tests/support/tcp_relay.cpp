#include "tests/support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace

TcpRelay::TcpRelay(std::uint16_t target_port) : target_port_(target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the relay cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() {
    stopping_ = true;
    acceptor_.join();
    close(listener_);
    std::lock_guard lock(threads_mutex_);
    for (std::thread& thread : threads_) thread.join();
}

void TcpRelay::accept_loop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0) continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int target = -1;
        if (!cut_) {
            target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(target_port_);
            if (connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                close(target);
                close(client);
                continue;
            }
        }
        std::lock_guard lock(threads_mutex_);
        threads_.emplace_back([this, client, target] { carry(client, target); });
    }
}

void TcpRelay::carry(int client, int target) {
    char buffer[16384];
    bool open = true;
    while (!stopping_ && open) {
        if (cut_ || target < 0) {
            // Silent: nothing is read, so nothing moves and no end is seen.
            usleep(100000);
            continue;
        }
        pollfd ends[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        if (poll(ends, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
            if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            if (cut_) break;
            const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                open = false;
                break;
            }
            const int to = i == 0 ? target : client;
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t wrote =
                    write(to, buffer + sent, static_cast<std::size_t>(got - sent));
                if (wrote <= 0) {
                    open = false;
                    break;
                }
                sent += wrote;
            }
        }
    }
    close(client);
    if (target >= 0) close(target);
}

}  // namespace test_support
