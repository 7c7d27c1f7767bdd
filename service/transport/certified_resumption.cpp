#include "service/transport/certified_resumption.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>

namespace {

constexpr long kSecondsPerDay = 86400;

// Seconds from now until the certificate's end of validity; 0 once it has passed or when its
// end cannot be read.
long seconds_left(const X509& certificate) {
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(&certificate)) != 1) return 0;
    return std::max(0L, days * kSecondsPerDay + seconds);
}

// Whether `certificate` verifies now as the full handshake of `ssl` verifies a client's: the
// store of the connection's context (its CAs and CRLs, with their flags), the defaults for a
// client certificate, then the connection's own parameters (purpose, depth), in the order the
// TLS library applies them. The error queue is left as it was.
bool verifies_now(SSL* ssl, X509* certificate) {
    const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(
        X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!check) return false;
    ERR_set_mark();
    const bool verified =
        X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)), certificate,
                            nullptr) == 1 &&
        X509_STORE_CTX_set_default(check.get(), "ssl_client") == 1 &&
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check.get()), SSL_get0_param(ssl)) == 1 &&
        X509_verify_cert(check.get()) == 1;
    ERR_pop_to_mark();
    return verified;
}

// Called for every ticket a client offers, once the TLS library has tried to decrypt it.
SSL_TICKET_RETURN on_ticket_offered(SSL* ssl, SSL_SESSION* session,
                                    const unsigned char* /*key_name*/,
                                    std::size_t /*key_name_length*/, SSL_TICKET_STATUS status,
                                    void* /*argument*/) {
    // A ticket that could not be read (another context's, or damaged) goes as the library
    // would let it go: a full handshake, and new tickets after it.
    if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) {
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
    X509* certificate = SSL_SESSION_get0_peer(session);
    if (certificate == nullptr || !verifies_now(ssl, certificate)) {
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
    return status == SSL_TICKET_SUCCESS_RENEW ? SSL_TICKET_RETURN_USE_RENEW : SSL_TICKET_RETURN_USE;
}

// Called before each ticket is made, with the session it will carry (its time just set to
// now): its lifetime ends with the client's certificate.
int on_ticket_made(SSL* ssl, void* /*argument*/) {
    SSL_SESSION* session = SSL_get_session(ssl);
    const X509* certificate = SSL_get0_peer_certificate(ssl);
    if (session == nullptr) return 1;
    const long left = certificate != nullptr ? seconds_left(*certificate) : 0;
    if (left < SSL_SESSION_get_timeout(session)) SSL_SESSION_set_timeout(session, left);
    return 1;
}

}  // namespace

bool tie_tickets_to_client_certificates(SSL_CTX* context) {
    return SSL_CTX_set_session_ticket_cb(context, on_ticket_made, on_ticket_offered, nullptr) == 1;
}
