#pragma once
// Facts about one X.509 certificate in the words the event log, the metrics and
// quorvane-probe use: the subject as one line and the moment the certificate stops being valid.

#include <openssl/x509.h>

#include <chrono>
#include <string>

struct CertificateFacts {
    // The subject in RFC 2253 form ("CN=server.example,O=Example"), UTF-8.
    std::string subject;
    // notAfter: the last moment the certificate is valid.
    std::chrono::system_clock::time_point not_after;
};

// Reads the subject and notAfter of `certificate`. Throws std::runtime_error when either
// cannot be read (a malformed time field).
CertificateFacts certificate_facts(const X509& certificate);

// `moment` as "YYYY-MM-DD HH:MM:SS UTC": certificate times are UTC whatever the machine's zone,
// and saying so avoids a reader taking them for local times.
std::string utc_time_text(std::chrono::system_clock::time_point moment);

// Whole days from `now` until `not_after`, rounded down; negative once it has passed.
long days_left(std::chrono::system_clock::time_point not_after,
               std::chrono::system_clock::time_point now);
