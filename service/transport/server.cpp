#include "service/transport/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/resources.h"
#include "service/transport/session.h"

namespace {

// Resource numbers of the credentials among the "PEM" resources.
constexpr int certificate_chain_resource = 101;
constexpr int dh_parameters_resource = 102;
constexpr int private_key_resource = 103;

// How long a failed accept waits before the next one is armed.
constexpr std::chrono::milliseconds accept_retry_delay{100};

// The option bits added after creation: OpenSSL 3's SSL_OP_ALL together with no SSLv3,
// TLS 1.0, TLS 1.1 and TLS 1.2 (0x9E000850).
constexpr asio::ssl::context::options server_options =
    asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv3 |
    asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_tlsv1_2;

}  // namespace

// The members are built in the order the failures are reported: the acceptor's constructor
// opens, sets SO_REUSEADDR, binds and listens with SOMAXCONN ("open", "set_option", "bind",
// "listen"), then the context is created for TLS_server_method() with TLS 1.3 as both bounds
// and SSL_OP_NO_COMPRESSION ("context").
Server::Server(asio::io_context& io_context, unsigned short port)
    : acceptor_(io_context, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port), true),
      context_(asio::ssl::context::tlsv13_server),
      io_context_(io_context),
      accept_retry_(io_context) {
    context_.set_options(server_options);
    context_.set_password_callback(
        [this](std::size_t, asio::ssl::context::password_purpose) { return get_password(); });

    // Each load throws with its own step word; the buffers live until the call returns, and
    // OpenSSL keeps its own copies of what it parsed.
    const std::string chain = platform::load_resource("PEM", certificate_chain_resource);
    context_.use_certificate_chain(asio::buffer(chain));
    const std::string key = platform::load_resource("PEM", private_key_resource);
    context_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    // OpenSSL checks a key against the certificate only when both are of one type; a key of
    // another type would be accepted here and fail every handshake later. Refuse it now.
    if (SSL_CTX_check_private_key(context_.native_handle()) != 1) {
        throw std::system_error(
            asio::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
            "use_private_key");
    }
    const std::string dh = platform::load_resource("PEM", dh_parameters_resource);
    context_.use_tmp_dh(asio::buffer(dh));

    do_accept();
}

void Server::stop() {
    io_context_.stop();
}

std::string Server::get_password() const {
    return platform::load_passphrase();
}

unsigned short Server::port() const {
    return acceptor_.local_endpoint().port();
}

void Server::do_accept() {
    // Wait for the next connection. Only this server's own lifetime is relied on: the worker
    // destroys it after the loop has stopped, and pending handlers are then discarded unrun.
    acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
        if (error) {
            if (error == asio::error::operation_aborted) return;  // the acceptor was closed
            // Pause before the next accept, so that a lasting error does not spin.
            accept_retry_.expires_after(accept_retry_delay);
            accept_retry_.async_wait([this](const asio::error_code& wait_error) {
                if (!wait_error) do_accept();
            });
            return;
        }
        // Wrapping the socket creates the connection's SSL object; failing that throws
        // "engine" out of the loop.
        std::make_shared<Session>(Session::Stream(std::move(socket), context_), io_context_)
            ->start();
        do_accept();
    });
}
