// The quorvane program: installs itself as a service, removes that service, runs as the
// service (under a chosen instance name with "-run <name>"), or checks that the credentials
// can be used ("-check <name>", which the unit runs before a reload).
//
// Exit status. Under systemd (NOTIFY_SOCKET set) the service's end is told through the
// notifications, and the program ends with 0 as it always has. Run anywhere else (in a
// terminal, a container, a script) the service also writes each event log entry to standard
// error, and the program ends with the service's failure: its exit code when that fits an
// exit status (1 to 255), 1 for any other failure, 0 after a clean stop. "-check" ends with
// 1 when the credentials cannot be used. Everything else ends with 0.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/event_log.h"
#include "platform/service_control.h"
#include "service/host/credential_check.h"
#include "service/host/installer.h"
#include "service/host/quorvane_service.h"
#include "service/state/instance_name.h"
#include "service/state/service_context.h"

namespace {

constexpr const char* kServiceName = "Quorvane";
constexpr const char* kDisplayName = "Quor Vane";
// The longest instance name the command line stores, in bytes of UTF-8.
constexpr std::size_t kMaxInstanceNameBytes = 255;

// The option word of an argument that begins with '-' or '/', in lower case; nothing for
// any other argument.
std::optional<std::string> option_word(const char* argument) {
    if (argument[0] != '-' && argument[0] != '/') return std::nullopt;
    std::string word(argument + 1);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

// Runs the service to its end; returns the program's exit status (see above).
int run_service(const char* service_name) {
    const bool foreground = !platform::service_manager_listens();
    // A person at a terminal sees no syslog; tell them what the service reports.
    platform::set_event_log_echo(foreground);
    Quorvane service(service_name, true, true, false);
    if (!CServiceBase::Run(service)) {
        std::printf("Service failed to run w/err 0x%08lx\n",
                    static_cast<unsigned long>(platform::GetLastError()));
        return foreground ? 1 : 0;
    }
    if (!foreground) return 0;
    const platform::DWORD failure = service.FailureCode();
    if (failure == 0) return 0;
    return failure <= 255 ? static_cast<int>(failure) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc - 1;
    const auto first = count >= 1 ? option_word(argv[1]) : std::nullopt;
    if (count == 1 && first) {
        if (*first == "install") {
            install_service(kServiceName, kDisplayName);
        } else if (*first == "remove") {
            remove_service(kServiceName);
        }
        return 0;
    }
    if (count == 2 && first) {
        if (*first == "run") {
            const char* name = argv[2];
            const std::size_t length = std::strlen(name);
            if (length > kMaxInstanceNameBytes) {
                std::printf(
                    "The instance name is %zu bytes long; at most %zu bytes are allowed "
                    "(an instance name that names a registry key may have 34). "
                    "Nothing was started.\n",
                    length, kMaxInstanceNameBytes);
                return 0;
            }
            // The service refuses such a name at its start (an error entry and a failed start,
            // which is what a service manager sees); the person at the console is told here.
            if (const auto problem = instance_name_problem(name)) {
                std::printf(
                    "The instance name \"%s\" cannot be used: %s. The service start "
                    "fails.\n",
                    name, problem->c_str());
            }
            ServiceContext::instance().set_instance_name(name);
            std::fflush(stdout);
            return run_service(name);
        }
        if (*first == "check") {
            ServiceContext::instance().set_instance_name(argv[2]);
            return check_credentials() ? 0 : 1;
        }
        return 0;
    }
    std::printf("Parameters:\n");
    std::printf(" -install  to install the service.\n");
    std::printf(" -remove   to remove the service.\n");
    std::fflush(stdout);
    return run_service(kServiceName);
}
