#pragma once
// The event log texts about the server's credentials: a reload that worked or did not, and a
// server certificate that expires soon or has expired. Each says what happened and what the
// administrator does about it.

#include <chrono>
#include <optional>
#include <string>

#include "certificate/certificate_facts.h"
#include "platform/windows_types.h"

struct Notice {
    platform::WORD type;  // EVENTLOG_INFORMATION_TYPE, EVENTLOG_WARNING_TYPE or ..._ERROR_TYPE
    std::string text;
};

// How many days before its end a server certificate is warned about.
inline constexpr long kExpiryWarningDays = 30;

// A warning when `certificate` ends within kExpiryWarningDays of `now` (naming the date and
// the days left), an error once it has ended; nothing otherwise. `reload_hint` tells how to
// make the service use renewed files ("systemctl reload quorvane@Demo", say).
std::optional<Notice> expiry_notice(const CertificateFacts& certificate,
                                    std::chrono::system_clock::time_point now,
                                    const std::string& reload_hint);

// The information entry of a reload that put new credentials in use.
std::string credentials_reloaded_text(const CertificateFacts& certificate);

// The error entry of a reload that could not use the files: `cause` is the loader's message
// (the step, the file and the likely cause, as at start).
std::string credentials_not_reloaded_text(const std::string& cause);

// How an administrator reloads the instance `instance_name`: under systemd the unit's reload,
// in a terminal the signal.
std::string reload_hint(const std::string& instance_name);
