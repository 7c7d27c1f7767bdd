#include "service/site/health_endpoint.h"

#include <array>

namespace {

constexpr std::size_t kMostRequestBytes = 2048;
constexpr std::chrono::seconds kRequestTime{2};

// One connection: reads the request line, answers, closes.
struct HealthConnection : std::enable_shared_from_this<HealthConnection> {
    HealthConnection(asio::ip::tcp::socket s, std::optional<std::string> state_now)
        : socket(std::move(s)), timer(socket.get_executor()), state(std::move(state_now)) {}

    void start() {
        auto self = shared_from_this();
        timer.expires_after(kRequestTime);
        timer.async_wait([self](const std::error_code& error) {
            if (!error) self->socket.close();
        });
        asio::async_read_until(socket, asio::dynamic_buffer(request, kMostRequestBytes), "\r\n",
                               [self](const std::error_code& error, std::size_t) {
                                   if (error) {
                                       self->timer.cancel();
                                       return;
                                   }
                                   self->answer();
                               });
    }

    void answer() {
        const std::string line = request.substr(0, request.find("\r\n"));
        const bool health = line.rfind("GET /health ", 0) == 0 || line == "GET /health";
        const std::string body = !health ? "not found\n" : state ? *state : "not serving\n";
        const std::string status = !health ? "404 Not Found"
                                   : state ? "200 OK"
                                           : "503 Service Unavailable";
        reply = "HTTP/1.0 " + status +
                "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
        auto self = shared_from_this();
        asio::async_write(socket, asio::buffer(reply), [self](const std::error_code&, std::size_t) {
            self->timer.cancel();
            std::error_code ignored;
            self->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            self->socket.close(ignored);
        });
    }

    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    std::optional<std::string> state;
    std::string request;
    std::string reply;
};

}  // namespace

HealthEndpoint::HealthEndpoint(asio::io_context& io_context, const std::string& address,
                               std::uint16_t port, State state)
    : acceptor_(io_context, asio::ip::tcp::endpoint(asio::ip::make_address(address), port)),
      state_(std::move(state)),
      alive_(std::make_shared<bool>(true)) {
    accept();
}

HealthEndpoint::~HealthEndpoint() {
    *alive_ = false;
    std::error_code ignored;
    acceptor_.close(ignored);
}

std::uint16_t HealthEndpoint::port() const {
    return acceptor_.local_endpoint().port();
}

void HealthEndpoint::accept() {
    acceptor_.async_accept(
        [this, alive = alive_](const std::error_code& error, asio::ip::tcp::socket socket) {
            if (!*alive) return;
            if (!error) std::make_shared<HealthConnection>(std::move(socket), state_())->start();
            if (error == asio::error::operation_aborted) return;
            accept();
        });
}
