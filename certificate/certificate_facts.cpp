#include "certificate/certificate_facts.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace {

std::string subject_text(const X509& certificate) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!out) throw std::bad_alloc();
    // RFC 2253 with UTF-8 kept as it is (not escaped as \XX), on one line.
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (X509_NAME_print_ex(out.get(), X509_get_subject_name(&certificate), 0, flags) < 0) {
        throw std::runtime_error("the certificate's subject cannot be read");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::chrono::system_clock::time_point end_of_validity(const X509& certificate) {
    std::tm when{};
    const ASN1_TIME* not_after = X509_get0_notAfter(&certificate);
    if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &when) != 1) {
        throw std::runtime_error("the certificate's end of validity cannot be read");
    }
    return std::chrono::system_clock::from_time_t(timegm(&when));
}

}  // namespace

CertificateFacts certificate_facts(const X509& certificate) {
    return CertificateFacts{subject_text(certificate), end_of_validity(certificate)};
}

std::string utc_time_text(std::chrono::system_clock::time_point moment) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm when{};
    gmtime_r(&seconds, &when);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &when);
    return std::string(text, length);
}

long days_left(std::chrono::system_clock::time_point not_after,
               std::chrono::system_clock::time_point now) {
    return static_cast<long>(std::chrono::floor<std::chrono::days>(not_after - now).count());
}
