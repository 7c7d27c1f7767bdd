#include "reporttool/core/chart_axes.h"

#include <algorithm>

namespace pellory {

namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMostCountSteps = 10;
constexpr std::int64_t kMostTimeTicks = 14;

}  // namespace

CountAxis CountAxisFor(int most) {
    const std::int64_t highest = std::max(most, 1);
    for (std::int64_t scale = 1;; scale *= 10) {
        for (std::int64_t factor : {1, 2, 5}) {
            const std::int64_t interval = factor * scale;
            const std::int64_t steps = (highest + interval - 1) / interval;
            if (steps <= kMostCountSteps) return {interval, steps};
        }
    }
}

std::int64_t TimeTickSeconds(const LogTime& period_start, const LogTime& period_end) {
    const std::int64_t days = (period_end.wall_seconds() + 1 - period_start.wall_seconds()) / kDay;
    if (days <= 1) return 3 * kHour;
    for (std::int64_t step : {1, 2, 3, 4, 5, 7}) {
        if ((days + step - 1) / step <= kMostTimeTicks) return step * kDay;
    }
    return (days + kMostTimeTicks - 1) / kMostTimeTicks * kDay;
}

}  // namespace pellory
