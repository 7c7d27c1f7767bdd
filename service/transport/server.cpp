#include "service/transport/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/resources.h"
#include "service/metrics/service_metrics.h"
#include "service/state/service_context.h"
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

// Runs `load`, a step of loading the credentials; its failure is raised again as
// "<step>: <cause>: <the TLS library's reason>", so that the message names the file too.
template <typename Load>
void with_cause(const char* step, const std::string& cause, Load load) {
    try {
        load();
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), std::string(step) + ": " + cause);
    }
}

}  // namespace

// The members are built in the order the failures are reported: the acceptor's constructor
// opens, sets SO_REUSEADDR, binds and listens with SOMAXCONN ("open", "set_option", "bind",
// "listen"), then the context is created for TLS_server_method() with TLS 1.3 as both bounds
// and SSL_OP_NO_COMPRESSION ("context"), then the handshake threads start ("handshake
// threads"); the credentials follow in the body.
Server::Server(asio::io_context& io_context, unsigned short port, FailureReport report,
               std::size_t handshake_threads, TestHooks hooks)
    : acceptor_(io_context, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port), true),
      context_(asio::ssl::context::tlsv13_server),
      io_context_(io_context),
      accept_retry_(io_context),
      report_(std::move(report)),
      hooks_(std::move(hooks)),
      handshake_pool_(handshake_threads, report_),
      commit_watch_(io_context, ServiceContext::instance().event_store()) {
    context_.set_options(server_options);
    context_.set_password_callback(
        [this](std::size_t, asio::ssl::context::password_purpose) { return get_password(); });

    // Each load throws with its own step word, then the file it read; the buffers live until
    // the call returns, and OpenSSL keeps its own copies of what it parsed.
    const std::string chain = platform::load_resource("PEM", certificate_chain_resource);
    with_cause("use_certificate_chain",
               "no certificate can be read from " +
                   platform::resource_path("PEM", certificate_chain_resource),
               [&] { context_.use_certificate_chain(asio::buffer(chain)); });
    publish_certificate_expiry();
    use_private_key();
    const std::string dh = platform::load_resource("PEM", dh_parameters_resource);
    with_cause("use_tmp_dh",
               "no DH parameters can be read from " +
                   platform::resource_path("PEM", dh_parameters_resource),
               [&] { context_.use_tmp_dh(asio::buffer(dh)); });

    do_accept();
}

void Server::publish_certificate_expiry() {
    X509* certificate = SSL_CTX_get0_certificate(context_.native_handle());
    const ASN1_TIME* not_after = certificate ? X509_get0_notAfter(certificate) : nullptr;
    std::tm end{};
    // A time OpenSSL cannot convert leaves the gauge as it was: it is a figure to watch, and
    // the certificate itself has just been accepted.
    if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &end) != 1) return;
    ServiceMetrics::instance().set_certificate_expiry(
        std::chrono::system_clock::from_time_t(timegm(&end)));
}

void Server::use_private_key() {
    const std::string key_file = platform::resource_path("PEM", private_key_resource);
    const std::string key = platform::load_resource("PEM", private_key_resource);
    try {
        context_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    } catch (const std::system_error& error) {
        // An encrypted key that cannot be read is almost always a passphrase problem; say
        // which, so that nobody hunts for a "bad decrypt" in the key itself.
        std::string cause;
        if (key.find("ENCRYPTED") == std::string::npos) {
            cause = "no private key can be read from " + key_file;
        } else if (get_password().empty()) {
            cause = "the private key in " + key_file + " is encrypted and the passphrase file " +
                    platform::passphrase_path() + " is missing or empty";
        } else {
            cause = "the private key in " + key_file + " cannot be decrypted: the passphrase in " +
                    platform::passphrase_path() + " is wrong";
        }
        throw std::system_error(error.code(), "use_private_key: " + cause);
    }
    // OpenSSL checks a key against the certificate only when both are of one type; a key of
    // another type would be accepted here and fail every handshake later. Refuse it now.
    if (SSL_CTX_check_private_key(context_.native_handle()) != 1) {
        throw std::system_error(
            asio::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
            "use_private_key: the private key in " + key_file +
                " does not match the certificate in " +
                platform::resource_path("PEM", certificate_chain_resource));
    }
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
                // Pause before the next accept, so that a lasting error does not spin.
                accept_after_pause();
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
    auto session = std::make_shared<Session>(
        Session::Stream(std::move(socket), context_.native_handle(), &handshake_pool_), io_context_,
        commit_watch_, report_);
    session->start();
}
