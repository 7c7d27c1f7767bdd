#pragma once
// Lets a reply wait, on the I/O thread, until the rows its request queued are committed to
// Log.db, or until the patience has passed while they still wait (the client is then answered
// although its row is not in the file yet; the row stays queued and follows).
//
//   local ledger (I/O thread)          store's writer thread
//   -------------------------          ---------------------
//   when_written(row, done) --queue-->   ...
//                                       batch committed -> listener: post one wake-up
//   wake-up (I/O thread): call `done` of every waiter whose row is written
//   patience timer (I/O thread): call `done` of every waiter whose patience has passed
//
// The local ledger makes one watch per I/O context it is attached to (local_ledger.h). The
// store calls only this watch's listener, never a session, and the listener only posts a
// wake-up (at most one at a time). Should that post fail (memory), the waiters still leave
// when their patience passes: the timer is the watch's own and needs nothing from the store.
// The destructor replaces the listener, which waits out a call in progress, so the store never
// calls into a watch that is gone.
//
// Threads: construct, call and destroy on the thread that runs `io_context` (destroy once it
// no longer runs: a posted wake-up then never runs). Waiters' callbacks run on that thread.

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

#include "service/store/commit_source.h"

class CommitWatch {
public:
    using Clock = std::chrono::steady_clock;

    // How long a reply waits for its row at most.
    static constexpr std::chrono::milliseconds default_patience{1000};

    // Becomes `store`'s commit listener. `store` must outlive the watch.
    CommitWatch(asio::io_context& io_context, CommitSource& store,
                std::chrono::milliseconds patience = default_patience);
    // Stops being the store's listener (waiting for a call in progress), then drops the
    // waiters without calling them.
    ~CommitWatch();

    CommitWatch(const CommitWatch&) = delete;
    CommitWatch& operator=(const CommitWatch&) = delete;

    // Calls `done` once row `row` and every row before it are written, or once the patience
    // has passed, whichever comes first: inside this call when they are written already, else
    // later from the I/O context. `done` must not throw. Throws std::bad_alloc (nothing is
    // queued then).
    void when_written(std::uint64_t row, std::function<void()> done);

    // The replies waiting now (for tests and figures).
    std::size_t waiting() const { return waiters_.size(); }

private:
    struct Waiter {
        std::uint64_t row;
        Clock::time_point patience_ends;
        std::function<void()> done;
    };

    // The store's listener (writer thread): posts one wake-up unless one is on its way.
    void on_commit();
    // Calls every waiter that is due: its row written or its patience over. The waiters are
    // in order of row and of patience, so the due ones are at the front.
    void release_due();
    // Arms the patience timer for the first waiter, unless it is armed.
    void arm_timer();

    asio::io_context& io_context_;
    CommitSource& store_;
    const std::chrono::milliseconds patience_;
    std::deque<Waiter> waiters_;  // I/O thread only
    asio::steady_timer patience_timer_;
    bool timer_armed_ = false;              // I/O thread only
    std::atomic<bool> wake_posted_{false};  // a wake-up is posted and has not started yet
};

// What a ledger's when_recorded() does with a watch: calls `done` at once when no row was
// queued after `mark` (`last_queued` is the number of the last row queued), else once the
// watch sees that row written or its patience pass. Throws std::logic_error when a row waits
// and no watch serves the I/O context (`watch` null), std::bad_alloc.
void wait_for_rows(CommitWatch* watch, std::uint64_t last_queued, std::uint64_t mark,
                   std::function<void()> done);
