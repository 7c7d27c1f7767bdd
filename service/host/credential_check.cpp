#include "service/host/credential_check.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/resources.h"
#include "service/host/credential_notices.h"
#include "service/state/service_context.h"
#include "service/transport/server_credentials.h"

bool check_credentials() {
    const std::string folder = platform::resource_folder();
    try {
        // Whether the instance asks for client certificates decides whether 104.pem and
        // 105.pem belong to its credentials.
        auto& context = ServiceContext::instance();
        context.read_client_certificates_setting(context.registry_key_path());
        const ServerCredentials credentials;
        const CertificateFacts& certificate = credentials.certificate();
        std::printf(
            "The credentials in %s can be used: the server certificate \"%s\" is valid "
            "until %s.\n",
            folder.c_str(), certificate.subject.c_str(),
            utc_time_text(certificate.not_after).c_str());
        const auto notice = expiry_notice(certificate, std::chrono::system_clock::now(),
                                          reload_hint(ServiceContext::instance().instance_name()));
        if (notice) std::printf("%s\n", notice->text.c_str());
        return true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "The credentials in %s cannot be used: %s.\n", folder.c_str(),
                     error.what());
        return false;
    }
}
