// The names a client certificate vouches for, read from certificates made by the test, and
// how a client's claimed name is matched against them.

#include "certificate/certificate_names.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A certificate built here with the subject's common names and alternative names given.
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
Certificate certificate_with(const std::vector<std::string>& common_names,
                             const std::vector<GENERAL_NAME*>& alternatives) {
    Certificate certificate(X509_new(), X509_free);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    for (const std::string& name : common_names) {
        X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.data()),
                                   static_cast<int>(name.size()), -1, 0);
    }
    if (!alternatives.empty()) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        for (GENERAL_NAME* name : alternatives) sk_GENERAL_NAME_push(names, name);
        X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names, 0, 0);
        GENERAL_NAMES_free(names);
    }
    return certificate;
}

GENERAL_NAME* alternative(int type, const std::string& value) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()));
    GENERAL_NAME_set0_value(name, type, text);
    return name;
}

TEST(CertificateNames, AreTheCommonNamesAndTheDnsNamesThatCanBeSent) {
    using namespace std::string_literals;
    const Certificate certificate = certificate_with(
        {"WS-042", "Postes \xC3\xA9tage 2", ""},
        {alternative(GEN_DNS, "ws-042.example.org"), alternative(GEN_EMAIL, "pc@example.org"),
         alternative(GEN_URI, "https://example.org/"), alternative(GEN_DNS, "ws\0evil"s),
         alternative(GEN_DNS, "")});
    const CertificateNames names = certificate_names(*certificate);
    EXPECT_EQ(names.common_names, (std::vector<std::string>{"WS-042", "Postes \xC3\xA9tage 2"}));
    EXPECT_EQ(names.dns_names, std::vector<std::string>{"ws-042.example.org"});
    EXPECT_TRUE(names.allows("WS-042"));
    EXPECT_TRUE(names.allows("Postes \xC3\xA9tage 2"));
    EXPECT_TRUE(names.allows("WS-042.EXAMPLE.org"));
    EXPECT_FALSE(names.allows("ws-042")) << "a common name is matched byte for byte";
    EXPECT_FALSE(names.allows("POSTES \xC3\xA9TAGE 2"));
    EXPECT_FALSE(names.allows("ws")) << "a name with a NUL in it stands for nothing";
    EXPECT_FALSE(names.allows("pc@example.org"));
    EXPECT_FALSE(names.allows(""));

    const Certificate bare = certificate_with({}, {});
    EXPECT_EQ(certificate_names(*bare), CertificateNames{});
}

}  // namespace
