#include "service/transport/server_credentials.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/resources.h"
#include "service/state/service_context.h"
#include "service/transport/client_certificates.h"
#include "service/transport/credential_file.h"

namespace {

// Resource numbers of the credentials among the "PEM" resources.
constexpr int certificate_chain_resource = 101;
constexpr int dh_parameters_resource = 102;
constexpr int private_key_resource = 103;

// The option bits added after creation: OpenSSL 3's SSL_OP_ALL together with no SSLv3,
// TLS 1.0, TLS 1.1 and TLS 1.2 (0x9E000850).
constexpr asio::ssl::context::options server_options =
    asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv3 |
    asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_tlsv1_2;

// Runs `load`, a step of loading the credentials; its failure is raised again as
// "<step>: <cause>: <the TLS library's reason>", so that the message names the file too.
template <typename Load>
void with_cause(const char* step, const std::string& cause, Load load) {
    try {
        load();
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), std::string(step) + ": " + cause);
    }
}

// Why a key file cannot serve: its key is not the certificate's.
std::string mismatch_text(const std::string& key_file) {
    return "the private key in " + key_file + " does not match the certificate in " +
           platform::resource_path("PEM", certificate_chain_resource);
}

// Whether the TLS library's queue of errors holds a failed decryption (a padding that does not
// check out), as the cipher's provider or the EVP layer reports it; empties the queue.
bool error_queue_holds_bad_decrypt() {
    bool found = false;
    unsigned long error = 0;
    while ((error = ERR_get_error()) != 0) {
        const int library = ERR_GET_LIB(error);
        const int reason = ERR_GET_REASON(error);
        found = found || (library == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT) ||
                (library == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT);
    }
    return found;
}

// Why the encrypted PKCS#8 key `pem` cannot be read when the fault lies in the file itself,
// as the end of a sentence "the private key in <file> is damaged: "; nothing when it is
// sound and only the decryption fails, which is what a wrong passphrase does. Without an
// integrity check in the format, a key damaged in its last bytes or in its salt decrypts as
// badly as with a wrong passphrase; damage anywhere else shows: the structure does not read,
// or the decrypted bytes are no key.
std::optional<std::string> encrypted_key_damage(const std::string& pem,
                                                const std::string& passphrase) {
    ERR_clear_error();
    const std::unique_ptr<BIO, int (*)(BIO*)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) throw std::bad_alloc();
    const std::unique_ptr<X509_SIG, void (*)(X509_SIG*)> encrypted(
        PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr), X509_SIG_free);
    if (!encrypted) {
        ERR_clear_error();
        return "it is no readable encrypted key (its text was changed or cut short)";
    }
    const std::unique_ptr<PKCS8_PRIV_KEY_INFO, void (*)(PKCS8_PRIV_KEY_INFO*)> decrypted(
        PKCS8_decrypt(encrypted.get(), passphrase.data(), static_cast<int>(passphrase.size())),
        PKCS8_PRIV_KEY_INFO_free);
    if (!decrypted) {
        if (error_queue_holds_bad_decrypt()) return std::nullopt;
        return "its encrypted data decrypts to no key (its text was changed)";
    }
    const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_PKCS82PKEY(decrypted.get()),
                                                             EVP_PKEY_free);
    ERR_clear_error();
    if (!key) return "it decrypts, but what it holds is no key the service can use";
    return std::nullopt;
}

}  // namespace

