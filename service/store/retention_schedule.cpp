#include "service/store/retention_schedule.h"

#include <algorithm>

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPause = 50ms;
// While another connection holds the file: it lets go soon.
constexpr auto kLongestLockedPause = 1s;
// A full or read-only disk, a folder that cannot be made.
constexpr auto kLongestPause = 60s;

}  // namespace

RetentionSchedule::RetentionSchedule(Clock::duration period)
    : period_(period), pause_(kFirstPause, kLongestPause) {}

void RetentionSchedule::follow(const Setting& setting) {
    if (setting.changes == setting_.changes && setting.keep_days == setting_.keep_days) return;
    setting_ = setting;
    pass_.reset();
    next_pass_at_ = {};
}

RetentionSchedule::Clock::time_point RetentionSchedule::next_step_at() const {
    return std::max(pass_ ? Clock::time_point{} : next_pass_at_, pause_.retry_at());
}

RetentionPass& RetentionSchedule::pass_for_step(Clock::time_point now, std::time_t wall_now) {
    if (!pass_) {
        pass_.emplace(retention_cutoff(wall_now, setting_.keep_days));
        failure_reported_ = false;
        next_pass_at_ = now + period_;
    }
    return *pass_;
}

void RetentionSchedule::step_done(bool finished) {
    pause_.succeeded();
    if (finished) pass_.reset();
}

bool RetentionSchedule::step_failed(Clock::time_point now, bool locked) {
    pause_.failed(now,
                  locked ? Clock::duration(kLongestLockedPause) : Clock::duration(kLongestPause));
    if (locked || failure_reported_) return false;
    failure_reported_ = true;
    return true;
}
