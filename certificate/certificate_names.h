#pragma once
// The names a client certificate vouches for, as a client may claim them in the opening
// exchange, and the rule by which a claimed name is matched against them.

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

struct CertificateNames {
    // The subject's common names, as UTF-8; matched byte for byte.
    std::vector<std::string> common_names;
    // The DNS subject alternative names; matched without regard to ASCII case, as DNS names
    // are ("WS-042.example" and "ws-042.example" name one machine).
    std::vector<std::string> dns_names;

    // Whether `client_name` is one of the names above. An empty name never is.
    bool allows(std::string_view client_name) const;

    bool operator==(const CertificateNames&) const = default;
};

// The names of `certificate`: every common name of its subject, whatever string type the
// issuer chose, then every DNS name among its subject alternative names. Names that are empty
// or hold a NUL byte are left out, so that no name can stand for a shorter one; a common name
// that cannot be turned into UTF-8 is left out too. Other kinds of alternative name (IP,
// e-mail, URI) do not name a workstation and are not taken. Throws only std::bad_alloc.
CertificateNames certificate_names(const X509& certificate);
