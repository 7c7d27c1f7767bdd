#include "reporttool/core/local_clock.h"

#include <ctime>

namespace pellory {

logformat::LogTime LocalTimeNow() {
    ::tzset();  // localtime_r need not look at TZ by itself
    return logformat::local_log_time(std::time(nullptr));
}

std::int64_t LocalClock::calendar_seconds(const logformat::LogTime& time, std::int64_t wall) {
    const std::int64_t hour = FloorDiv(wall, 3600);
    if (hour != cached_hour_) {
        std::tm fields{};
        fields.tm_year = time.year - 1900;
        fields.tm_mon = time.month - 1;
        fields.tm_mday = time.day;
        fields.tm_hour = time.hour;
        fields.tm_isdst = -1;
        const std::time_t converted = std::mktime(&fields);
        cached_start_ = converted == static_cast<std::time_t>(-1) ? hour * 3600 : converted;
        cached_hour_ = hour;
    }
    return cached_start_ + time.minute * 60 + time.second;
}

}  // namespace pellory
