// The cause of a failed handshake as quorvane_handshake_failures_total counts it, for each
// kind of error a handshake ends with: OpenSSL's reasons as TlsStream reports them, the
// socket's errors, an end of stream, the handshake bound. (The same causes met by real
// clients are counted in metrics_endpoint_test.cpp.)

#include "service/transport/handshake_failure.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <asio.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <string>

namespace {

// An error of OpenSSL's TLS library with `reason`, as TlsStream reports it.
std::error_code tls_error(int reason) {
    return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

struct Case {
    const char* name;
    std::error_code error;
    bool bound_passed = false;
    long verify_result = X509_V_OK;
    HandshakeFailure cause;
};

TEST(HandshakeFailureCause, NamesTheCauseOfEachError) {
    const Case cases[] = {
        {.name = "client sent no certificate",
         .error = tls_error(SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE),
         .cause = HandshakeFailure::no_certificate},
        {.name = "client certificate from an unknown CA",
         .error = tls_error(SSL_R_CERTIFICATE_VERIFY_FAILED),
         .verify_result = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         .cause = HandshakeFailure::unknown_ca},
        {.name = "self-signed client certificate",
         .error = tls_error(SSL_R_CERTIFICATE_VERIFY_FAILED),
         .verify_result = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         .cause = HandshakeFailure::unknown_ca},
        {.name = "client does not trust the service's CA",
         .error = tls_error(SSL_R_TLSV1_ALERT_UNKNOWN_CA),
         .cause = HandshakeFailure::unknown_ca},
        {.name = "client certificate ended",
         .error = tls_error(SSL_R_CERTIFICATE_VERIFY_FAILED),
         .verify_result = X509_V_ERR_CERT_HAS_EXPIRED,
         .cause = HandshakeFailure::bad_certificate},
        {.name = "client certificate revoked",
         .error = tls_error(SSL_R_CERTIFICATE_VERIFY_FAILED),
         .verify_result = X509_V_ERR_CERT_REVOKED,
         .cause = HandshakeFailure::bad_certificate},
        {.name = "client refuses the service's certificate",
         .error = tls_error(SSL_R_SSLV3_ALERT_BAD_CERTIFICATE),
         .cause = HandshakeFailure::bad_certificate},
        {.name = "client offers only TLS 1.2",
         .error = tls_error(SSL_R_UNSUPPORTED_PROTOCOL),
         .cause = HandshakeFailure::protocol_version},
        {.name = "client's alert about the version",
         .error = tls_error(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION),
         .cause = HandshakeFailure::protocol_version},
        {.name = "bound passed, connection closed by the service",
         .error = asio::error::operation_aborted,
         .bound_passed = true,
         .cause = HandshakeFailure::timeout},
        {.name = "bound passed as a TLS error came",
         .error = tls_error(SSL_R_UNSUPPORTED_PROTOCOL),
         .bound_passed = true,
         .cause = HandshakeFailure::timeout},
        {.name = "reset by the client",
         .error = {ECONNRESET, std::system_category()},
         .cause = HandshakeFailure::reset},
        {.name = "reset seen by a wait",
         .error = asio::error::connection_reset,
         .cause = HandshakeFailure::reset},
        {.name = "dropped at the handshake queue's bound",
         .error = std::make_error_code(std::errc::resource_unavailable_try_again),
         .cause = HandshakeFailure::queue_full},
        {.name = "client went while the service wrote",
         .error = {EPIPE, std::system_category()},
         .cause = HandshakeFailure::reset},
        {.name = "closed by the client inside a record",
         .error = asio::ssl::error::stream_truncated,
         .cause = HandshakeFailure::reset},
        {.name = "closed by the client with close_notify",
         .error = asio::error::eof,
         .cause = HandshakeFailure::reset},
        {.name = "end of stream as OpenSSL names it",
         .error = tls_error(SSL_R_UNEXPECTED_EOF_WHILE_READING),
         .cause = HandshakeFailure::reset},
        {.name = "not TLS at all",
         .error = tls_error(SSL_R_WRONG_VERSION_NUMBER),
         .cause = HandshakeFailure::other},
        {.name = "no cipher in common",
         .error = tls_error(SSL_R_NO_SHARED_CIPHER),
         .cause = HandshakeFailure::other},
        {.name = "closed by the service before the bound",
         .error = asio::error::operation_aborted,
         .cause = HandshakeFailure::other},
        {.name = "an error of another OpenSSL library with a TLS reason's number",
         .error = {static_cast<int>(ERR_PACK(ERR_LIB_X509, 0, SSL_R_UNSUPPORTED_PROTOCOL)),
                   asio::error::get_ssl_category()},
         .cause = HandshakeFailure::other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handshake_failure_cause(c.error, c.bound_passed, c.verify_result), c.cause)
            << c.name;
    }
}

// Success is no failure; a connection without an SSL object (the handshake never began)
// still gets its cause.
TEST(HandshakeOutcome, IsEmptyOnSuccessAndACauseOtherwise) {
    EXPECT_EQ(handshake_outcome({}, false, nullptr), std::nullopt);
    EXPECT_EQ(handshake_outcome({}, true, nullptr), std::nullopt);
    EXPECT_EQ(handshake_outcome(asio::error::eof, false, nullptr), HandshakeFailure::reset);
    EXPECT_EQ(handshake_outcome(asio::error::bad_descriptor, true, nullptr),
              HandshakeFailure::timeout);
}

}  // namespace
