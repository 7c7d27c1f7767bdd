#pragma once
// The days of the period with the most clients signed in at once: each day's peak with the
// first moment it was reached, and the most of each hour. A number held into a day or an hour
// from before counts for it, except when it ended at that day's or hour's first second.

#include <cstdint>
#include <vector>

#include "reporttool/core/usage_report.h"

namespace pellory {

// Fed the numbers after each row, in time order; positions are wall-clock seconds
// (LogTime::wall_seconds) inside the period. One thread at a time.
class DayMaxima {
public:
    // Every day from the one of `start_wall` to the one of `end_wall`, nothing seen yet.
    DayMaxima(std::int64_t start_wall, std::int64_t end_wall);

    // Begins at `wall` with the number carried in from before.
    void start(std::int64_t wall, int clients);
    // The number after a row at `wall` (not before the previous one).
    void reading(std::int64_t wall, int clients);
    // The current number was held up to `wall` (exclusive): every hour it was held in counts
    // it, and a day it was held into reached it at midnight.
    void hold_until(std::int64_t wall);

    // The day that holds `wall`, for its counters.
    DayUsage& day_at(std::int64_t wall);
    std::vector<DayUsage> take_days() { return std::move(days_); }

private:
    const std::int64_t first_day_;
    std::vector<DayUsage> days_;
    std::int64_t position_ = 0;  // the numbers are known up to here (exclusive)
    int value_ = 0;              // the number after the last reading
};

}  // namespace pellory
