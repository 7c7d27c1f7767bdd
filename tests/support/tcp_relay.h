#pragma once
// A TCP relay on loopback for a test: connections to its port are carried to a target port,
// byte for byte, until cut() makes it carry nothing more in either direction. The connections
// stay open and silent, as when a network drops a node's packets without a word; new
// connections are accepted and go nowhere. Threads of its own; stopped when the object goes.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

class TcpRelay {
public:
    explicit TcpRelay(std::uint16_t target_port);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::uint16_t port() const { return port_; }
    void cut() { cut_ = true; }

private:
    void accept_loop();
    void carry(int client, int target);

    std::uint16_t target_port_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> cut_{false};
    std::atomic<bool> stopping_{false};
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace test_support
