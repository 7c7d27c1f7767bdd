#pragma once
// A TCP proxy on loopback that holds every chunk it forwards for a fixed delay before passing
// it on, in each direction and in order: a slow network link between the load generator's
// clients and the service (a delay of 100 ms each way makes a 200 ms round trip). A chunk is
// what one read returned; its delay counts from that read, so a stream of chunks keeps its
// spacing and only arrives later.
//
// Threads: every call on the thread that runs the I/O context, which also runs the proxy's
// own work. Call stop() before the context stops running, so that no link is left open.

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <unordered_set>

namespace loadgen {

class DelayProxy {
public:
    // Listens on 127.0.0.1 at a port the system picks and forwards every connection it accepts
    // to `target`. Throws std::system_error when it cannot listen.
    DelayProxy(asio::io_context& io, asio::ip::tcp::endpoint target,
               std::chrono::milliseconds delay);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    // Where clients connect instead of the target.
    asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

    // Stops accepting and closes every link in both directions; chunks still held are dropped.
    void stop();

    // Connections accepted so far, and those whose link to the target failed.
    std::size_t accepted() const { return accepted_; }
    std::size_t failed() const { return failed_; }

    struct Link;

private:
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> open_link(asio::ip::tcp::socket client);

    asio::io_context& io_;
    asio::ip::tcp::endpoint target_;
    std::chrono::milliseconds delay_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::endpoint endpoint_;
    // The links open now, for stop(). Each link leaves it when its last coroutine ends; the set
    // is shared with the links so that it outlives the proxy should a link outlive it.
    std::shared_ptr<std::unordered_set<Link*>> links_;
    std::size_t accepted_ = 0;
    std::size_t failed_ = 0;
    bool stopped_ = false;
};

}  // namespace loadgen
