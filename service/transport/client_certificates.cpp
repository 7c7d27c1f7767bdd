#include "service/transport/client_certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <asio/ssl/error.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "platform/resources.h"
#include "service/transport/certified_resumption.h"
#include "service/transport/credential_file.h"

namespace {

// Sessions resumed from a ticket carry the verified client certificate along; OpenSSL
// refuses to resume any session on a context that verifies peers unless it has a session id
// context, which marks the sessions as made under these rules.
constexpr unsigned char session_id_context[] = "quorvane client certificates";

struct NameStackFree {
    void operator()(STACK_OF(X509_NAME) * names) const {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
    }
};

// The error of the TLS library's last failure, or `fallback` when it recorded none.
std::error_code last_tls_error(std::errc fallback) {
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (error == 0) return std::make_error_code(fallback);
    return {static_cast<int>(error), asio::error::get_ssl_category()};
}

// One kind of PEM block that a resource holds, and how it is reported.
template <typename Item>
struct PemKind {
    const char* step;  // the step word of every failure: "verify_ca", "use_crl"
    const char* what;  // "CA certificate", "CRL"
    Item* (*read)(BIO*, Item**, pem_password_cb*, void*);
    void (*free)(Item*);
};

// Reads every block of `kind` in resource PEM `resource` and hands each to `use` (which
// throws std::system_error of its own when the item cannot be used). Throws "<step>: no
// <what> can be read from <file>: <why>" when the file is missing, empty or holds none (see
// credential_file.h), and "<step>: a <what> after the first ones cannot be read in <file>"
// when a later block is broken: a file is taken whole or not at all.
template <typename Item>
void for_each_pem_block(const PemKind<Item>& kind, int resource,
                        const std::function<void(Item*)>& use) {
    const std::string path = platform::resource_path("PEM", resource);
    const std::string text = read_credential_file(kind.step, kind.what, resource);
    const auto failure = [&](std::error_code code, const std::string& cause) {
        return std::system_error(code, std::string(kind.step) + ": " + cause);
    };
    const std::unique_ptr<BIO, int (*)(BIO*)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    if (!bio) throw std::bad_alloc();

    int count = 0;
    ERR_clear_error();
    while (Item* read = kind.read(bio.get(), nullptr, nullptr, nullptr)) {
        const std::unique_ptr<Item, void (*)(Item*)> item(read, kind.free);
        use(read);
        ++count;
    }
    // The loop ends at the end of the text ("no start line") or at a block it cannot read;
    // only the first is the normal end.
    const unsigned long stop = ERR_peek_last_error();
    if (count == 0 || (stop != 0 && ERR_GET_REASON(stop) != PEM_R_NO_START_LINE)) {
        throw failure(last_tls_error(std::errc::invalid_argument),
                      count == 0 ? std::string("no ") + kind.what + " can be read from " + path
                                 : std::string("a ") + kind.what +
                                       " after the first ones cannot be read in " + path);
    }
    ERR_clear_error();
}

// Trusts every certificate of 104.pem and names each as an acceptable issuer.
void trust_client_cas(SSL_CTX* context) {
    const std::string path = platform::resource_path("PEM", client_ca_resource);
    std::unique_ptr<STACK_OF(X509_NAME), NameStackFree> issuers(sk_X509_NAME_new_null());
    if (!issuers) throw std::bad_alloc();
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    const PemKind<X509> kind{"verify_ca", "CA certificate", PEM_read_bio_X509, X509_free};
    for_each_pem_block<X509>(kind, client_ca_resource, [&](X509* certificate) {
        X509_NAME* subject = X509_NAME_dup(X509_get_subject_name(certificate));
        if (subject == nullptr || sk_X509_NAME_push(issuers.get(), subject) == 0) {
            X509_NAME_free(subject);
            throw std::bad_alloc();
        }
        // The same CA listed twice is harmless; the store keeps one.
        if (X509_STORE_add_cert(store, certificate) != 1) {
            throw std::system_error(
                last_tls_error(std::errc::invalid_argument),
                "verify_ca: the CA certificates of " + path + " cannot be trusted");
        }
    });
    SSL_CTX_set_client_CA_list(context, issuers.release());
}

// Loads the CRLs of 105.pem, when the file exists, and checks revocation from then on.
void use_crls(SSL_CTX* context) {
    const std::string path = platform::resource_path("PEM", client_crl_resource);
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) return;
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    const PemKind<X509_CRL> kind{"use_crl", "CRL", PEM_read_bio_X509_CRL, X509_CRL_free};
    for_each_pem_block<X509_CRL>(kind, client_crl_resource, [&](X509_CRL* crl) {
        if (X509_STORE_add_crl(store, crl) != 1) {
            throw std::system_error(last_tls_error(std::errc::invalid_argument),
                                    "use_crl: the CRLs of " + path + " cannot be used");
        }
    });
    // The workstation's own certificate only (not X509_V_FLAG_CRL_CHECK_ALL): checking the CAs
    // above it too would refuse every client whose chain has a CA without a CRL in the file.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
}

}  // namespace

void require_client_certificates(SSL_CTX* context) {
    trust_client_cas(context);
    use_crls(context);
    if (SSL_CTX_set_purpose(context, X509_PURPOSE_SSL_CLIENT) != 1 ||
        SSL_CTX_set_session_id_context(context, session_id_context,
                                       sizeof session_id_context - 1) != 1 ||
        !tie_tickets_to_client_certificates(context)) {
        throw std::system_error(last_tls_error(std::errc::invalid_argument),
                                "verify_ca: the TLS context cannot be set to verify clients");
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}
