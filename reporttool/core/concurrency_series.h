#pragma once
// The concurrency chart: how many clients were signed in over the period, in steps of a fixed
// resolution, so that a year of rows still makes a chart of a few thousand points.
//
// Each step has one point at its start holding the highest number of that step; a number that
// ended at the step's first second does not count for it (also in the period's first step),
// whether it was carried in or stood only between rows stamped at that second.
// When the step ended with a lower number, a point at the start of the following step holds
// it. A point is made only where the number changes. The chart ends with exactly one point at
// its end (the period's last second, or "now" when that is earlier) carrying the number then;
// no point lies after it.

#include <cstdint>
#include <vector>

#include "reporttool/core/usage_report.h"

namespace pellory {

// The chart's resolution for a period: one minute, or the shortest of 5, 10, 15 and 30 minutes,
// 1, 2, 3, 6 and 12 hours and a day that keeps the period within kMostChartSteps steps (a
// minute serves up to a week). So the chart holds at most two points per step.
inline constexpr std::int64_t kMostChartSteps = 10000;
std::int64_t ChartStepSeconds(const LogTime& period_start, const LogTime& period_end);

// Builds the chart from the numbers after each row, in time order. Positions are wall-clock
// seconds (LogTime::wall_seconds). One thread at a time.
class ConcurrencySeries {
public:
    explicit ConcurrencySeries(std::int64_t step_seconds) : step_seconds_(step_seconds) {}

    // Begins the chart at `wall` with the number carried in from before.
    void start(std::int64_t wall, int clients);
    // The number after a row at `wall` (not before the previous one).
    void reading(std::int64_t wall, int clients);
    // Ends the chart at `end_wall` (at or after the last reading, so that the chart covers every
    // row) and returns its points.
    std::vector<ConcurrencyPoint> finish(std::int64_t end_wall);

private:
    void add_point(std::int64_t wall, int clients);
    // Adds the points of the current step, as far as they lie before `limit`.
    void flush_step(std::int64_t limit);

    const std::int64_t step_seconds_;
    std::vector<ConcurrencyPoint> points_;
    std::int64_t step_ = 0;  // the step being filled
    int step_max_ = 0;       // its highest number so far
    int value_ = 0;          // the number after the last reading
};

}  // namespace pellory
