#include "service/store/commit_watch.h"

#include <stdexcept>
#include <utility>

CommitWatch::CommitWatch(asio::io_context& io_context, CommitSource& store,
                         std::chrono::milliseconds patience)
    : io_context_(io_context), store_(store), patience_(patience), patience_timer_(io_context) {
    store_.set_commit_listener([this] { on_commit(); });
}

CommitWatch::~CommitWatch() {
    store_.set_commit_listener({});
}

void CommitWatch::when_written(std::uint64_t row, std::function<void()> done) {
    if (store_.is_written(row)) {
        done();
        return;
    }
    waiters_.push_back({row, Clock::now() + patience_, std::move(done)});
    arm_timer();
}

void CommitWatch::on_commit() {
    if (wake_posted_.exchange(true)) return;
    try {
        asio::post(io_context_, [this] {
            // Cleared before looking, so that a commit from now on posts a wake-up of its own.
            wake_posted_ = false;
            release_due();
        });
    } catch (...) {
        wake_posted_ = false;
        throw;  // the store reports it; the patience timer lets the waiters go
    }
}

void CommitWatch::release_due() {
    const auto now = Clock::now();
    while (!waiters_.empty()) {
        Waiter& first = waiters_.front();
        if (first.patience_ends > now && !store_.is_written(first.row)) break;
        std::function<void()> done = std::move(first.done);
        waiters_.pop_front();
        done();
    }
}

void CommitWatch::arm_timer() {
    if (timer_armed_ || waiters_.empty()) return;
    patience_timer_.expires_at(waiters_.front().patience_ends);
    timer_armed_ = true;
    patience_timer_.async_wait([this](const std::error_code&) {
        timer_armed_ = false;
        release_due();
        arm_timer();
    });
}

void wait_for_rows(CommitWatch* watch, std::uint64_t last_queued, std::uint64_t mark,
                   std::function<void()> done) {
    if (last_queued == mark) {
        done();
        return;
    }
    // A row was queued after the mark: the reply tells the client the event is recorded, so
    // it leaves once the row is durable (or once the watch's patience has run out).
    if (watch == nullptr) {
        throw std::logic_error("a reply waits for its rows only on an attached I/O context");
    }
    watch->when_written(last_queued, std::move(done));
}
