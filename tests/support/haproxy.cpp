#include "tests/support/haproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/free_port.h"

namespace test_support {

namespace {

constexpr const char* kProgram = "/usr/sbin/haproxy";

bool port_accepts(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

}  // namespace

std::optional<std::string> HaProxy::skip_reason() {
    if (access(kProgram, X_OK) != 0) {
        return std::string(kProgram) + " is missing; scripts/install-deps installs haproxy";
    }
    return std::nullopt;
}

HaProxy::HaProxy(const std::vector<Backend>& backends) {
    if (const auto reason = skip_reason()) throw std::runtime_error(*reason);
    port_ = free_port();
    const std::string config = (folder_ / "haproxy.cfg").string();
    {
        std::ofstream out(config);
        out << "global\n    maxconn 4096\n"
            << "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 15m\n"
            << "    timeout server 15m\n"
            << "frontend quorvane\n    bind 127.0.0.1:" << port_ << "\n    default_backend nodes\n"
            << "backend nodes\n    balance leastconn\n    option httpchk GET /health\n"
            << "    http-check expect status 200\n"
            << "    default-server inter 1s fall 2 rise 2 on-marked-down shutdown-sessions\n";
        for (const Backend& backend : backends) {
            out << "    server " << backend.name << " 127.0.0.1:" << backend.port << " check port "
                << backend.health_port << "\n";
        }
    }
    const std::string output = (folder_ / "output.txt").string();
    pid_ = fork();
    if (pid_ == 0) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) _exit(126);
        // -db: in the foreground, so that the PID is HAProxy's own.
        execl(kProgram, kProgram, "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Started once its port takes connections.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!port_accepts(port_)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > give_up) {
            std::ifstream in(output);
            std::ostringstream text;
            text << in.rdbuf();
            throw std::runtime_error("HAProxy did not start: " + text.str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

HaProxy::~HaProxy() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

}  // namespace test_support
