#pragma once
// A manual-reset event: once set it stays set, and every wait, present or future, returns.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

// Created not signalled. Thread-safe; set() may be called from any thread, any number of
// times. The object may be destroyed as soon as a waiter has returned: set() touches nothing
// of it after it has released a waiter.
class ManualResetEvent {
public:
    ManualResetEvent() = default;
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void set();
    bool is_set() const;
    // Waits without a time limit until the event is set.
    void wait() const;
    // Waits at most `timeout`; true when the event is set.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable condition_;
    bool signalled_ = false;
};

}  // namespace platform
