#include "client/client_hello.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>

namespace quorvane_client {

std::string tls13_client_hello() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1) {
        throw std::runtime_error("tls13_client_hello: no TLS 1.3 client context");
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    BIO* incoming = BIO_new(BIO_s_mem());
    BIO* outgoing = BIO_new(BIO_s_mem());
    if (!ssl || incoming == nullptr || outgoing == nullptr) {
        BIO_free(incoming);
        BIO_free(outgoing);
        throw std::runtime_error("tls13_client_hello: no TLS object");
    }
    SSL_set_bio(ssl.get(), incoming, outgoing);  // the SSL object owns both from here
    SSL_set_connect_state(ssl.get());
    SSL_do_handshake(ssl.get());  // wants the server's answer: the hello is out
    std::string bytes(static_cast<std::size_t>(BIO_ctrl_pending(outgoing)), '\0');
    if (bytes.empty() || BIO_read(outgoing, bytes.data(), static_cast<int>(bytes.size())) !=
                             static_cast<int>(bytes.size())) {
        throw std::runtime_error("tls13_client_hello: no ClientHello was written");
    }
    return bytes;
}

}  // namespace quorvane_client
