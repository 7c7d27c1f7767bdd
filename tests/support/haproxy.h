#pragma once
// A throwaway HAProxy (Debian's haproxy) for a test, in TCP mode in front of quorvane nodes on
// loopback, with the health checks and the session shut-down of the shipped example: listening
// on a free port, stopped by its PID when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace test_support {

class HaProxy {
public:
    struct Backend {
        std::string name;
        std::uint16_t port;         // the node's TLS port
        std::uint16_t health_port;  // its health endpoint
    };

    // Starts HAProxy before `backends`. Throws std::runtime_error with its output when it
    // does not start.
    explicit HaProxy(const std::vector<Backend>& backends);
    ~HaProxy();
    HaProxy(const HaProxy&) = delete;
    HaProxy& operator=(const HaProxy&) = delete;

    std::uint16_t port() const { return port_; }

    // Why no HAProxy can run here; nothing when it can.
    static std::optional<std::string> skip_reason();

private:
    TempFolder folder_{"quorvane-haproxy"};
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace test_support