// The context is created for TLS_server_method() with TLS 1.3 as both bounds and
// SSL_OP_NO_COMPRESSION (Asio's constructor; its failure reads "context"); the files follow.
ServerCredentials::ServerCredentials() : context_(asio::ssl::context::tlsv13_server) {
    context_.set_options(server_options);
    // One session ticket per handshake rather than the library's two. A workstation holds one
    // connection and offers its newest ticket when it reconnects, so the second was never
    // used, while each costs the service its encryption, a MAC and a write to the socket.
    SSL_CTX_set_num_tickets(context_.native_handle(), 1);
    // The passphrase setting is read when the key asks for it, and kept nowhere.
    context_.set_password_callback([](std::size_t, asio::ssl::context::password_purpose) {
        return platform::load_passphrase();
    });

    // Each load throws with its own step word, then the file it read; the buffers live until
    // the call returns, and OpenSSL keeps its own copies of what it parsed.
    const std::string chain =
        read_credential_file("use_certificate_chain", "certificate", certificate_chain_resource);
    with_cause("use_certificate_chain",
               "no certificate can be read from " +
                   platform::resource_path("PEM", certificate_chain_resource),
               [&] { context_.use_certificate_chain(asio::buffer(chain)); });
    use_private_key();
    const std::string dh =
        read_credential_file("use_tmp_dh", "DH parameters", dh_parameters_resource);
    with_cause("use_tmp_dh",
               "no DH parameters can be read from " +
                   platform::resource_path("PEM", dh_parameters_resource),
               [&] { context_.use_tmp_dh(asio::buffer(dh)); });
    if (ServiceContext::instance().client_certificates_required()) {
        require_client_certificates(context_.native_handle());
    }

    const X509* certificate = SSL_CTX_get0_certificate(context_.native_handle());
    try {
        certificate_ = certificate_facts(*certificate);
    } catch (const std::runtime_error& error) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                std::string("use_certificate_chain: ") + error.what() + " in " +
                                    platform::resource_path("PEM", certificate_chain_resource));
    }
}

void ServerCredentials::use_private_key() {
    const std::string key_file = platform::resource_path("PEM", private_key_resource);
    const std::string key =
        read_credential_file("use_private_key", "private key", private_key_resource);
    try {
        context_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    } catch (const std::system_error& error) {
        // An encrypted key that cannot be read is almost always a passphrase problem; say
        // which, so that nobody hunts for a "bad decrypt" in the key itself.
        std::string cause;
        const auto code = static_cast<unsigned long>(error.code().value());
        if (error.code().category() == asio::error::get_ssl_category() &&
            ERR_GET_LIB(code) == ERR_LIB_X509 &&
            ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
            // A readable key of the certificate's own type whose values differ from it.
            cause = mismatch_text(key_file);
        } else if (key.find("ENCRYPTED") == std::string::npos) {
            cause = "no private key can be read from " + key_file;
        } else if (const std::string passphrase = platform::load_passphrase(); passphrase.empty()) {
            cause = "the private key in " + key_file + " is encrypted and the passphrase file " +
                    platform::passphrase_path() + " is missing or empty";
        } else if (const auto damage =
                       key.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos
                           ? encrypted_key_damage(key, passphrase)
                           : std::nullopt) {
            cause = "the private key in " + key_file + " is damaged: " + *damage +
                    "; put the key of the set in place again";
        } else {
            cause = "the private key in " + key_file + " cannot be decrypted: the passphrase in " +
                    platform::passphrase_path() + " is wrong";
        }
        throw std::system_error(error.code(), "use_private_key: " + cause);
    }
    // OpenSSL checks a key against the certificate only when both are of one type; a key of
    // another type would be accepted here and fail every handshake later. Refuse it now.
    if (SSL_CTX_check_private_key(context_.native_handle()) != 1) {
        throw std::system_error(
            asio::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
            "use_private_key: " + mismatch_text(key_file));
    }
    // A key damaged inside its private parts still reads and matches the certificate's public
    // key; every handshake would fail with it. Its parts must fit together.
    EVP_PKEY* private_key = SSL_CTX_get0_privatekey(context_.native_handle());
    const std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> check(
        EVP_PKEY_CTX_new_from_pkey(nullptr, private_key, nullptr), EVP_PKEY_CTX_free);
    if (!check) throw std::bad_alloc();
    if (EVP_PKEY_pairwise_check(check.get()) != 1) {
        throw std::system_error(
            asio::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
            "use_private_key: the private key in " + key_file +
                " is damaged: its private parts do not fit its public key; put the key of the "
                "set in place again");
    }
    ERR_clear_error();
}
