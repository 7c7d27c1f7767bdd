#pragma once
// Waiting in tests for something that must happen in its own time (a row written after the
// client has gone, a descriptor closed by another process), without timing it.

#include <chrono>
#include <thread>

namespace test_support {

// Polls `done()` until it holds or `limit` has passed; generous by default, so that a loaded
// machine never fails a test. Returns done()'s last value.
template <typename Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace test_support
