#pragma once
// Session tickets when client certificates are required (client_certificates.h). A TLS 1.3
// ticket carries the client certificate that its full handshake verified, and a handshake
// that resumes from it verifies no certificate at all. Left alone, a ticket taken the day
// before a certificate ends would sign in after the end, a ticket taken before a CRL listed
// the certificate would sign in after it, and every resumption would hand out new tickets of
// the full lifetime, so that the chain need never end.
//
// With these rules on a context:
// - a ticket resumes only when the certificate it carries verifies now as a full handshake
//   would verify it: its chain ends at a CA of the context, it is inside its validity period,
//   it may serve for client authentication, and the context's CRLs (those read at start or at
//   the last reload) do not list it nor have passed their next update. Otherwise the ticket
//   is ignored: the client makes a full handshake, presents its certificate and is accepted
//   or refused on it, as any client is.
// - every ticket issued, after a full handshake or a resumption, lives no longer than the
//   certificate it carries (and never longer than the context's session timeout, 7,200 s).
//   The TLS library refuses a ticket past its lifetime by itself, whatever the client does.
//
// A ticket keeps the client's own certificate but not the chain the client sent with it, so
// the check at resumption builds the chain from the context's CAs alone: a workstation
// certificate that needs an intermediate CA which is not in 104.pem verifies only in a full
// handshake, and such a client always makes one.
//
// A reload makes a new context, and with it new ticket keys: tickets issued before a reload
// are not resumed after it at all.

#include <openssl/ssl.h>

// Installs the rules above on `context`, a server context that requires and verifies client
// certificates. Touches nothing but `context`; call it before the first connection is made
// from the context. The rules then run on whichever thread runs a handshake's step; they only
// read the context's certificate store, which the TLS library locks for them. Returns false,
// with the reason in the TLS library's error queue, when the library refuses them.
bool tie_tickets_to_client_certificates(SSL_CTX* context);
