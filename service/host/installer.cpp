#include "service/host/installer.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/service_manager.h"
#include "platform/system_paths.h"

using namespace platform;

namespace {

void print_failure(const char* operation) {
    std::printf("%s failed w/err 0x%08lx\n", operation, static_cast<unsigned long>(GetLastError()));
}

// Prints each systemctl run that failed during the calls just made, one line each, so that a
// unit file written or deleted is never reported alone when systemd was not told.
void print_failed_commands() {
    for (const auto& line : TakeFailedCommands()) std::printf("%s\n", line.c_str());
}

}  // namespace

void install_service(const char* service_name, const char* display_name) {
    const auto program = module_path();
    if (program.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        print_failure("GetModuleFileName");
        return;
    }
    SC_HANDLE manager = OpenSCManager();
    if (manager == nullptr) {
        print_failure("OpenSCManager");
        return;
    }
    const std::string command_line = "\"" + program.string() + "\"";
    SC_HANDLE service = CreateService(manager, service_name, display_name, SERVICE_AUTO_START,
                                      command_line.c_str());
    print_failed_commands();
    if (service != nullptr) {
        std::printf("%s is installed.\n", service_name);
        CloseServiceHandle(service);
    } else {
        print_failure("CreateService");
    }
    CloseServiceHandle(manager);
}

void remove_service(const char* service_name) {
    SC_HANDLE manager = OpenSCManager();
    if (manager == nullptr) {
        print_failure("OpenSCManager");
        return;
    }
    SC_HANDLE service = OpenService(manager, service_name);
    if (service == nullptr) {
        print_failure("OpenService");
        CloseServiceHandle(manager);
        return;
    }
    SERVICE_STATUS status{};
    const BOOL stopping = ControlService(service, SERVICE_CONTROL_STOP, &status);
    print_failed_commands();
    if (stopping) {
        std::printf("Stopping %s.", service_name);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        while (QueryServiceStatus(service, &status) &&
               status.dwCurrentState == SERVICE_STOP_PENDING) {
            std::printf(".");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (status.dwCurrentState == SERVICE_STOPPED) {
            std::printf("\n%s is stopped.\n", service_name);
        } else {
            std::printf("\n%s failed to stop.\n", service_name);
        }
        print_failed_commands();
    }
    const BOOL deleted = DeleteService(service);
    print_failed_commands();
    if (deleted) {
        std::printf("%s is removed.\n", service_name);
    } else {
        print_failure("DeleteService");
    }
    CloseServiceHandle(manager);
    CloseServiceHandle(service);
}
