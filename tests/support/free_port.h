#pragma once
// A TCP port for a test to hand to a program it starts.

#include <cstdint>

namespace test_support {

// A port on which nothing listens: the system's choice for a socket bound to every IPv4
// address, released again before the call returns. Another program may take it meanwhile,
// which on a test machine does not happen in practice. Throws std::runtime_error when no
// socket can be bound.
std::uint16_t free_port();

}  // namespace test_support
