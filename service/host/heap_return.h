#pragma once
// When the service gives freed heap memory back to the system: after a wave of connections
// (a flood of handshakes, a reconnect storm) has gone, so that the process returns near its
// idle size instead of keeping the wave's peak as free heap. Only the decision lives here;
// the caller compacts the heap (platform/heap.h) when told to.
//
// Threads: one thread at a time (the service asks from its I/O thread).

#include <cstdint>

class HeapReturn {
public:
    // How far the open connections must fall below their peak since the last return before
    // memory is returned again: a wave, not the coming and going of a quiet day.
    static constexpr std::uint64_t kDefaultWave = 1000;

    explicit HeapReturn(std::uint64_t wave = kDefaultWave) : wave_(wave) {}

    // Called now and then with the number of connections open now; true when they have fallen
    // by at least the wave since their peak (which then starts again from here).
    bool observe(std::uint64_t open_connections);

private:
    std::uint64_t wave_;
    std::uint64_t peak_ = 0;
};
