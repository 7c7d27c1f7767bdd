#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/service_control.h"

namespace platform {

struct ServiceStatusChannel {};

namespace {

// The one dispatcher of the process. `mutex` guards every field; the control handler and the
// observer are always called without it held.
struct Dispatcher {
    std::mutex mutex;
    bool active = false;
    int wake_fd = -1;
    HANDLER_FUNCTION handler = nullptr;
    DWORD last_state = 0;
    DWORD controls_accepted = 0;
    bool stopped = false;
    bool service_main_returned = false;
    std::deque<DWORD> posted_controls;
    ServiceStatusObserver observer;
};

Dispatcher& dispatcher() {
    static Dispatcher instance;
    return instance;
}

ServiceStatusChannel the_channel;

sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP, SIGPWR}) sigaddset(&set, signal);
    return set;
}

// The control code a signal stands for; 0 for none.
DWORD control_for_signal(std::uint32_t signal) {
    switch (signal) {
        case SIGTERM:
        case SIGINT:
            return SERVICE_CONTROL_STOP;
        case SIGUSR1:
            return SERVICE_CONTROL_PAUSE;
        case SIGUSR2:
            return SERVICE_CONTROL_CONTINUE;
        case SIGHUP:
            return SERVICE_CONTROL_PARAMCHANGE;
        case SIGPWR:
            return SERVICE_CONTROL_SHUTDOWN;
        default:
            return 0;
    }
}

// Whether a service that accepts `accepted` is sent `control`; interrogation (which no
// signal stands for, but PostServiceControl may send) always is.
bool accepted_control(DWORD control, DWORD accepted) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return (accepted & SERVICE_ACCEPT_STOP) != 0;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0;
        case SERVICE_CONTROL_SHUTDOWN:
            return (accepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
        case SERVICE_CONTROL_PARAMCHANGE:
            return (accepted & SERVICE_ACCEPT_PARAMCHANGE) != 0;
        default:
            return true;
    }
}

// Wakes the control thread so that it looks at the dispatcher's state again. Caller holds
// the mutex.
void wake_locked(Dispatcher& d) {
    if (d.wake_fd < 0) return;
    std::uint64_t one = 1;
    // A full counter still wakes the reader, so a failed write loses nothing.
    [[maybe_unused]] auto written = write(d.wake_fd, &one, sizeof one);
}

// Hands `message` to systemd when it listens; the result is not examined: a lost
// notification must not change what the service does.
void send_to_systemd(const std::string& message) {
    if (!service_manager_listens()) return;
    sd_notify(0, message.c_str());
}

void notify_systemd(const SERVICE_STATUS& status) {
    std::string message;
    if (status.dwCurrentState == SERVICE_RUNNING) message += "READY=1\n";
    if (status.dwCurrentState == SERVICE_STOP_PENDING) message += "STOPPING=1\n";
    message += "STATUS=";
    message += service_state_name(status.dwCurrentState);
    if (status.dwCurrentState == SERVICE_STOPPED) {
        char code[32];
        std::snprintf(code, sizeof code, " (exit code 0x%08lx)",
                      static_cast<unsigned long>(status.dwWin32ExitCode));
        message += code;
    }
    send_to_systemd(message);
}

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
    Dispatcher& d = dispatcher();
    if (table == nullptr || table[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    sigset_t signals = control_signals();
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    FileDescriptor signal_fd{signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK)};
    FileDescriptor wake_fd{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (signal_fd.fd < 0 || wake_fd.fd < 0) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    {
        std::lock_guard lock(d.mutex);
        if (d.active) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        d.active = true;
        d.wake_fd = wake_fd.fd;
        d.handler = nullptr;
        d.last_state = 0;
        d.controls_accepted = 0;
        d.stopped = false;
        d.service_main_returned = false;
        d.posted_controls.clear();
    }

    const char* name = table[0].lpServiceName != nullptr ? table[0].lpServiceName : "";
    SERVICE_MAIN_FUNCTION service_main = table[0].lpServiceProc;
    std::thread service_thread;
    try {
        service_thread = std::thread([name, service_main, &d] {
            char* argv[] = {const_cast<char*>(name), nullptr};
            service_main(1, argv);
            std::lock_guard lock(d.mutex);
            d.service_main_returned = true;
            wake_locked(d);
        });
    } catch (const std::system_error&) {
        std::lock_guard lock(d.mutex);
        d.active = false;
        d.wake_fd = -1;
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }

    for (;;) {
        bool deliver_controls = false;
        HANDLER_FUNCTION handler = nullptr;
        DWORD posted = 0;
        DWORD accepted = 0;
        {
            std::lock_guard lock(d.mutex);
            if (d.stopped) break;
            if (d.service_main_returned && d.handler == nullptr) break;
            handler = d.handler;
            accepted = d.controls_accepted;
            deliver_controls =
                handler != nullptr && d.last_state != 0 && d.last_state != SERVICE_START_PENDING;
            if (deliver_controls && !d.posted_controls.empty()) {
                posted = d.posted_controls.front();
                d.posted_controls.pop_front();
            }
        }
        if (posted != 0) {
            if (accepted_control(posted, accepted)) handler(posted);
            continue;
        }
        pollfd fds[2] = {{wake_fd.fd, POLLIN, 0}, {signal_fd.fd, POLLIN, 0}};
        if (poll(fds, deliver_controls ? 2 : 1, -1) < 0) continue;  // EINTR: look again
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto got = read(wake_fd.fd, &count, sizeof count);
        }
        if (deliver_controls && (fds[1].revents & POLLIN)) {
            signalfd_siginfo info;
            if (read(signal_fd.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                DWORD control = control_for_signal(info.ssi_signo);
                if (control != 0 && accepted_control(control, accepted)) handler(control);
            }
        }
    }

    service_thread.join();
    // Controls that arrive after the stop mean nothing any more; drop them so that they can
    // neither reach a later dispatcher nor end the process on the way out.
    timespec no_wait{0, 0};
    while (sigtimedwait(&signals, nullptr, &no_wait) > 0) {
    }
    {
        std::lock_guard lock(d.mutex);
        d.active = false;
        d.wake_fd = -1;
        d.handler = nullptr;
    }
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* /*name*/, HANDLER_FUNCTION handler) {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mutex);
    if (!d.active || handler == nullptr) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    d.handler = handler;
    wake_locked(d);
    return &the_channel;
}

BOOL PostServiceControl(DWORD control) {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mutex);
    if (!d.active) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    d.posted_controls.push_back(control);
    wake_locked(d);
    return TRUE;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    if (handle == nullptr || status == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Dispatcher& d = dispatcher();
    const SERVICE_STATUS report = *status;
    ServiceStatusObserver observer;
    {
        std::lock_guard lock(d.mutex);
        observer = d.observer;
    }
    notify_systemd(report);
    if (observer) observer(report);
    std::lock_guard lock(d.mutex);
    d.last_state = report.dwCurrentState;
    d.controls_accepted = report.dwControlsAccepted;
    if (report.dwCurrentState == SERVICE_STOPPED) d.stopped = true;
    wake_locked(d);
    return TRUE;
}

void set_service_status_observer(ServiceStatusObserver observer) {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mutex);
    d.observer = std::move(observer);
}

bool service_manager_listens() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

void notify_status_text(const std::string& text) {
    send_to_systemd("STATUS=" + text.substr(0, text.find('\n')));
}

}  // namespace platform
