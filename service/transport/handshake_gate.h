#pragma once
// Lets a few TLS handshakes compute at a time, so that clients already signed in are answered
// promptly during a login storm.
//
// The server's handshake step (its signature with the server key, milliseconds each with
// RSA-4096) runs on the one I/O thread, between the completions of every other connection. A
// thousand clients connecting at once would queue a thousand such steps ahead of a signed-in
// client's keep-alive. A session therefore waits until its client has sent its first bytes
// (the ClientHello) and then takes one of a few slots for its handshake, giving it back when
// the handshake is over. The handshakes still run one after another as fast as the thread
// allows; only their place in the queue changes.
//
// A slot is held at most `hold_limit`: a client that sends its ClientHello and then stalls is
// no longer counted once that time has passed (its handshake goes on outside the gate, bounded
// by the session's own handshake bound), so stalled clients can keep the gate shut for no
// longer than that each.
//
// Threads: every call, and every start function it runs, on the one thread that runs the I/O
// context. Destroy it before that context.

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>

class HandshakeGate {
public:
    using Ticket = std::uint64_t;
    using Clock = std::chrono::steady_clock;

    // `slots` handshakes at a time (at least 1), each counted for at most `hold_limit`.
    HandshakeGate(asio::io_context& io_context, std::size_t slots,
                  std::chrono::milliseconds hold_limit);

    HandshakeGate(const HandshakeGate&) = delete;
    HandshakeGate& operator=(const HandshakeGate&) = delete;

    // Posts `start` with a ticket to the I/O context as soon as a slot is free, in the order of
    // arrival. `start` must not throw.
    void enter(std::function<void(Ticket)> start);

    // Gives the ticket's slot back. A ticket whose hold limit has passed holds none any more;
    // giving it back then does nothing.
    void leave(Ticket ticket);

    // The slots held now and the sessions waiting for one (for tests and figures).
    std::size_t holding() const { return holders_.size(); }
    std::size_t waiting() const { return waiting_.size(); }

private:
    void release_overdue();
    void admit_waiting();
    void arm_timer();

    asio::io_context& io_context_;
    std::size_t slots_;
    std::chrono::milliseconds hold_limit_;
    std::map<Ticket, Clock::time_point> holders_;  // ticket -> when its slot was taken
    std::deque<std::function<void(Ticket)>> waiting_;
    Ticket next_ticket_ = 1;
    // One timer for the gate: while sessions wait, it fires when the oldest slot reaches its
    // hold limit.
    asio::steady_timer timer_;
    bool timer_armed_ = false;
};
