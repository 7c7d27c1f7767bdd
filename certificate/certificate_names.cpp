#include "certificate/certificate_names.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal in length and byte for byte once ASCII letters are lowered; other bytes must match
// exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Keeps `name` unless it cannot stand for a client name.
void keep_if_usable(std::vector<std::string>& names, std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return;
    names.emplace_back(name);
}

}  // namespace

bool CertificateNames::allows(std::string_view client_name) const {
    if (client_name.empty()) return false;
    const bool common = std::any_of(common_names.begin(), common_names.end(),
                                    [&](const std::string& name) { return name == client_name; });
    return common || std::any_of(dns_names.begin(), dns_names.end(), [&](const std::string& name) {
               return equal_ignoring_ascii_case(name, client_name);
           });
}

CertificateNames certificate_names(const X509& certificate) {
    CertificateNames names;

    const X509_NAME* subject = X509_get_subject_name(&certificate);
    for (int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); index >= 0;
         index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length < 0) continue;
        const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
            utf8, [](unsigned char* p) { OPENSSL_free(p); });
        keep_if_usable(names.common_names, std::string_view(reinterpret_cast<const char*>(utf8),
                                                            static_cast<std::size_t>(length)));
    }

    // DNS alternative names are IA5 (ASCII) strings; their bytes are taken as they are.
    auto* alternatives = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(&certificate, NID_subject_alt_name, nullptr, nullptr));
    if (alternatives == nullptr) return names;
    const std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> owned(
        alternatives, [](GENERAL_NAMES* p) { GENERAL_NAMES_free(p); });
    for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alternatives, i);
        if (entry->type != GEN_DNS) continue;
        const ASN1_IA5STRING* dns = entry->d.dNSName;
        keep_if_usable(names.dns_names,
                       std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                        static_cast<std::size_t>(ASN1_STRING_length(dns))));
    }
    return names;
}
