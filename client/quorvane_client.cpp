#include "client/quorvane_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstdio>
#include <utility>

namespace quorvane_client {

namespace {

// Longest wait for the server's answer to our close_notify in close(); the close_notify
// itself is sent at once, the wait only lets the server see it before the socket goes.
constexpr std::chrono::milliseconds close_notify_wait{1000};

// The three-digit length prefix of an opening field.
std::string length_prefixed(std::string_view field, const char* what) {
    if (field.size() > 999) {
        throw ClientError(std::string("opening: the ") + what + " is " +
                          std::to_string(field.size()) + " bytes long; a field holds at most 999");
    }
    char length[4];
    std::snprintf(length, sizeof length, "%03zu", field.size());
    return std::string(length) + std::string(field);
}

// The reason of the TLS library's last failure, for a message.
std::string last_tls_reason() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return text;
}

// Loads the client certificate and key into the connection's SSL object (made already, so
// the context's settings would no longer reach it). Throws ClientError.
void use_client_certificate(SSL* ssl, const ClientOptions& options) {
    if (SSL_use_certificate_chain_file(ssl, options.cert_file.c_str()) != 1) {
        throw ClientError("cannot read the client certificate " + options.cert_file + ": " +
                          last_tls_reason());
    }
    if (SSL_use_PrivateKey_file(ssl, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw ClientError("cannot read the client key " + options.key_file + ": " +
                          last_tls_reason());
    }
    if (SSL_check_private_key(ssl) != 1) {
        ERR_clear_error();
        throw ClientError("the client key " + options.key_file +
                          " does not belong to the certificate " + options.cert_file);
    }
}

// Offers the session of `bytes` (Connection::session()) for resumption. Throws ClientError.
void offer_session(SSL* ssl, const std::string& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &data, static_cast<long>(bytes.size()));
    const bool offered = session != nullptr && SSL_set_session(ssl, session) == 1;
    SSL_SESSION_free(session);
    if (!offered) throw ClientError("the session to resume cannot be read: " + last_tls_reason());
}

}  // namespace

struct Connection::Impl {
    explicit Impl(const ClientOptions& options)
        : timeout(options.timeout),
          peer(options.host + ":" + std::to_string(options.port)),
          context(asio::ssl::context::tlsv13_client),
          stream(io, context) {}

    // Runs the I/O context until the operation started just before completes, or the timeout
    // passes; then the socket is closed and ClientError names `step`.
    void run(const std::string& step, std::chrono::milliseconds limit) {
        io.restart();
        io.run_for(limit);
        if (!io.stopped()) {
            abort_socket();
            io.run();  // let the cancelled operation finish
            throw ClientError(step + " with " + peer + " timed out after " +
                              std::to_string(limit.count()) + " ms");
        }
    }
    void run(const std::string& step) { run(step, timeout); }

    void abort_socket() {
        asio::error_code ignored;
        stream.lowest_layer().close(ignored);
        open = false;
    }

    void require_open(const char* step) const {
        if (!open) {
            throw ClientError(std::string(step) + ": the connection with " + peer + " is closed");
        }
    }

    void write(std::string_view bytes, const char* step) {
        require_open(step);
        asio::error_code error;
        asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                          [&](const asio::error_code& e, std::size_t) { error = e; });
        run(step);
        if (error) {
            abort_socket();
            throw ClientError(std::string(step) + ": sending to " + peer +
                              " failed: " + error.message());
        }
    }

    std::string read_reply(const char* step) {
        require_open(step);
        asio::error_code error;
        std::size_t length = 0;
        asio::async_read_until(stream, asio::dynamic_buffer(pending), '\n',
                               [&](const asio::error_code& e, std::size_t n) {
                                   error = e;
                                   length = n;
                               });
        run(std::string(step) + ": waiting for the reply");
        if (error) {
            abort_socket();
            const bool closed =
                error == asio::error::eof || error == asio::ssl::error::stream_truncated;
            throw ClientError(std::string(step) + ": " + peer +
                              (closed ? " closed the connection without a reply"
                                      : " broke the connection: " + error.message()));
        }
        std::string reply = pending.substr(0, length);
        pending.erase(0, length);
        return reply;
    }

    std::string request(std::string_view bytes, const char* step) {
        write(bytes, step);
        return read_reply(step);
    }

    asio::io_context io;
    std::chrono::milliseconds timeout;
    std::string peer;
    asio::ssl::context context;
    asio::ssl::stream<asio::ip::tcp::socket> stream;
    std::string pending;  // bytes received behind the last reply's line feed
    bool open = false;
};

