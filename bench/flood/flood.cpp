// quorvane-flood: what a hostile address does to a service's handshakes, for bench/run.
//
//   quorvane-flood --port P [--host 127.0.0.1] [--source 127.0.0.2] --mode MODE
//                  [--rate N] [--seconds S] [--connections N] [--hold-seconds H]
//                  [--service-pid PID]
//
// Modes:
//   reset    for S seconds, N connections a second each send a TLS 1.3 ClientHello and reset
//            at once (the service's answer would cost it a signature)
//   stay     the same, but each connection stays open after its ClientHello until the end,
//            then all reset
//   header   opens N connections that each send the 5-byte header of a first record that
//            announces a long ClientHello and nothing more, holds them H seconds, then resets
//   connect  the same with nothing sent at all, the yardstick for `header`
//
// The flood's connections come from --source (another loopback address by default), so that
// the service sees one flooding address beside its well-behaved clients on 127.0.0.1. With
// --service-pid the held modes read the service's resident memory before and while the
// connections are held. Prints one line:
//   RESULT mode=M opened=N failed=N seconds=S [rss_before_kib=K rss_held_kib=K per_kib=K]
// Every loop is bounded by its count and time; every socket is closed before the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/client_hello.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    std::string source = "127.0.0.2";
    unsigned short port = 0;
    std::string mode;
    double rate = 100;
    double seconds = 30;
    std::size_t connections = 1000;
    double hold_seconds = 3;
    long service_pid = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
        const std::string value = argv[++i];
        if (flag == "--host")
            o.host = value;
        else if (flag == "--source")
            o.source = value;
        else if (flag == "--port")
            o.port = static_cast<unsigned short>(std::stoul(value));
        else if (flag == "--mode")
            o.mode = value;
        else if (flag == "--rate")
            o.rate = std::stod(value);
        else if (flag == "--seconds")
            o.seconds = std::stod(value);
        else if (flag == "--connections")
            o.connections = std::stoul(value);
        else if (flag == "--hold-seconds")
            o.hold_seconds = std::stod(value);
        else if (flag == "--service-pid")
            o.service_pid = std::stol(value);
        else
            throw std::invalid_argument("unknown option " + flag);
    }
    if (o.port == 0) throw std::invalid_argument("--port is required");
    if (o.mode != "reset" && o.mode != "stay" && o.mode != "header" && o.mode != "connect") {
        throw std::invalid_argument("--mode must be reset, stay, header or connect");
    }
    if (o.rate <= 0 || o.seconds <= 0 || o.seconds > 600 || o.connections > 100000) {
        throw std::invalid_argument(
            "--rate, --seconds (at most 600) or --connections out of range");
    }
    return o;
}

// A connection from `source` to `host:port` within one second, or -1.
int open_connection(const Options& o) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, o.source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(o.port);
    inet_pton(AF_INET, o.host.c_str(), &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
         errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&ready, 1, 1000) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void reset(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

bool send_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

long resident_kib(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "quorvane-flood: " << error.what() << "\n";
        return 2;
    }
    const std::string hello = quorvane_client::tls13_client_hello();
    std::size_t opened = 0;
    std::size_t failed = 0;
    std::vector<int> held;
    const auto started = Clock::now();
    std::string memory;

    if (o.mode == "reset" || o.mode == "stay") {
        const auto total = static_cast<std::size_t>(o.rate * o.seconds);
        const auto gap = std::chrono::duration<double>(1.0 / o.rate);
        for (std::size_t i = 0; i < total; ++i) {
            const auto due = started + std::chrono::duration_cast<Clock::duration>(gap * i);
            std::this_thread::sleep_until(due);
            if (Clock::now() - started > std::chrono::duration<double>(o.seconds + 10)) break;
            const int fd = open_connection(o);
            if (fd < 0 || !send_all(fd, hello)) {
                if (fd >= 0) ::close(fd);
                ++failed;
                continue;
            }
            ++opened;
            if (o.mode == "reset") {
                reset(fd);
            } else {
                held.push_back(fd);
            }
        }
    } else {
        // A first record's header that announces a body of 248 bytes, then nothing.
        const std::string header("\x16\x03\x01\x00\xf8", 5);
        const long before = o.service_pid > 0 ? resident_kib(o.service_pid) : 0;
        for (std::size_t i = 0; i < o.connections; ++i) {
            const int fd = open_connection(o);
            if (fd < 0 || (o.mode == "header" && !send_all(fd, header))) {
                if (fd >= 0) ::close(fd);
                ++failed;
                continue;
            }
            ++opened;
            held.push_back(fd);
        }
        // Let the service take the last ones in before it is measured.
        std::this_thread::sleep_for(std::chrono::duration<double>(o.hold_seconds));
        if (o.service_pid > 0) {
            const long during = resident_kib(o.service_pid);
            char text[160];
            std::snprintf(text, sizeof text, " rss_before_kib=%ld rss_held_kib=%ld per_kib=%.2f",
                          before, during,
                          opened > 0 ? static_cast<double>(during - before) / opened : 0.0);
            memory = text;
        }
    }
    if (o.mode == "stay")
        std::this_thread::sleep_for(std::chrono::duration<double>(o.hold_seconds));
    for (const int fd : held) reset(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("RESULT mode=%s opened=%zu failed=%zu seconds=%.1f%s\n", o.mode.c_str(), opened,
                failed, seconds, memory.c_str());
    return 0;
}
