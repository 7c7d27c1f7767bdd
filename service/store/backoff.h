#pragma once
// The pause before the next attempt of something that failed: it starts at a first pause,
// doubles after each failure up to a longest one, and starts over once an attempt succeeds.
// The event store's writer keeps one for its batches and one for its retention steps, so that
// a lasting failure (a full disk, a reader's lock) neither spins nor leaves rows waiting long
// once it is gone.
//
// A plain value: no lock, no clock of its own (the time comes in), one thread at a time.

#include <chrono>

class Backoff {
public:
    using Clock = std::chrono::steady_clock;

    // No pause runs; the first failure pauses for `first`, the pauses grow up to `longest`.
    Backoff(Clock::duration first, Clock::duration longest);

    // Whether an attempt may run at `now`: no pause after a failure runs then.
    bool ready(Clock::time_point now) const { return now >= retry_at_; }
    // When the next attempt may run; in the past unless a pause runs.
    Clock::time_point retry_at() const { return retry_at_; }

    // An attempt failed at `now`: the next may run once the current pause has passed, and the
    // pause after that is twice as long, at most `longest` (the one of the constructor unless
    // given: a failure that goes soon by itself may cap its pauses shorter).
    void failed(Clock::time_point now);
    void failed(Clock::time_point now, Clock::duration longest);
    // An attempt succeeded: the next failure pauses for the first pause again.
    void succeeded() { pause_ = first_; }
    // Ends a running pause: something changed that makes waiting it out pointless.
    void retry_now() { retry_at_ = {}; }

private:
    Clock::duration first_;
    Clock::duration longest_;
    Clock::duration pause_;
    Clock::time_point retry_at_{};
};
