#pragma once
// A small blocking client for the service's protocol over TLS 1.3, for administrators
// (quorvane-probe), tests and benchmarks. One Connection is one TLS connection; requests and
// replies strictly alternate. Not thread-safe: one thread per Connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "certificate/certificate_facts.h"

namespace quorvane_client {

// Any failure: connecting, the TLS handshake (including an unknown CA), a timeout, a closed
// connection. what() says what failed and why, in one line a person can act on.
class ClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ClientOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    // PEM file of the CA that signed the server certificate. Empty: the server is NOT
    // verified (the probe says so loudly).
    std::string ca_file;
    // PEM files of this client's certificate (any further certificates in the file go along as
    // its chain) and of its unencrypted private key, for a service that requires client
    // certificates. Both or neither; empty: no certificate is offered.
    std::string cert_file;
    std::string key_file;
    // Upper bound for connect, handshake and each reply.
    std::chrono::milliseconds timeout{10000};
    // A session to offer for resumption, as Connection::session() gave it; empty: none, a
    // full handshake.
    std::string session;
};

// The bytes of an opening request: '3', the instance name, then the client name and address
// (each behind a three-digit length), the version in five digits when given, a line feed.
// Throws ClientError when a field is over 999 bytes or the version does not fit five digits.
std::string encode_opening_request(std::string_view instance, std::string_view client_name,
                                   std::string_view client_address,
                                   std::optional<int> version = 16);

class Connection {
public:
    // Connects and completes the TLS 1.3 handshake. Throws ClientError.
    explicit Connection(const ClientOptions& options);
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;

    // The opening exchange: '3', then the length-prefixed fields (instance; name and address;
    // version as five digits when given) and a line feed. Returns the reply bytes, line feed
    // included (e.g. "o00016\n").
    std::string opening(std::string_view instance, std::string_view client_name,
                        std::string_view client_address, std::optional<int> version = 16);
    // The subject and end of validity of the certificate the server presented.
    CertificateFacts server_certificate() const;
    // The session that the server's newest ticket lets a later connection resume, as bytes
    // for ClientOptions::session; empty when no ticket has come. A TLS 1.3 server sends its
    // tickets after the handshake, so they have come once a reply has been read.
    std::string session() const;
    // Whether the handshake resumed the session of ClientOptions::session.
    bool resumed() const;

    std::string sign_in();     // "4"
    std::string keep_alive();  // "5"
    std::string sign_out();    // "6"
    // Sends `bytes` in one write and returns one reply (read up to and including its line feed).
    std::string send_raw(std::string_view bytes);
    // Sends `bytes` and reads nothing back.
    void send_only(std::string_view bytes);
    // Closes the TCP connection without a TLS close_notify (an abrupt drop, as a crash would).
    void drop();
    // Sends close_notify and closes.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane_client
