#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/event_log.h"

namespace platform {

struct EventSource {
    std::string name;
};

namespace {

// openlog() keeps one identity for the whole process, so entries of different sources are
// written one at a time.
std::mutex syslog_mutex;

std::atomic<bool> echo_to_standard_error{false};

std::string one_line(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return line;
}

bool append_line(const char* file, const std::string& line) {
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t written = write(fd, line.data(), line.size());
    close(fd);
    return written == static_cast<ssize_t>(line.size());
}

}  // namespace

EVENT_SOURCE_HANDLE RegisterEventSource(const char* source_name) {
    auto* source = new (std::nothrow) EventSource;
    if (source == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    source->name = source_name != nullptr ? source_name : "";
    return source;
}

BOOL ReportEvent(EVENT_SOURCE_HANDLE source, WORD type, std::string_view message) {
    if (source == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const char* word = "information";
    int priority = LOG_INFO;
    if (type == EVENTLOG_ERROR_TYPE) {
        word = "error";
        priority = LOG_ERR;
    } else if (type == EVENTLOG_WARNING_TYPE) {
        word = "warning";
        priority = LOG_WARNING;
    }
    if (echo_to_standard_error.load(std::memory_order_relaxed)) {
        const std::string line = std::string(word) + ": " + one_line(message) + "\n";
        // Best effort: a closed or full standard error loses the copy, never the entry.
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    }
    const char* file = std::getenv("QUORVANE_EVENT_LOG");
    if (file != nullptr && *file != '\0') {
        std::string line = word;
        line += '\t';
        line += one_line(source->name);
        line += '\t';
        line += one_line(message);
        line += '\n';
        if (!append_line(file, line)) {
            SetLastError(ERROR_OPEN_FAILED);
            return FALSE;
        }
        return TRUE;
    }
    std::string text(message);
    std::lock_guard lock(syslog_mutex);
    openlog(source->name.c_str(), LOG_PID, LOG_DAEMON);
    syslog(priority, "%s", text.c_str());
    closelog();
    return TRUE;
}

void DeregisterEventSource(EVENT_SOURCE_HANDLE source) {
    delete source;
}

void set_event_log_echo(bool on) {
    echo_to_standard_error.store(on, std::memory_order_relaxed);
}

}  // namespace platform
