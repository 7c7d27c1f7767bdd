#include "certificate/certificate_facts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

namespace {

using std::chrono::system_clock;

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// A self-signed certificate with the given subject fields and end of validity.
Certificate make_certificate(const char* common_name, const char* organisation,
                             std::time_t not_after) {
    Certificate certificate(X509_new(), &X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(organisation), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    ASN1_TIME_set(X509_getm_notAfter(certificate.get()), not_after);
    X509_set_pubkey(certificate.get(), key.get());
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    return certificate;
}

TEST(CertificateFacts, SubjectIsOneLineWithUtf8KeptAndEndIsTheExactUtcMoment) {
    // 2031-03-04 05:06:07 UTC: after 2049 the field becomes GeneralizedTime, covered below.
    const std::time_t end = 1930367167;
    const Certificate certificate = make_certificate("Zürich Büro", "Example, Inc.", end);

    const CertificateFacts facts = certificate_facts(*certificate);

    EXPECT_EQ(facts.subject, "CN=Zürich Büro,O=Example\\, Inc.");
    EXPECT_EQ(system_clock::to_time_t(facts.not_after), end);
    EXPECT_EQ(utc_time_text(facts.not_after), "2031-03-04 05:06:07 UTC");
}

TEST(CertificateFacts, EndsBeyond2049AreReadToo) {
    const std::time_t end = 2556143999;  // 2050-12-31 23:59:59 UTC
    const Certificate certificate = make_certificate("far", "Example", end);
    EXPECT_EQ(utc_time_text(certificate_facts(*certificate).not_after), "2050-12-31 23:59:59 UTC");
}

TEST(CertificateFacts, DaysLeftRoundDownAndTurnNegativeOncePassed) {
    const auto now = system_clock::from_time_t(1800000000);
    using std::chrono::hours;
    const struct {
        system_clock::duration until_end;
        long days;
    } cases[] = {
        {hours(24 * 30), 30}, {hours(24 * 30 - 1), 29}, {hours(1), 0},
        {hours(0), 0},        {-hours(1), -1},          {-hours(24 * 2), -2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(days_left(now + c.until_end, now), c.days)
            << "hours until the end: " << std::chrono::duration_cast<hours>(c.until_end).count();
    }
}

}  // namespace
