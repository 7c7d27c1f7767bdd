#include "reporttool/core/day_maxima.h"

#include <algorithm>

#include "reporttool/core/local_clock.h"

namespace pellory {

namespace {

constexpr std::int64_t kDay = 86400;

}  // namespace

DayMaxima::DayMaxima(std::int64_t start_wall, std::int64_t end_wall)
    : first_day_(FloorDiv(start_wall, kDay)) {
    days_.resize(static_cast<std::size_t>(FloorDiv(end_wall, kDay) - first_day_ + 1));
    for (std::size_t i = 0; i < days_.size(); ++i) {
        DayUsage& day = days_[i];
        day.date = LogTime::from_wall_seconds((first_day_ + static_cast<std::int64_t>(i)) * kDay);
        day.peak_time = day.date;
        day.hour_max.fill(-1);
    }
}

DayUsage& DayMaxima::day_at(std::int64_t wall) {
    return days_[static_cast<std::size_t>(FloorDiv(wall, kDay) - first_day_)];
}

void DayMaxima::start(std::int64_t wall, int clients) {
    position_ = wall;
    value_ = clients;
}

void DayMaxima::hold_until(std::int64_t wall) {
    if (wall <= position_) return;
    const std::int64_t last_hour = FloorDiv(wall - 1, 3600);
    for (std::int64_t hour = FloorDiv(position_, 3600); hour <= last_hour; ++hour) {
        DayUsage& day = day_at(hour * 3600);
        const auto index = static_cast<std::size_t>(hour - FloorDiv(hour, 24) * 24);
        day.hour_max[index] = std::max(day.hour_max[index], value_);
        if (index == 0 && value_ > day.peak) day.peak = value_;
    }
    position_ = wall;
}

void DayMaxima::reading(std::int64_t wall, int clients) {
    hold_until(wall);
    DayUsage& day = day_at(wall);
    const std::int64_t second_of_day = wall - FloorDiv(wall, kDay) * kDay;
    int& hour = day.hour_max[static_cast<std::size_t>(second_of_day / 3600)];
    // A number that ended at the first second of an hour or a day does not count for it, also
    // when it stood only between rows that share that second: the later row's number replaces
    // it. (Nothing before that second has reached the hour or the day: hold_until stops short.)
    hour = second_of_day % 3600 == 0 ? clients : std::max(hour, clients);
    if (second_of_day == 0 || clients > day.peak) {
        day.peak = clients;
        day.peak_time = LogTime::from_wall_seconds(wall);
    }
    value_ = clients;
}

}  // namespace pellory
