#pragma once
// Limits the operating system sets on this process.

#include <cstdint>

namespace platform {

// Raises the process's soft limit on open descriptors (files and sockets) to its hard limit,
// so that a busy service is not held to the small default soft limit. Returns the soft limit
// in force afterwards (unchanged when raising it failed); 0 when it cannot be read. Never
// throws. Any thread; the limit applies to the whole process.
std::uint64_t raise_open_file_limit();

}  // namespace platform
