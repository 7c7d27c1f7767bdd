#include "tests/support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace test_support {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* step) {
    if (!ok) throw std::runtime_error(std::string("making a test certificate failed: ") + step);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(X509* certificate) {
    Bio out(BIO_new(BIO_s_mem()));
    check(out && PEM_write_bio_X509(out.get(), certificate) == 1, "PEM_write_bio_X509");
    return bio_text(out.get());
}

std::string pem_of(EVP_PKEY* key) {
    Bio out(BIO_new(BIO_s_mem()));
    check(
        out && PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
    return bio_text(out.get());
}

Key key_of(const std::string& pem) {
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "PEM_read_bio_PrivateKey");
    return key;
}

Certificate certificate_of(const std::string& pem) {
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Certificate certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    check(certificate != nullptr, "PEM_read_bio_X509");
    return certificate;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, value);
    X509_EXTENSION_free(extension);
}

// A certificate for a new P-256 key, named CN=`common_name`, valid over the given times;
// signed by `issuer_key` as `issuer` (or by itself when `issuer` is null).
PemPair make_signed(const std::string& common_name, std::time_t not_before, std::time_t not_after,
                    X509* issuer, EVP_PKEY* issuer_key,
                    const std::initializer_list<std::pair<int, const char*>>& extensions) {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    Certificate certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509_set_version(certificate.get(), X509_VERSION_3);
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    ASN1_TIME_set(X509_getm_notBefore(certificate.get()), not_before);
    ASN1_TIME_set(X509_getm_notAfter(certificate.get()), not_after);
    X509_set_pubkey(certificate.get(), key.get());
    for (const auto& [nid, value] : extensions)
        add_extension(certificate.get(), signer, nid, value);
    check(X509_sign(certificate.get(), issuer_key != nullptr ? issuer_key : key.get(),
                    EVP_sha256()) > 0,
          "X509_sign");
    return PemPair{pem_of(certificate.get()), pem_of(key.get())};
}

void write_whole(const std::filesystem::path& file, const std::string& text) {
    const std::filesystem::path fresh = file.string() + ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out << text;
        check(static_cast<bool>(out), "writing a credential file");
    }
    std::filesystem::rename(fresh, file);
}

}  // namespace

PemPair make_certificate_authority(const std::string& common_name) {
    const std::time_t now = std::time(nullptr);
    return make_signed(common_name, now - 3600, now + 3650L * 86400, nullptr, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
}

PemPair issue_server_certificate(const PemPair& authority, const std::string& common_name,
                                 std::chrono::system_clock::time_point not_before,
                                 std::chrono::system_clock::time_point not_after) {
    const Certificate issuer = certificate_of(authority.certificate);
    const Key issuer_key = key_of(authority.key);
    return make_signed(common_name, std::chrono::system_clock::to_time_t(not_before),
                       std::chrono::system_clock::to_time_t(not_after), issuer.get(),
                       issuer_key.get(),
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                        {NID_authority_key_identifier, "keyid"}});
}

PemPair issue_client_certificate(const PemPair& authority, const std::string& common_name,
                                 std::chrono::system_clock::time_point not_before,
                                 std::chrono::system_clock::time_point not_after) {
    const Certificate issuer = certificate_of(authority.certificate);
    const Key issuer_key = key_of(authority.key);
    const std::string alternative_name = "DNS:" + common_name;
    return make_signed(common_name, std::chrono::system_clock::to_time_t(not_before),
                       std::chrono::system_clock::to_time_t(not_after), issuer.get(),
                       issuer_key.get(),
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "clientAuth"},
                        {NID_subject_alt_name, alternative_name.c_str()},
                        {NID_authority_key_identifier, "keyid"}});
}

std::string make_crl(const PemPair& authority, const std::vector<std::string>& revoked,
                     std::chrono::system_clock::time_point next_update) {
    const Certificate issuer = certificate_of(authority.certificate);
    const Key issuer_key = key_of(authority.key);
    const std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>> crl(X509_CRL_new());
    check(crl != nullptr, "X509_CRL_new");
    const std::time_t now = std::time(nullptr);
    const std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>> issued(
        ASN1_TIME_set(nullptr, now - 3600));
    const std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>> next(
        ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(next_update)));
    check(X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) == 1 &&
              X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.get())) == 1 &&
              X509_CRL_set1_lastUpdate(crl.get(), issued.get()) == 1 &&
              X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1,
          "the CRL's issuer and times");
    for (const std::string& pem : revoked) {
        const Certificate certificate = certificate_of(pem);
        X509_REVOKED* entry = X509_REVOKED_new();
        check(entry != nullptr &&
                  X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(certificate.get())) ==
                      1 &&
                  X509_REVOKED_set_revocationDate(entry, issued.get()) == 1 &&
                  X509_CRL_add0_revoked(crl.get(), entry) == 1,
              "a CRL entry");
    }
    check(X509_CRL_sort(crl.get()) == 1 &&
              X509_CRL_sign(crl.get(), issuer_key.get(), EVP_sha256()) > 0,
          "X509_CRL_sign");
    Bio out(BIO_new(BIO_s_mem()));
    check(out && PEM_write_bio_X509_CRL(out.get(), crl.get()) == 1, "PEM_write_bio_X509_CRL");
    return bio_text(out.get());
}

void install_server_credentials(const std::filesystem::path& root, const PemPair& server) {
    const std::filesystem::path pem = root / "etc/quorvane/resources/PEM";
    std::filesystem::create_directories(pem);
    write_whole(pem / "101.pem", server.certificate);
    write_whole(pem / "103.pem", server.key);
}

}  // namespace test_support
