#include "service/host/credential_check.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "platform/resources.h"
#include "service/host/credential_notices.h"
#include "service/state/registry_settings.h"
#include "service/state/service_context.h"
#include "service/transport/server_credentials.h"

namespace {

// Why nothing is checked for the instance named in the context: a name it cannot have, or
// an instance without its key, whose settings (and so whether client certificates belong to
// its credentials) nobody has written. Nothing when the check can go on.
std::optional<std::string> refusal(const ServiceContext& context) {
    if (auto refused = context.instance_name_refusal()) {
        // The context's words begin in lower case, to follow a colon.
        refused->front() =
            static_cast<char>(std::toupper(static_cast<unsigned char>(refused->front())));
        return "Nothing was checked. " + *refused + ".";
    }
    if (const auto missing = missing_key_note(context.registry_key_path())) {
        return "Nothing was checked: instance \"" + context.instance_name() +
               "\" is not set up, as " + *missing +
               ". Add its key with its \"Port\" (and its other settings) first.";
    }
    return std::nullopt;
}

}  // namespace

bool check_credentials() {
    auto& context = ServiceContext::instance();
    if (const auto refused = refusal(context)) {
        std::fprintf(stderr, "%s\n", refused->c_str());
        return false;
    }
    const std::string folder = platform::resource_folder();
    try {
        // Whether the instance asks for client certificates decides whether 104.pem and
        // 105.pem belong to its credentials.
        context.read_client_certificates_setting(context.registry_key_path());
        const ServerCredentials credentials;
        const CertificateFacts& certificate = credentials.certificate();
        std::printf(
            "The credentials in %s can be used: the server certificate \"%s\" is valid "
            "until %s.\n",
            folder.c_str(), certificate.subject.c_str(),
            utc_time_text(certificate.not_after).c_str());
        const auto notice = expiry_notice(certificate, std::chrono::system_clock::now(),
                                          reload_hint(context.instance_name()));
        if (notice) std::printf("%s\n", notice->text.c_str());
        return true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "The credentials in %s cannot be used: %s.\n", folder.c_str(),
                     error.what());
        return false;
    }
}
