#pragma once
// The log's local wall-clock times as real time: how many seconds lie between two of them
// when daylight saving begins or ends in between.

#include <cstdint>
#include <limits>

#include "logformat/log_time.h"

namespace pellory {

// The local wall-clock time now. Reads the TZ setting.
logformat::LogTime LocalTimeNow();

// Calendar time (seconds since 1970 UTC) of local wall-clock moments; the C library decides
// daylight saving. Consecutive rows mostly share their hour, so the conversion of the last
// hour is kept. One thread at a time; reads TZ as set when it is used.
class LocalClock {
public:
    std::int64_t calendar_seconds(const logformat::LogTime& time) {
        return calendar_seconds(time, time.wall_seconds());
    }
    // The same, with the moment's wall_seconds() already known. A moment the C library cannot
    // place is taken as wall-clock time.
    std::int64_t calendar_seconds(const logformat::LogTime& time, std::int64_t wall);

private:
    std::int64_t cached_hour_ = std::numeric_limits<std::int64_t>::min();
    std::int64_t cached_start_ = 0;
};

// `value` divided by `divisor` (> 0), rounded towards minus infinity.
inline std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor) {
    return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

}  // namespace pellory
