// The TLS side of required client certificates without a network: what a server context
// becomes from 104.pem and 105.pem, and how a broken file is reported. Handshakes with real
// certificates are tested against the service process (tests/e2e).

#include "service/transport/client_certificates.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixture's files: the CA of the enrolled workstations and its CRL.
std::string fixture_ca() {
    return file_text(fs::path(std::getenv("QUORVANE_TEST_CREDENTIALS")) /
                     "etc/quorvane/resources/PEM/104.pem");
}
std::string fixture_crl() {
    return file_text(fs::path(std::getenv("QUORVANE_TEST_CREDENTIALS")) / "client-test/crl.pem");
}

// A root of its own with the given 104.pem and 105.pem (nullopt: no file), pointed to by
// QUORVANE_ROOT while the object lives.
class ResourceRoot {
public:
    ResourceRoot(const std::optional<std::string>& ca, const std::optional<std::string>& crl) {
        const char* before = std::getenv("QUORVANE_ROOT");
        if (before != nullptr) before_ = before;
        fs::create_directories(pem_folder());
        if (ca) std::ofstream(pem_folder() / "104.pem", std::ios::binary) << *ca;
        if (crl) std::ofstream(pem_folder() / "105.pem", std::ios::binary) << *crl;
        setenv("QUORVANE_ROOT", folder_.path().c_str(), 1);
    }
    ~ResourceRoot() {
        if (before_) {
            setenv("QUORVANE_ROOT", before_->c_str(), 1);
        } else {
            unsetenv("QUORVANE_ROOT");
        }
    }
    fs::path pem_folder() const { return folder_.path() / "etc/quorvane/resources/PEM"; }

private:
    test_support::TempFolder folder_{"quorvane-client-ca"};
    std::optional<std::string> before_;
};

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
Context server_context() {
    return Context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
}

TEST(RequireClientCertificates, ABrokenFileStopsTheStartNamingTheFileAndTheCause) {
    const struct {
        const char* what;
        std::optional<std::string> ca;
        std::optional<std::string> crl;
        std::string file;
        std::string message;  // what() begins with it, the file's path in place of <file>
        std::string cause;    // and contains this
    } cases[] = {
        // A file that is missing or empty reads as 101.pem's would: the same words.
        {"no 104.pem", std::nullopt, std::nullopt, "104.pem",
         "verify_ca: no CA certificate can be read from <file>: the file does not exist", ""},
        {"an empty 104.pem", "", std::nullopt, "104.pem",
         "verify_ca: no CA certificate can be read from <file>: the file is empty", ""},
        {"no certificate in 104.pem", "not a certificate\n", std::nullopt, "104.pem",
         "verify_ca: no CA certificate can be read from <file>: the file holds no PEM block", ""},
        {"a block of another kind in 104.pem", fixture_crl(), std::nullopt, "104.pem",
         "verify_ca: no CA certificate can be read from <file>", "no start line"},
        {"a broken certificate after a good one",
         fixture_ca() + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         std::nullopt, "104.pem",
         "verify_ca: a CA certificate after the first ones cannot be read in <file>", ""},
        {"no CRL in 105.pem", fixture_ca(), "not a CRL\n", "105.pem",
         "use_crl: no CRL can be read from <file>: the file holds no PEM block", ""},
        {"an empty 105.pem", fixture_ca(), "", "105.pem",
         "use_crl: no CRL can be read from <file>: the file is empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ResourceRoot root(c.ca, c.crl);
        std::string expected = c.message;
        expected.replace(expected.find("<file>"), 6, (root.pem_folder() / c.file).string());
        const Context context = server_context();
        try {
            require_client_certificates(context.get());
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& error) {
            const std::string what = error.what();
            EXPECT_EQ(what.rfind(expected, 0), 0u) << what;
            EXPECT_NE(what.find(c.cause), std::string::npos) << what;
        }
    }
}

TEST(RequireClientCertificates, AskForACertificateOfTheListedCasAndCheckTheCrlWhenThere) {
    for (const bool with_crl : {false, true}) {
        SCOPED_TRACE(with_crl ? "with 105.pem" : "without 105.pem");
        const ResourceRoot root(fixture_ca(),
                                with_crl ? std::optional(fixture_crl()) : std::nullopt);
        const Context context = server_context();
        require_client_certificates(context.get());
        EXPECT_EQ(SSL_CTX_get_verify_mode(context.get()),
                  SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
        // The fixture's 104.pem lists one CA: its subject is the acceptable issuer sent.
        const STACK_OF(X509_NAME)* issuers = SSL_CTX_get_client_CA_list(context.get());
        ASSERT_NE(issuers, nullptr);
        EXPECT_EQ(sk_X509_NAME_num(issuers), 1);
        const X509_VERIFY_PARAM* param =
            X509_STORE_get0_param(SSL_CTX_get_cert_store(context.get()));
        EXPECT_EQ((X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_CRL_CHECK) != 0, with_crl);
        EXPECT_EQ(X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_CRL_CHECK_ALL, 0u);
    }
}

}  // namespace
