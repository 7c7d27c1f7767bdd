#include "tests/service/host/service_process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace host_test {

bool TempRoot::install_credentials() const {
    const char* credentials = std::getenv("QUORVANE_TEST_CREDENTIALS");
    if (credentials == nullptr || *credentials == '\0') {
        ADD_FAILURE() << "QUORVANE_TEST_CREDENTIALS is not set";
        return false;
    }
    std::filesystem::copy(std::filesystem::path(credentials) / "etc", path() / "etc",
                          std::filesystem::copy_options::recursive);
    return true;
}

void TempRoot::set_port(const std::string& instance, std::uint32_t port,
                        const std::vector<std::string>& more_values) const {
    std::filesystem::create_directories(path() / "etc/quorvane");
    std::ofstream file(path() / "etc/quorvane/registry.reg", std::ios::binary);
    char value[9];
    std::snprintf(value, sizeof value, "%08x", port);
    file << "Windows Registry Editor Version 5.00\r\n\r\n"
         << "[HKEY_LOCAL_MACHINE\\Software\\" << instance << "]\r\n"
         << "\"Port\"=dword:" << value << "\r\n";
    for (const std::string& line : more_values) file << line << "\r\n";
}

std::filesystem::path TempRoot::database(const std::string& instance) const {
    auto folder = path() / "var/lib/quorvane";
    return instance.empty() ? folder / "Log.db" : folder / instance / "Log.db";
}

NotifySocket::NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind the notification socket " + path.string());
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) close(fd_);
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds timeout) {
    pollfd fds{fd_, POLLIN, 0};
    if (poll(&fds, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
}

bool NotifySocket::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto message = next(left);
        if (!message) return false;
        received_.push_back(*message);
        if (message->find(text) != std::string::npos) return true;
    }
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment,
                               const std::filesystem::path& output_file,
                               const std::filesystem::path& error_file)
    : output_file_(output_file), error_file_(error_file) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    variables.erase("NOTIFY_SOCKET");
    for (const auto& [name, value] : environment) {
        if (value.empty()) {
            variables.erase(name);
        } else {
            variables[name] = value;
        }
    }
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : variables) env_texts.push_back(name + "=" + value);
    std::vector<char*> env_pointers;
    for (auto& text : env_texts) env_pointers.push_back(text.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> argument_copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : argument_copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (error_file.empty()) {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with no signal blocked, whatever this test process blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int result =
        posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) throw std::runtime_error("cannot start " + arguments.front());
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void ServiceProcess::signal(int signal_number) const {
    if (pid_ > 0) kill(pid_, signal_number);
}

std::optional<int> ServiceProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::string ServiceProcess::output() const {
    return file_text(output_file_);
}

std::string ServiceProcess::errors() const {
    return error_file_.empty() ? std::string() : file_text(error_file_);
}

std::string quorvane_binary() {
    const char* binary = std::getenv("QUORVANE_BINARY");
    return binary != nullptr && *binary != '\0' ? binary : QUORVANE_BINARY_PATH;
}

std::string run_to_end(const TempRoot& root, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{quorvane_binary()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ServiceProcess process(argv,
                           {{"QUORVANE_ROOT", root.path().string()},
                            {"QUORVANE_EVENT_LOG", root.event_log().string()}},
                           root / "output.txt");
    auto exit_code = process.wait(std::chrono::minutes(1));
    EXPECT_EQ(exit_code, std::optional<int>(0)) << "quorvane did not end with 0 in time";
    return process.output();
}

Ended run_apart(const TempRoot& root, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{quorvane_binary()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ServiceProcess process(argv,
                           {{"QUORVANE_ROOT", root.path().string()},
                            {"QUORVANE_EVENT_LOG", root.event_log().string()}},
                           root / "output.txt", root / "errors.txt");
    Ended ended;
    ended.status = process.wait(std::chrono::minutes(1));
    ended.output = process.output();
    ended.errors = process.errors();
    return ended;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream input(file);
    for (std::string line; std::getline(input, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> log_rows(const std::filesystem::path& database) {
    std::vector<std::string> rows;
    // The service may be committing at this moment: wait for it as a reader would.
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement query(db, "SELECT client_ip, client_name, action, total_clients FROM LOG");
    while (query.executeStep()) {
        rows.push_back(query.getColumn(0).getString() + "|" + query.getColumn(1).getString() + "|" +
                       query.getColumn(2).getString() + "|" +
                       std::to_string(query.getColumn(3).getInt()));
    }
    return rows;
}

}  // namespace host_test
