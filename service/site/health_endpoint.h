#pragma once
// The health endpoint a load balancer asks: "GET /health" answers 200 with the body `state()`
// gives while the node serves (the answer comes from its I/O thread, so a node whose thread is
// stuck does not answer), 503 when it gives nothing; any other path 404. Plain HTTP/1.0, one
// request per connection, at most 2 s and 2 KiB of request per connection.
//
// Threads: construct, use and destroy on the thread that runs `io_context` (or before it runs).

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class HealthEndpoint {
public:
    // Listens on `address`:`port` (0: the system's choice). Throws std::system_error when it
    // cannot.
    using State = std::function<std::optional<std::string>()>;
    HealthEndpoint(asio::io_context& io_context, const std::string& address, std::uint16_t port,
                   State state);
    ~HealthEndpoint();
    HealthEndpoint(const HealthEndpoint&) = delete;
    HealthEndpoint& operator=(const HealthEndpoint&) = delete;

    std::uint16_t port() const;

private:
    void accept();

    asio::ip::tcp::acceptor acceptor_;
    State state_;
    // Shared with the connections in flight, which may outlive the endpoint by a handler.
    std::shared_ptr<bool> alive_;
};
