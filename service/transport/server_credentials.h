#pragma once
// The server's TLS configuration, made whole from the credential files: one TLS 1.3 context
// holding the certificate chain (PEM 101, server certificate first, any further certificates
// sent as its chain), the DH parameters (PEM 102) and the private key (PEM 103), decrypted
// with the passphrase setting. Clients are asked for no certificate unless the
// "ClientCertificates" setting requires one (client_certificates.h: the CA in PEM 104, CRLs
// in PEM 105, read with the others, so a reload reads them again too); cipher suites, groups
// and session tickets are OpenSSL's defaults, except that with client certificates required a
// ticket resumes only while its certificate would still be accepted (certified_resumption.h).
//
// The server makes one at start and a new one at each reload; a connection keeps the one its
// handshake started with (TlsStream holds a reference on the TLS context), so a reload never
// touches a connection already open.

#include <openssl/ssl.h>

#include <asio/ssl.hpp>
#include <string>

#include "certificate/certificate_facts.h"

class ServerCredentials {
public:
    // Reads the files through platform/resources.h (so QUORVANE_ROOT applies) and builds the
    // context. Throws std::system_error whose what() begins with the word of the step that
    // failed, in this order: "context", "use_certificate_chain", "use_private_key",
    // "use_tmp_dh", and with client certificates required "verify_ca", "use_crl"; a file's
    // message goes on with the file it read and the likely cause (a passphrase missing or
    // wrong, a key not matching the certificate). The passphrase never appears in a message.
    // Any thread.
    ServerCredentials();

    ServerCredentials(const ServerCredentials&) = delete;
    ServerCredentials& operator=(const ServerCredentials&) = delete;

    // The context every connection's SSL object is made from.
    SSL_CTX* native_handle() { return context_.native_handle(); }
    // The server certificate's subject and end of validity.
    const CertificateFacts& certificate() const { return certificate_; }

private:
    // Loads the private key and checks it against the certificate; throws "use_private_key".
    void use_private_key();

    asio::ssl::context context_;
    CertificateFacts certificate_;
};
