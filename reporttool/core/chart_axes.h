#pragma once
// The round steps of the concurrency chart's axes, one rule for the Usage window and the HTML
// page: client counts in steps of 1, 2, 5, 10, 20, 50 ... and time ticks on whole hours or
// whole days.

#include <cstdint>

#include "reporttool/core/usage_report.h"

namespace pellory {

// The client axis: from 0 to `steps` × `interval`, the first whole tick at or above the
// highest number shown.
struct CountAxis {
    std::int64_t interval = 1;  // 1, 2, 5, 10, 20, 50, ... clients between ticks
    std::int64_t steps = 1;     // at most ten, at least one
    std::int64_t top() const { return steps * interval; }
};
// The axis for a highest number of `most` clients (0 or less is taken as 1). Pure.
CountAxis CountAxisFor(int most);

// The time axis of a period of whole days: a tick every three hours for one day, else every
// 1, 2, 3, 4, 5 or 7 days (the smallest that keeps to fourteen ticks), or more whole days for
// a very long period. Ticks start at the period's first second. Pure.
std::int64_t TimeTickSeconds(const LogTime& period_start, const LogTime& period_end);

}  // namespace pellory
