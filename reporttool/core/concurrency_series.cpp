#include "reporttool/core/concurrency_series.h"

#include <algorithm>

#include "reporttool/core/local_clock.h"

namespace pellory {

std::int64_t ChartStepSeconds(const LogTime& period_start, const LogTime& period_end) {
    const std::int64_t span = period_end.wall_seconds() + 1 - period_start.wall_seconds();
    for (std::int64_t step : {60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200}) {
        if (span / step <= kMostChartSteps) return step;
    }
    return 86400;
}

void ConcurrencySeries::start(std::int64_t wall, int clients) {
    step_ = FloorDiv(wall, step_seconds_);
    step_max_ = value_ = clients;
}

void ConcurrencySeries::reading(std::int64_t wall, int clients) {
    const std::int64_t step = FloorDiv(wall, step_seconds_);
    if (step != step_) {
        flush_step(step * step_seconds_);
        step_ = step;
        step_max_ = value_;
    }
    // A number that ended at the step's first second does not count for it: neither the one
    // carried in nor one between rows that share that second. Only the number after the last
    // of them is held into the step.
    if (wall == step_ * step_seconds_) {
        step_max_ = clients;
    } else {
        step_max_ = std::max(step_max_, clients);
    }
    value_ = clients;
}

std::vector<ConcurrencyPoint> ConcurrencySeries::finish(std::int64_t end_wall) {
    flush_step(end_wall);
    points_.push_back({LogTime::from_wall_seconds(end_wall), value_});
    return std::move(points_);
}

void ConcurrencySeries::add_point(std::int64_t wall, int clients) {
    if (!points_.empty() && points_.back().clients == clients) return;
    points_.push_back({LogTime::from_wall_seconds(wall), clients});
}

void ConcurrencySeries::flush_step(std::int64_t limit) {
    const std::int64_t step_start = step_ * step_seconds_;
    if (step_start < limit) add_point(step_start, step_max_);
    const std::int64_t next_start = step_start + step_seconds_;
    if (value_ != step_max_ && next_start < limit) add_point(next_start, value_);
}

}  // namespace pellory
