#pragma once
// Test support for running the quorvane program as a process: a private QUORVANE_ROOT, the
// child process with its output captured, a socket that receives its systemd notifications,
// and readers for the event log file and Log.db.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace host_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempRoot {
public:
    TempRoot() = default;

    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path operator/(const std::string& relative) const { return path() / relative; }

    // Copies DIR/etc of the test credentials (QUORVANE_TEST_CREDENTIALS) into this root.
    // Fails the current test (and returns false) when the variable is not set.
    bool install_credentials() const;
    // Writes the registry file with "Port" under HKEY_LOCAL_MACHINE\Software\<instance>,
    // followed by `more_values` (lines of the file's form, e.g. "\"MetricsPort\"=dword:1").
    void set_port(const std::string& instance, std::uint32_t port,
                  const std::vector<std::string>& more_values = {}) const;
    // Where the event log file and Log.db of `instance` lie in this root.
    std::filesystem::path event_log() const { return path() / "events.log"; }
    std::filesystem::path database(const std::string& instance) const;

private:
    test_support::TempFolder folder_{"quorvane-host"};
};

// A unix datagram socket that stands in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path);
    ~NotifySocket();
    const std::filesystem::path& path() const { return path_; }
    // Waits for the next datagram (at most `timeout`); nothing on timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    // Reads datagrams until one contains `text`, each one read is kept in received(); true
    // when found within `timeout`.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout);
    const std::vector<std::string>& received() const { return received_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::vector<std::string> received_;
};

// The program as a child process, its standard output and errors going to a file (standard
// error to a file of its own when one is given).
class ServiceProcess {
public:
    // Starts `arguments` (the program first) with the current environment plus `environment`
    // (an empty value removes the variable). NOTIFY_SOCKET is removed unless given.
    ServiceProcess(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment,
                   const std::filesystem::path& output_file,
                   const std::filesystem::path& error_file = {});
    ~ServiceProcess();  // kills the child if it still runs

    void signal(int signal_number) const;
    // The child's process id (for reading /proc/<pid>).
    pid_t pid() const { return pid_; }
    // Waits for the end; the exit code, or nothing when it did not end in time (the child is
    // then killed) or ended by a signal.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string output() const;
    // Standard error, when it went to a file of its own.
    std::string errors() const;

private:
    pid_t pid_ = -1;
    std::filesystem::path output_file_;
    std::filesystem::path error_file_;
};

// The quorvane program under test: QUORVANE_BINARY when set, else the one built here.
std::string quorvane_binary();

// Runs the program to its end with `arguments` under `root` (QUORVANE_ROOT and
// QUORVANE_EVENT_LOG set) and returns its output; fails the test when it does not end with 0
// within a minute.
std::string run_to_end(const TempRoot& root, const std::vector<std::string>& arguments);

// What a program run to its end left: its exit status (nothing when it did not end within a
// minute, or ended by a signal), standard output and standard error apart.
struct Ended {
    std::optional<int> status;
    std::string output;
    std::string errors;
};
// Runs the program with `arguments` under `root` as run_to_end() does, keeping standard error
// apart.
Ended run_apart(const TempRoot& root, const std::vector<std::string>& arguments);

// The lines of a text file (empty when it does not exist).
std::vector<std::string> read_lines(const std::filesystem::path& file);

// The rows of LOG, each as "address|name|action|count" (time left out).
std::vector<std::string> log_rows(const std::filesystem::path& database);

}  // namespace host_test
