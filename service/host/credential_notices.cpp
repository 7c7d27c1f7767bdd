#include "service/host/credential_notices.h"

#include "platform/resources.h"

std::optional<Notice> expiry_notice(const CertificateFacts& certificate,
                                    std::chrono::system_clock::time_point now,
                                    const std::string& reload_hint) {
    const std::string renew = "Put a renewed certificate and key in " +
                              platform::resource_folder() + " and run " + reload_hint + ".";
    if (certificate.not_after <= now) {
        return Notice{platform::EVENTLOG_ERROR_TYPE,
                      "The server certificate \"" + certificate.subject + "\" expired on " +
                          utc_time_text(certificate.not_after) +
                          "; clients that check it refuse every handshake. " + renew};
    }
    const long days = days_left(certificate.not_after, now);
    if (days >= kExpiryWarningDays) return std::nullopt;
    const std::string left = days == 0   ? "less than a day"
                             : days == 1 ? "1 day"
                                         : std::to_string(days) + " days";
    return Notice{platform::EVENTLOG_WARNING_TYPE,
                  "The server certificate \"" + certificate.subject + "\" expires on " +
                      utc_time_text(certificate.not_after) + ", in " + left + ". " + renew};
}

std::string credentials_reloaded_text(const CertificateFacts& certificate) {
    return "The credentials were reloaded: the server certificate is now \"" + certificate.subject +
           "\", valid until " + utc_time_text(certificate.not_after) +
           ". Handshakes that start from now on use it; open connections keep theirs.";
}

std::string credentials_not_reloaded_text(const std::string& cause) {
    return "The credentials cannot be reloaded: " + cause +
           ". The service goes on with the credentials it had; correct the file and reload "
           "again.";
}

std::string reload_hint(const std::string& instance_name) {
    return "\"systemctl reload quorvane@" + instance_name +
           "\" (or send the service SIGHUP when it runs in a terminal)";
}
