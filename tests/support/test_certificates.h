#pragma once
// Certificates made by a test, in memory, with the OpenSSL library: a certificate authority
// of its own, server and workstation certificates with the validity a test needs (one that
// ends in ten days, one that has ended, one that ends in a few seconds) and the authority's
// CRLs; server credentials are written where the service reads them. Keys are
// EC P-256: quick to make, and the service takes any key type its certificate matches.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A certificate and its private key, both PEM. The key is not encrypted.
struct PemPair {
    std::string certificate;
    std::string key;
};

// A self-signed CA certificate (CA:TRUE, keyCertSign) named CN=`common_name`, valid from an
// hour ago for ten years.
PemPair make_certificate_authority(const std::string& common_name);

// A server certificate for CN=`common_name` with the subject alternative names localhost and
// 127.0.0.1 (serverAuth), signed by `authority`, valid from `not_before` to `not_after`.
PemPair issue_server_certificate(const PemPair& authority, const std::string& common_name,
                                 std::chrono::system_clock::time_point not_before,
                                 std::chrono::system_clock::time_point not_after);

// A workstation certificate for CN=`common_name` with the subject alternative name DNS:
// `common_name` (clientAuth), signed by `authority`, valid from `not_before` to `not_after`.
PemPair issue_client_certificate(const PemPair& authority, const std::string& common_name,
                                 std::chrono::system_clock::time_point not_before,
                                 std::chrono::system_clock::time_point not_after);

// A CRL of `authority` (PEM) issued an hour ago whose next update is `next_update`, listing
// the certificates of `revoked` (PEM each, issued by `authority`).
std::string make_crl(const PemPair& authority, const std::vector<std::string>& revoked,
                     std::chrono::system_clock::time_point next_update);

// Writes `server` as the credentials under `root` (QUORVANE_ROOT): the certificate as
// PEM 101, the key as PEM 103 (not encrypted, so the passphrase is not needed); the DH
// parameters (PEM 102) and the passphrase stay as they are. Writes each file whole under a
// new name first and renames it into place, as an administrator's tools should, so that a
// reader never sees half a file.
void install_server_credentials(const std::filesystem::path& root, const PemPair& server);

}  // namespace test_support
