#include "platform/manual_reset_event.h"

namespace platform {

void ManualResetEvent::set() {
    // Notified under the lock: a waiter cannot return, and so cannot destroy the event,
    // before this call has finished with it.
    std::lock_guard lock(mutex_);
    signalled_ = true;
    condition_.notify_all();
}

bool ManualResetEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

void ManualResetEvent::wait() const {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return signalled_; });
}

bool ManualResetEvent::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return condition_.wait_for(lock, timeout, [this] { return signalled_; });
}

}  // namespace platform
