#include "service/site/peer_probe.h"

#include <memory>

namespace {

// How long the body of a 200 reply says the lease has been held; nothing for any other reply.
std::optional<std::chrono::seconds> held_for(const std::string& reply) {
    const std::size_t body = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.0 200 ", 0) != 0 || body == std::string::npos) return std::nullopt;
    const std::string prefix = std::string(kHealthLeaseHeld) + " for ";
    const std::string text = reply.substr(body + 4);
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    try {
        return std::chrono::seconds(std::stoll(text.substr(prefix.size())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct Probe : std::enable_shared_from_this<Probe> {
    Probe(asio::io_context& io_context, HoldsLease done)
        : resolver(io_context), socket(io_context), timer(io_context), answer(std::move(done)) {}

    void finish(std::optional<std::chrono::seconds> holds_lease) {
        if (!answer) return;
        auto call = std::move(answer);
        answer = nullptr;
        timer.cancel();
        std::error_code ignored;
        socket.close(ignored);
        resolver.cancel();
        call(holds_lease);
    }

    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    HoldsLease answer;
    const std::string request = "GET /health HTTP/1.0\r\n\r\n";
    std::string reply;
};

}  // namespace

std::string lease_held_text(std::chrono::seconds unbroken) {
    return std::string(kHealthLeaseHeld) + " for " + std::to_string(unbroken.count()) + " s\n";
}

void ask_holds_lease(asio::io_context& io_context, const std::string& host, std::uint16_t port,
                     std::chrono::milliseconds limit, HoldsLease answer) {
    auto probe = std::make_shared<Probe>(io_context, std::move(answer));
    probe->timer.expires_after(limit);
    probe->timer.async_wait([probe](const std::error_code& error) {
        if (!error) probe->finish(std::nullopt);
    });
    probe->resolver.async_resolve(
        host, std::to_string(port),
        [probe](const std::error_code& error, const asio::ip::tcp::resolver::results_type& found) {
            if (error) return probe->finish(std::nullopt);
            asio::async_connect(
                probe->socket, found,
                [probe](const std::error_code& connect_error, const asio::ip::tcp::endpoint&) {
                    if (connect_error) return probe->finish(std::nullopt);
                    asio::async_write(probe->socket, asio::buffer(probe->request),
                                      [probe](const std::error_code& write_error, std::size_t) {
                                          if (write_error) return probe->finish(std::nullopt);
                                          // The endpoint closes after its reply: read to the end.
                                          asio::async_read(
                                              probe->socket,
                                              asio::dynamic_buffer(probe->reply, 4096),
                                              [probe](const std::error_code&, std::size_t) {
                                                  probe->finish(held_for(probe->reply));
                                              });
                                      });
                });
        });
}
