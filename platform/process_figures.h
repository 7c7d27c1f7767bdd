#pragma once
// What the operating system knows about this process's use of the machine, as a monitor
// shows it: memory, descriptors, processor time and the start time (the figures Windows gives
// through GetProcessMemoryInfo, GetProcessHandleCount and GetProcessTimes).

#include <cstdint>
#include <optional>

namespace platform {

struct ProcessFigures {
    std::uint64_t resident_memory_bytes = 0;  // memory in RAM now
    std::uint64_t open_descriptors = 0;       // files and sockets open now
    std::uint64_t max_descriptors = 0;        // the soft limit on open descriptors
    double cpu_seconds = 0;                   // user and system time used so far
    double start_time_seconds = 0;            // when the process started, since the epoch
};

// The figures of this process now; nothing when the system cannot tell them. Reads a few small
// files of the system each time (no cache); never throws except std::bad_alloc. Any thread.
std::optional<ProcessFigures> read_process_figures();

}  // namespace platform
