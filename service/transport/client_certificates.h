#pragma once
// Client certificates for the service's TLS context: every client must present a
// certificate that verifies against the workstation CA before the handshake completes.
//
// The CA certificates are resource PEM 104 (one or more certificates; each is trusted and
// its subject is sent to clients as an acceptable issuer). Resource PEM 105, when the file
// exists, holds the CRLs of those CAs: a workstation certificate that one of them lists is
// refused. Revocation is checked for the workstation's own certificate, so 105.pem must hold
// a current CRL of every CA in 104.pem that issues workstation certificates; once a CRL's
// next update has passed, the certificates of its CA are refused until it is replaced. To
// withdraw a whole CA, take it out of 104.pem.
//
// A certificate is accepted when its chain ends at one of those CAs, every certificate in it
// is inside its validity period, and it may serve for client authentication (its extended
// key usage, when present, includes clientAuth). A handshake without a certificate, or with
// one that fails any of these, fails. A handshake that resumes a session from a ticket is
// held to the same rules on the certificate the ticket carries, and a ticket lives no longer
// than that certificate (certified_resumption.h).

#include <openssl/ssl.h>

// Resource numbers among the "PEM" resources.
inline constexpr int client_ca_resource = 104;
inline constexpr int client_crl_resource = 105;

// Makes `context` (a server context) require and verify client certificates as described
// above, reading the files once, now. Touches nothing but `context`; call it before the first
// connection is made from the context. Throws std::system_error whose what() begins with the
// word of the step that failed and goes on with the file and the cause: "verify_ca" when
// 104.pem is missing, unreadable or holds no certificate (or a malformed one); "use_crl" when
// 105.pem exists but holds no CRL that can be read. The context may be partly changed then;
// it is meant to be thrown away.
void require_client_certificates(SSL_CTX* context);
