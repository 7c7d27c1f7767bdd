#pragma once
// When the event store's writer removes old rows (log_retention.h): a pass when the writer
// starts, at once after the setting changes, and then once a period (a day); a pass runs one
// step at a time until it is finished; a failed step is tried again after a growing pause,
// which a reader's lock keeps short (it goes soon) and anything else lets grow to a minute
// (a full or read-only disk takes a person).
//
//   follow(setting) --changed--> pass under way dropped, next pass due now
//   next_step_at() <= now --> pass_for_step(): the pass under way, or a new one with its
//                             cut-off (the next pass then due a period later)
//   step_done(finished) / step_failed(now, locked)
//
// A plain value owned by the writer thread; the setting comes in through follow(), read under
// the store's lock. Rows are kept for a limited time only while keep_days() is above 0.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

#include "service/store/backoff.h"
#include "service/store/log_retention.h"

class RetentionSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // The retention setting as the store holds it.
    struct Setting {
        std::uint32_t keep_days = 0;  // 0: every row is kept
        std::uint64_t changes = 0;    // counts changes of keep_days
    };

    // Nothing kept back yet; the first pass is due at once. `period` lies between two passes.
    explicit RetentionSchedule(Clock::duration period);

    // Takes the setting in force. When it changed since the last call, the pass under way is
    // dropped (it cut at the old setting) and the next pass is due at once.
    void follow(const Setting& setting);
    std::uint32_t keep_days() const { return setting_.keep_days; }
    // Whether old rows are removed at all.
    bool wanted() const { return setting_.keep_days > 0; }

    // When the next step may run: at once while a pass is under way, else when the next pass
    // is due; in either case not before the pause after a failed step has passed.
    Clock::time_point next_step_at() const;

    // The pass to take the next step of: the one under way, else a new one removing the rows
    // before retention_cutoff(`wall_now`, keep_days()), the pass after it due a period after
    // `now`. The reference holds until step_done() finishes the pass or follow() drops it.
    RetentionPass& pass_for_step(Clock::time_point now, std::time_t wall_now);

    // The step succeeded; `finished`: the pass is over. The pause after a failure starts over.
    void step_done(bool finished);
    // The step failed at `now`: the pass stays and its step is tried again after a pause
    // (capped at 1 s when `locked`, another connection holding the file, else at 60 s).
    // Returns whether this failure is to be reported: the first of the pass that is no lock.
    bool step_failed(Clock::time_point now, bool locked);

private:
    Clock::duration period_;
    Setting setting_;
    std::optional<RetentionPass> pass_;
    Clock::time_point next_pass_at_{};  // the past: at once
    Backoff pause_;
    bool failure_reported_ = false;  // for the pass under way
};
