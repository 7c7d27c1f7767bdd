// The event store writer's timing: its pauses after failures (Backoff) and when it removes
// old rows (RetentionSchedule), as plain values on a clock that the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <vector>

#include "service/store/backoff.h"
#include "service/store/retention_schedule.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A point on the clock, `offset` after an arbitrary start.
Clock::time_point at(Clock::duration offset) {
    return Clock::time_point{} + 1h + offset;
}

// Failures one after another, each at the moment its pause ends: the pauses double up to the
// longest, a success starts them over, a shorter cap given with one failure caps the pause
// after it, and retry_now() ends a pause at once.
TEST(Backoff, PausesDoubleUpToTheLongestAndStartOverAfterASuccess) {
    Backoff backoff(50ms, 1s);
    EXPECT_TRUE(backoff.ready(at(0ms)));

    std::vector<Clock::duration> pauses;
    auto now = at(0ms);
    for (int i = 0; i < 7; ++i) {
        backoff.failed(now);
        EXPECT_FALSE(backoff.ready(now));
        pauses.push_back(backoff.retry_at() - now);
        now = backoff.retry_at();
        EXPECT_TRUE(backoff.ready(now));
    }
    EXPECT_EQ(pauses, (std::vector<Clock::duration>{50ms, 100ms, 200ms, 400ms, 800ms, 1s, 1s}));

    backoff.succeeded();
    backoff.failed(now);
    EXPECT_EQ(backoff.retry_at() - now, 50ms);

    backoff.failed(now, 60ms);  // paused 100 ms; the next pause is capped at 60 ms
    EXPECT_EQ(backoff.retry_at() - now, 100ms);
    backoff.failed(now);
    EXPECT_EQ(backoff.retry_at() - now, 60ms);

    backoff.retry_now();
    EXPECT_TRUE(backoff.ready(now));
}

// A schedule for 30 days: the first pass is due at once with the cut-off of its wall-clock
// moment, steps go on until the pass is finished, and the next pass is due a period after
// the first began.
TEST(RetentionSchedule, PassesComeAtOnceThenOncePerPeriod) {
    RetentionSchedule schedule(24h);
    EXPECT_FALSE(schedule.wanted()) << "every row is kept by default";
    schedule.follow({30, 1});
    ASSERT_TRUE(schedule.wanted());
    EXPECT_LE(schedule.next_step_at(), at(0ms));

    const std::time_t wall = std::time(nullptr);
    RetentionPass& pass = schedule.pass_for_step(at(0ms), wall);
    EXPECT_EQ(pass.cutoff(), retention_cutoff(wall, 30));
    schedule.step_done(false);
    EXPECT_LE(schedule.next_step_at(), at(1s)) << "a pass under way goes on at once";
    EXPECT_EQ(&schedule.pass_for_step(at(1s), wall + 1), &pass);
    schedule.step_done(true);
    EXPECT_EQ(schedule.next_step_at(), at(24h));

    // The same setting again changes nothing; a new one drops the wait and cuts anew.
    schedule.follow({30, 1});
    EXPECT_EQ(schedule.next_step_at(), at(24h));
    schedule.follow({5, 2});
    EXPECT_LE(schedule.next_step_at(), at(2s));
    EXPECT_EQ(schedule.pass_for_step(at(2s), wall).cutoff(), retention_cutoff(wall, 5));
    schedule.follow({0, 3});
    EXPECT_FALSE(schedule.wanted());
}

// A failed step stays the pass's next step, after a pause: a reader's lock is never reported
// and keeps the pauses at most a second; any other failure is reported once per pass and lets
// the pauses grow to a minute.
TEST(RetentionSchedule, FailedStepsWaitAndAreReportedOncePerPass) {
    RetentionSchedule schedule(24h);
    schedule.follow({30, 1});
    const std::time_t wall = std::time(nullptr);
    RetentionPass* pass = &schedule.pass_for_step(at(0ms), wall);

    auto now = at(0ms);
    std::vector<bool> reported;
    std::vector<Clock::duration> pauses;
    const auto fail = [&](bool locked) {
        reported.push_back(schedule.step_failed(now, locked));
        pauses.push_back(schedule.next_step_at() - now);
        now = schedule.next_step_at();
        EXPECT_EQ(&schedule.pass_for_step(now, wall), pass) << "the failed pass was dropped";
    };
    for (int i = 0; i < 6; ++i) fail(true);
    for (int i = 0; i < 12; ++i) fail(false);
    fail(true);
    EXPECT_EQ(reported, (std::vector<bool>{false, false, false, false, false, false, true, false,
                                           false, false, false, false, false, false, false, false,
                                           false, false, false}));
    EXPECT_EQ(std::vector<Clock::duration>(pauses.begin(), pauses.begin() + 7),
              (std::vector<Clock::duration>{50ms, 100ms, 200ms, 400ms, 800ms, 1s, 1s}));
    EXPECT_EQ(pauses[17], 60s) << "the pauses grew to a minute";
    EXPECT_EQ(pauses[18], 60s) << "a lock caps the pause after it, not this one";

    // A success starts the pauses over; the next pass reports its first failure again.
    schedule.step_done(true);
    schedule.follow({31, 2});
    pass = &schedule.pass_for_step(now, wall);
    EXPECT_TRUE(schedule.step_failed(now, false));
    EXPECT_EQ(schedule.next_step_at() - now, 50ms);
}

}  // namespace
