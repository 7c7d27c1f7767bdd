#include "service/transport/handshake_gate.h"

#include <algorithm>
#include <utility>

HandshakeGate::HandshakeGate(asio::io_context& io_context, std::size_t slots,
                             std::chrono::milliseconds hold_limit)
    : io_context_(io_context),
      slots_(std::max<std::size_t>(slots, 1)),
      hold_limit_(hold_limit),
      timer_(io_context) {}

void HandshakeGate::enter(std::function<void(Ticket)> start) {
    waiting_.push_back(std::move(start));
    admit_waiting();
}

void HandshakeGate::leave(Ticket ticket) {
    if (holders_.erase(ticket) == 0) return;
    admit_waiting();
}

void HandshakeGate::release_overdue() {
    const auto now = Clock::now();
    for (auto holder = holders_.begin(); holder != holders_.end();) {
        holder = now - holder->second >= hold_limit_ ? holders_.erase(holder) : std::next(holder);
    }
}

void HandshakeGate::admit_waiting() {
    release_overdue();
    while (holders_.size() < slots_ && !waiting_.empty()) {
        const Ticket ticket = next_ticket_++;
        holders_.emplace(ticket, Clock::now());
        // Posted, not called: the caller is inside a session's completion handler.
        asio::post(io_context_, [start = std::move(waiting_.front()), ticket] { start(ticket); });
        waiting_.pop_front();
    }
    if (!waiting_.empty()) arm_timer();
}

void HandshakeGate::arm_timer() {
    if (timer_armed_ || holders_.empty()) return;
    Clock::time_point oldest = Clock::time_point::max();
    for (const auto& holder : holders_) oldest = std::min(oldest, holder.second);
    timer_armed_ = true;
    timer_.expires_at(oldest + hold_limit_);
    // Wait for the oldest slot's hold limit, then let waiting sessions in.
    // Only the gate's destruction cancels the wait (it is never re-aimed while armed); the
    // gate is gone then, so nothing of it is touched.
    timer_.async_wait([this](const std::error_code& error) {
        if (error == asio::error::operation_aborted) return;
        timer_armed_ = false;
        admit_waiting();
    });
}
