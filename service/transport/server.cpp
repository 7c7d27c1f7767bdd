#include "service/transport/server.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "service/metrics/service_metrics.h"
#include "service/transport/session.h"

namespace {

// How long a failed accept waits before the next one is armed.
constexpr std::chrono::milliseconds accept_retry_delay{100};
// How many unsigned connections one accept that ran out of descriptors closes: a few, so that
// a burst waiting in the backlog gets in without closing more than it needs.
constexpr std::size_t unsigned_closed_per_shortage = 8;

bool out_of_descriptors(const asio::error_code& error) {
    return error == asio::error::no_descriptors ||
           error == std::errc::too_many_files_open_in_system;
}

}  // namespace

// The members are built in the order the failures are reported: the acceptor's constructor
// opens, sets SO_REUSEADDR, binds and listens with SOMAXCONN ("open", "set_option", "bind",
// "listen"), then the handshake threads start ("handshake threads"), then the credentials
// are loaded.
Server::Server(asio::io_context& io_context, unsigned short port, ClientLedger& ledger,
               FailureReport report, ConnectionLimits limits, TestHooks hooks)
    : acceptor_(io_context, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port), true),
      io_context_(io_context),
      accept_retry_(io_context),
      report_(std::move(report)),
      hooks_(std::move(hooks)),
      sign_in_bound_(limits.sign_in_bound),
      handshake_pool_(limits.handshake_threads, report_, limits.handshake_queue,
                      limits.handshake_caller_share),
      ledger_(ledger),
      credentials_(std::make_shared<ServerCredentials>()) {
    ServiceMetrics::instance().set_certificate_expiry(credentials_->certificate().not_after);
    do_accept();
}

CertificateFacts Server::reload_credentials() {
    // Built outside the lock: reading and checking the files takes a while, and accepts go on
    // with the credentials in use meanwhile.
    auto loaded = std::make_shared<ServerCredentials>();
    CertificateFacts facts = loaded->certificate();
    std::shared_ptr<ServerCredentials> replaced;
    {
        std::lock_guard lock(credentials_mutex_);
        replaced = std::exchange(credentials_, std::move(loaded));
    }
    ServiceMetrics::instance().set_certificate_expiry(facts.not_after);
    // `replaced` goes here, outside the lock; its TLS context lives on in the connections
    // that still use it.
    return facts;
}

CertificateFacts Server::certificate() const {
    return current_credentials()->certificate();
}

std::shared_ptr<ServerCredentials> Server::current_credentials() const {
    std::lock_guard lock(credentials_mutex_);
    return credentials_;
}

void Server::stop() {
    io_context_.stop();
}

unsigned short Server::port() const {
    return acceptor_.local_endpoint().port();
}

void Server::keep_accepting() {
    if (!accept_armed_) do_accept();
}

void Server::do_accept() {
    try {
        // Wait for the next connection. Only this server's own lifetime is relied on: the
        // worker destroys it after the loop has stopped, and pending handlers are then
        // discarded unrun.
        acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
            accept_armed_ = false;
            if (error) {
                if (error == asio::error::operation_aborted) return;  // acceptor closed
                accept_after_failure(error);
                return;
            }
            try {
                start_session(std::move(socket));
            } catch (const std::exception& failure) {
                // The socket (or the stream that took it over) is closed as it goes; the
                // loop goes on with the next connection.
                report_failure(report_, "A connection could not be set up and was closed", failure);
            }
            do_accept();
        });
        accept_armed_ = true;
    } catch (const std::exception& failure) {
        report_failure(report_, "The service could not wait for the next connection", failure);
        accept_after_pause();
    }
}

void Server::accept_after_failure(const asio::error_code& error) {
    if (out_of_descriptors(error) &&
        unsigned_connections_.close_oldest(unsigned_closed_per_shortage) > 0) {
        do_accept();
        return;
    }
    // Pause before the next accept, so that a lasting error does not spin.
    accept_after_pause();
}

void Server::accept_after_pause() {
    // Throws when even the pause cannot be armed; keep_accepting() arms the loop again then.
    accept_retry_.expires_after(accept_retry_delay);
    accept_retry_.async_wait([this](const asio::error_code& wait_error) {
        accept_armed_ = false;
        if (!wait_error) do_accept();
    });
    accept_armed_ = true;
}

void Server::start_session(asio::ip::tcp::socket socket) {
    // Replies are small single writes: send each at once. A socket that fails here is
    // already broken, and its session will find out on its first operation.
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (hooks_.on_accepted) hooks_.on_accepted(socket);
    // The connection's SSL object is made when its handshake starts.
    // The stream holds its own reference on the TLS context, so a reload may replace the
    // credentials at any time after this.
    auto session = std::make_shared<Session>(
        Session::Stream(std::move(socket), current_credentials()->native_handle(),
                        &handshake_pool_),
        io_context_, ledger_, report_,
        Session::Admission{.sign_in_bound = sign_in_bound_,
                           .unsigned_connections = &unsigned_connections_,
                           .signed_in_connections = &signed_in_connections_});
    session->start();
}

std::size_t Server::close_signed_in() {
    return signed_in_connections_.close_oldest(signed_in_connections_.size());
}
