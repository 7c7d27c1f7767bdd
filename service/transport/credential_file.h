#pragma once
// Reading one credential file (a "PEM" resource, see platform/resources.h) with one wording
// for every file: a file that is missing, empty, unreadable or holds no PEM block fails with
// the same sentence, whichever file and step it is, e.g.
//
//   use_certificate_chain: no certificate can be read from /etc/.../PEM/101.pem: the file
//   does not exist
//   verify_ca: no CA certificate can be read from /etc/.../PEM/104.pem: the file does not
//   exist

#include <string>
#include <system_error>

// Why a credential file cannot be read before its content is parsed.
enum class CredentialFileError {
    missing = 1,     // "the file does not exist"
    empty = 2,       // "the file is empty"
    unreadable = 3,  // "the file cannot be read by the service (check its permissions)"
    not_pem = 4,     // "the file holds no PEM block (no \"-----BEGIN\" line)"
};
std::error_code make_error_code(CredentialFileError error);
template <>
struct std::is_error_code_enum<CredentialFileError> : std::true_type {};

// The text of resource PEM `resource`. Throws std::system_error (code CredentialFileError)
// whose what() reads "<step>: no <what> can be read from <file>: <why>" when the file is
// missing, empty, unreadable or holds no PEM block. Any thread.
std::string read_credential_file(const std::string& step, const std::string& what, int resource);
