#include "service/transport/handshake_failure.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <asio.hpp>
#include <asio/ssl/error.hpp>

namespace {

// The client's certificate chain does not lead to a CA the service trusts.
bool issuer_unknown(long verify_result) {
    switch (verify_result) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return true;
        default:
            return false;
    }
}

// The cause named by one of OpenSSL's reasons of its TLS library, if it names one.
std::optional<HandshakeFailure> cause_of_tls_reason(int reason, long verify_result) {
    switch (reason) {
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
            return HandshakeFailure::no_certificate;
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
            return issuer_unknown(verify_result) ? HandshakeFailure::unknown_ca
                                                 : HandshakeFailure::bad_certificate;
        // The client's alerts about the service's certificate.
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
            return HandshakeFailure::unknown_ca;
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
            return HandshakeFailure::bad_certificate;
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_VERSION_TOO_HIGH:
        case SSL_R_WRONG_SSL_VERSION:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
            return HandshakeFailure::protocol_version;
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return HandshakeFailure::reset;
        default:
            return std::nullopt;
    }
}

}  // namespace

HandshakeFailure handshake_failure_cause(const std::error_code& error, bool bound_passed,
                                         long verify_result) {
    if (bound_passed) return HandshakeFailure::timeout;
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
        error == std::errc::connection_reset || error == std::errc::broken_pipe ||
        error == std::errc::connection_aborted || error == asio::error::connection_reset ||
        error == asio::error::broken_pipe || error == asio::error::connection_aborted) {
        return HandshakeFailure::reset;
    }
    // TlsStream's error for a step dropped at the handshake queue's bound.
    if (error == std::errc::resource_unavailable_try_again) return HandshakeFailure::queue_full;
    if (error.category() == asio::error::get_ssl_category()) {
        const auto code = static_cast<unsigned long>(error.value());
        if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
            if (const auto cause = cause_of_tls_reason(ERR_GET_REASON(code), verify_result)) {
                return *cause;
            }
        }
    }
    return HandshakeFailure::other;
}

std::optional<HandshakeFailure> handshake_outcome(const std::error_code& error, bool bound_passed,
                                                  const SSL* ssl) {
    if (!error) return std::nullopt;
    const long verify_result = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
    return handshake_failure_cause(error, bound_passed, verify_result);
}
