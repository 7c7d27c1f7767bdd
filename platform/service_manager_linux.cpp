#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "platform/system_paths.h"

extern char** environ;

namespace platform {

struct ServiceManagerObject {
    bool is_manager = false;
    std::string name;  // the service's name; empty for the manager
    std::filesystem::path unit_file;
};

namespace {

std::filesystem::path unit_folder() {
    return system_path("/etc/systemd/system");
}

bool systemd_running() {
    std::error_code error;
    return std::filesystem::is_directory(system_path("/run/systemd/system"), error);
}

thread_local std::vector<std::string> failed_commands;

// Records a systemctl run that failed, for TakeFailedCommands().
void record_failure(const std::vector<std::string>& arguments, const std::string& how) {
    std::string line = "systemctl";
    for (const auto& argument : arguments) line += " " + argument;
    failed_commands.push_back(line + " " + how);
}

// Runs systemctl with `arguments` and waits for it. Its standard output goes to `output` when
// given (otherwise to /dev/null); its errors go to ours, where the administrator sees them.
// Returns its exit status, or -1 when it could not be run; a failure is also recorded.
int systemctl(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    std::vector<char*> argv;
    std::string program = "systemctl";
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (output != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        record_failure(arguments, std::string("could not be run: ") + std::strerror(errno));
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t child = -1;
    int spawned = posix_spawnp(&child, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        close(pipe_fds[1]);
        if (spawned == 0) {
            char buffer[256];
            ssize_t got;
            while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
                output->append(buffer, got);
        }
        close(pipe_fds[0]);
    }
    if (spawned != 0) {
        record_failure(arguments, std::string("could not be run: ") + std::strerror(spawned));
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code != 0) record_failure(arguments, "failed with exit status " + std::to_string(code));
        return code;
    }
    record_failure(arguments, WIFSIGNALED(status)
                                  ? "was ended by signal " + std::to_string(WTERMSIG(status))
                                  : std::string("ended abnormally"));
    return -1;
}

// systemd's ActiveState of the unit ("active", "inactive", ...); "inactive" without systemd.
std::string active_state(const std::string& name) {
    if (!systemd_running()) return "inactive";
    std::string output;
    systemctl({"show", "--property=ActiveState", "--value", name + ".service"}, &output);
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

DWORD state_for(const std::string& active) {
    if (active == "active" || active == "reloading") return SERVICE_RUNNING;
    if (active == "activating") return SERVICE_START_PENDING;
    if (active == "deactivating") return SERVICE_STOP_PENDING;
    return SERVICE_STOPPED;
}

DWORD code_for_errno(int error, DWORD otherwise) {
    return error == EACCES || error == EPERM || error == EROFS ? ERROR_ACCESS_DENIED : otherwise;
}

bool valid_unit_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\n') == std::string::npos;
}

std::string unit_text(const char* display_name, DWORD start_type, const char* command_line) {
    std::string text = "[Unit]\nDescription=";
    text += display_name != nullptr ? display_name : "";
    text += "\n\n[Service]\nType=notify\nExecStart=";
    text += command_line != nullptr ? command_line : "";
    text += "\n";
    if (start_type == SERVICE_AUTO_START) text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

}  // namespace

SC_HANDLE OpenSCManager() {
    std::error_code error;
    std::filesystem::create_directories(unit_folder(), error);
    if (error || access(unit_folder().c_str(), W_OK | X_OK) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto* manager = new ServiceManagerObject;
    manager->is_manager = true;
    return manager;
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* name, const char* display_name,
                        DWORD start_type, const char* command_line) {
    if (manager == nullptr || !manager->is_manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::string service_name = name != nullptr ? name : "";
    if (!valid_unit_name(service_name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    auto unit_file = unit_folder() / (service_name + ".service");
    int fd = open(unit_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(errno == EEXIST ? ERROR_SERVICE_EXISTS
                                     : code_for_errno(errno, ERROR_ACCESS_DENIED));
        return nullptr;
    }
    const std::string text = unit_text(display_name, start_type, command_line);
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int write_error = errno;
    close(fd);
    if (!written) {
        std::error_code ignored;
        std::filesystem::remove(unit_file, ignored);
        SetLastError(code_for_errno(write_error, ERROR_ACCESS_DENIED));
        return nullptr;
    }
    if (systemd_running()) {
        systemctl({"daemon-reload"});
        if (start_type == SERVICE_AUTO_START) systemctl({"enable", service_name + ".service"});
    }
    auto* service = new ServiceManagerObject;
    service->name = service_name;
    service->unit_file = unit_file;
    return service;
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* name) {
    if (manager == nullptr || !manager->is_manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::string service_name = name != nullptr ? name : "";
    std::error_code error;
    auto unit_file = unit_folder() / (service_name + ".service");
    if (!valid_unit_name(service_name) || !std::filesystem::is_regular_file(unit_file, error)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    auto* service = new ServiceManagerObject;
    service->name = service_name;
    service->unit_file = unit_file;
    return service;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    if (service == nullptr || service->is_manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD state = state_for(active_state(service->name));
    if (control != SERVICE_CONTROL_STOP ||
        (state != SERVICE_RUNNING && state != SERVICE_START_PENDING) ||
        systemctl({"stop", "--no-block", service->name + ".service"}) != 0) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    if (status != nullptr) {
        *status = SERVICE_STATUS{};
        status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status->dwCurrentState = SERVICE_STOP_PENDING;
    }
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    if (service == nullptr || service->is_manager || status == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *status = SERVICE_STATUS{};
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = state_for(active_state(service->name));
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
    if (service == nullptr || service->is_manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const bool with_systemd = systemd_running();
    if (with_systemd) systemctl({"disable", service->name + ".service"});
    if (unlink(service->unit_file.c_str()) != 0) {
        SetLastError(code_for_errno(errno, ERROR_SERVICE_DOES_NOT_EXIST));
        return FALSE;
    }
    if (with_systemd) systemctl({"daemon-reload"});
    return TRUE;
}

std::vector<std::string> TakeFailedCommands() {
    std::vector<std::string> taken;
    taken.swap(failed_commands);
    return taken;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete handle;
    return TRUE;
}

}  // namespace platform
