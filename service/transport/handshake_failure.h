#pragma once
// Why a server handshake failed, told from what the service sees at its end: the error the
// handshake ended with (as TlsStream reports it, tls_stream.h), whether the handshake bound
// had passed, and what verifying the client's certificate found. The one place that maps
// TLS errors to the causes of quorvane_handshake_failures_total (service_metrics.h).
//
// Pure; any thread.

#include <openssl/ssl.h>

#include <optional>
#include <system_error>

#include "service/metrics/service_metrics.h"

// The cause of a handshake that ended with `error`. `bound_passed`: the handshake bound had
// passed when it ended (the service closed the connection for it), which decides whatever the
// error. `verify_result`: the result of verifying the client's certificate chain
// (X509_V_OK when none was verified), which tells an unknown CA from an ended or revoked
// certificate. A client that ended the connection counts as `reset`; an error that names
// none of the causes as `other`.
HandshakeFailure handshake_failure_cause(const std::error_code& error, bool bound_passed,
                                         long verify_result);

// What a handshake came to, for ServiceMetrics::ConnectionTally::handshake_done: nothing when
// it succeeded (`error` is empty), else its cause as above, with the verification result read
// from `ssl` (the connection's SSL object; null when the handshake never made one).
std::optional<HandshakeFailure> handshake_outcome(const std::error_code& error, bool bound_passed,
                                                  const SSL* ssl);
