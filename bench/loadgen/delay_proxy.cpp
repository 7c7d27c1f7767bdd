#include "bench/loadgen/delay_proxy.h"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <deque>
#include <stdexcept>
#include <vector>

namespace loadgen {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// One direction of a link: the chunks read and not yet due, and the timer on which its
// forwarding side waits (for the first chunk's due time, or for a chunk when none is held).
struct Pipe {
    struct Chunk {
        Clock::time_point due;
        std::vector<char> bytes;
    };
    explicit Pipe(asio::io_context& io) : wake(io) {}
    std::deque<Chunk> held;
    asio::steady_timer wake;
    bool ended = false;  // the sending side closed: pass the end on once every chunk is out
};

}  // namespace

struct DelayProxy::Link {
    Link(asio::io_context& io, tcp::socket client_side)
        : client(std::move(client_side)), service(io), upstream(io), downstream(io) {}

    // Ends both directions at once: a reset or a failed write on either side, or stop().
    void close() {
        closed = true;
        std::error_code ignored;
        client.close(ignored);
        service.close(ignored);
        upstream.wake.cancel();
        downstream.wake.cancel();
    }

    tcp::socket client;
    tcp::socket service;
    Pipe upstream;    // client -> service
    Pipe downstream;  // service -> client
    bool closed = false;
    int ends_passed = 0;  // directions whose end of stream has been passed on
};

namespace {

// Reads chunks from `from` and queues each for `delay` after its read.
awaitable<void> receive(std::shared_ptr<DelayProxy::Link> link, tcp::socket& from, Pipe& pipe,
                        std::chrono::milliseconds delay) {
    std::array<char, 16384> buffer;
    for (;;) {
        auto [ec, length] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
        auto due = Clock::now() + delay;
        if (link->closed) co_return;
        if (ec == asio::error::eof) {
            pipe.ended = true;
            if (pipe.held.empty()) pipe.wake.cancel();
            co_return;
        }
        if (ec) {
            link->close();
            co_return;
        }
        if (pipe.held.empty()) pipe.wake.cancel();
        pipe.held.push_back({due, std::vector<char>(buffer.begin(), buffer.begin() + length)});
    }
}

// Writes each queued chunk to `to` once it is due, in order; passes the end of stream on after
// the last one, and closes the link when both directions have ended.
awaitable<void> forward(std::shared_ptr<DelayProxy::Link> link, Pipe& pipe, tcp::socket& to) {
    while (!link->closed) {
        if (pipe.held.empty()) {
            if (pipe.ended) {
                std::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                if (++link->ends_passed == 2) link->close();
                co_return;
            }
            pipe.wake.expires_at(Clock::time_point::max());
            co_await pipe.wake.async_wait(use_tuple);
            continue;
        }
        if (Clock::now() < pipe.held.front().due) {
            pipe.wake.expires_at(pipe.held.front().due);
            co_await pipe.wake.async_wait(use_tuple);
            continue;
        }
        auto chunk = std::move(pipe.held.front());
        pipe.held.pop_front();
        auto [ec, written] = co_await asio::async_write(to, asio::buffer(chunk.bytes), use_tuple);
        if (ec) link->close();
    }
}

void detach(asio::io_context& io, awaitable<void> work) {
    asio::co_spawn(io, std::move(work), asio::detached);
}

}  // namespace

DelayProxy::DelayProxy(asio::io_context& io, tcp::endpoint target, std::chrono::milliseconds delay)
    : io_(io),
      target_(target),
      delay_(delay),
      acceptor_(io),
      links_(std::make_shared<std::unordered_set<Link*>>()) {
    if (!target.address().is_loopback())
        throw std::invalid_argument("the delaying proxy forwards to loopback addresses only, not " +
                                    target.address().to_string());
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    acceptor_.bind(local);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    endpoint_ = acceptor_.local_endpoint();
    detach(io_, accept_loop());
}

DelayProxy::~DelayProxy() {
    stop();
}

void DelayProxy::stop() {
    stopped_ = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    for (Link* link : *links_) link->close();
}

awaitable<void> DelayProxy::accept_loop() {
    while (!stopped_) {
        auto [ec, client] = co_await acceptor_.async_accept(use_tuple);
        if (stopped_) co_return;
        if (ec) continue;  // a connection that failed before it was accepted
        ++accepted_;
        detach(io_, open_link(std::move(client)));
    }
}

awaitable<void> DelayProxy::open_link(tcp::socket client) {
    std::shared_ptr<Link> link(new Link(io_, std::move(client)), [links = links_](Link* gone) {
        links->erase(gone);
        delete gone;
    });
    links_->insert(link.get());
    auto [ec] = co_await link->service.async_connect(target_, use_tuple);
    if (ec || link->closed) {
        ++failed_;
        link->close();
        co_return;
    }
    std::error_code ignored;
    link->client.set_option(tcp::no_delay(true), ignored);
    link->service.set_option(tcp::no_delay(true), ignored);
    detach(io_, receive(link, link->client, link->upstream, delay_));
    detach(io_, forward(link, link->upstream, link->service));
    detach(io_, receive(link, link->service, link->downstream, delay_));
    detach(io_, forward(link, link->downstream, link->client));
    // The four coroutines own the link; it goes once both directions have ended or it closed.
}

}  // namespace loadgen