Connection::Connection(const ClientOptions& options) : impl_(std::make_unique<Impl>(options)) {
    Impl& c = *impl_;
    if (!options.ca_file.empty()) {
        asio::error_code error;
        c.context.load_verify_file(options.ca_file, error);
        if (error) {
            throw ClientError("cannot read the CA certificate " + options.ca_file + ": " +
                              error.message());
        }
        c.stream.set_verify_mode(asio::ssl::verify_peer);
    } else {
        c.stream.set_verify_mode(asio::ssl::verify_none);
    }
    if (options.cert_file.empty() != options.key_file.empty()) {
        throw ClientError("a client certificate needs both its certificate and its key file");
    }
    if (!options.cert_file.empty()) use_client_certificate(c.stream.native_handle(), options);
    if (!options.session.empty()) offer_session(c.stream.native_handle(), options.session);
    // The certificate must name the host we asked for: as an IP address entry when the host
    // is an address, as a DNS entry otherwise. OpenSSL's own check reports a mismatch by name.
    SSL* ssl = c.stream.native_handle();
    asio::error_code not_address;
    asio::ip::make_address(options.host, not_address);
    if (not_address) {
        SSL_set_tlsext_host_name(ssl, options.host.c_str());
        SSL_set1_host(ssl, options.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.host.c_str());
    }

    // Resolve and connect.
    asio::ip::tcp::resolver resolver(c.io);
    asio::error_code error;
    asio::ip::tcp::resolver::results_type endpoints;
    resolver.async_resolve(options.host, std::to_string(options.port),
                           [&](const asio::error_code& e, auto results) {
                               error = e;
                               endpoints = std::move(results);
                           });
    c.run("resolving " + options.host);
    if (error) {
        throw ClientError("cannot resolve " + options.host + ": " + error.message());
    }
    asio::async_connect(c.stream.lowest_layer(), endpoints,
                        [&](const asio::error_code& e, const auto&) { error = e; });
    c.run("connecting");
    if (error) throw ClientError("cannot connect to " + c.peer + ": " + error.message());
    c.open = true;

    // TLS 1.3 handshake.
    c.stream.async_handshake(asio::ssl::stream_base::client,
                             [&](const asio::error_code& e) { error = e; });
    c.run("the TLS handshake");
    if (error) {
        std::string reason = error.message();
        const long verify = SSL_get_verify_result(c.stream.native_handle());
        if (!options.ca_file.empty() && verify != X509_V_OK) {
            reason = std::string("the server's certificate does not verify against ") +
                     options.ca_file + " (" + X509_verify_cert_error_string(verify) + ")";
        }
        c.abort_socket();
        throw ClientError("TLS handshake with " + c.peer + " failed: " + reason);
    }
}

CertificateFacts Connection::server_certificate() const {
    const X509* certificate = SSL_get0_peer_certificate(impl_->stream.native_handle());
    if (certificate == nullptr) throw ClientError("the server presented no certificate");
    try {
        return certificate_facts(*certificate);
    } catch (const std::runtime_error& error) {
        throw ClientError(std::string("the server's certificate: ") + error.what());
    }
}

std::string Connection::session() const {
    SSL_SESSION* session = SSL_get1_session(impl_->stream.native_handle());
    std::string bytes;
    if (session != nullptr && SSL_SESSION_is_resumable(session) == 1) {
        const int length = i2d_SSL_SESSION(session, nullptr);
        if (length > 0) {
            bytes.resize(static_cast<std::size_t>(length));
            auto* out = reinterpret_cast<unsigned char*>(bytes.data());
            i2d_SSL_SESSION(session, &out);
        }
    }
    SSL_SESSION_free(session);
    return bytes;
}

bool Connection::resumed() const {
    return SSL_session_reused(impl_->stream.native_handle()) == 1;
}

Connection::~Connection() {
    if (impl_) impl_->abort_socket();
}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

std::string encode_opening_request(std::string_view instance, std::string_view client_name,
                                   std::string_view client_address, std::optional<int> version) {
    std::string request = "3" + length_prefixed(instance, "instance name") +
                          length_prefixed(client_name, "client name") +
                          length_prefixed(client_address, "client address");
    if (version) {
        if (*version < 0 || *version > 99999) {
            throw ClientError("opening: the version " + std::to_string(*version) +
                              " does not fit five digits");
        }
        char digits[6];
        std::snprintf(digits, sizeof digits, "%05d", *version);
        request += digits;
    }
    request += '\n';
    return request;
}

std::string Connection::opening(std::string_view instance, std::string_view client_name,
                                std::string_view client_address, std::optional<int> version) {
    return impl_->request(encode_opening_request(instance, client_name, client_address, version),
                          "opening");
}

std::string Connection::sign_in() {
    return impl_->request("4", "sign-in");
}
std::string Connection::keep_alive() {
    return impl_->request("5", "keep-alive");
}
std::string Connection::sign_out() {
    return impl_->request("6", "sign-out");
}

std::string Connection::send_raw(std::string_view bytes) {
    return impl_->request(bytes, "raw request");
}

void Connection::send_only(std::string_view bytes) {
    impl_->write(bytes, "sending");
}

void Connection::drop() {
    impl_->abort_socket();
}

void Connection::close() {
    Impl& c = *impl_;
    if (!c.open) return;
    // Send close_notify; wait briefly for the server to answer or close, then close anyway.
    c.stream.async_shutdown([](const asio::error_code&) {});
    try {
        c.run("closing", std::min(c.timeout, close_notify_wait));
    } catch (const ClientError&) {
        // The server keeps the connection open; our close_notify has been sent regardless.
    }
    c.abort_socket();
}

}  // namespace quorvane_client
