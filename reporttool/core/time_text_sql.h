#pragma once
// An SQL condition that vouches for most time texts of LOG without reading them in the
// program: written so that SQLite and PostgreSQL read it alike.

#include <string_view>

namespace pellory {

// True for a text `time` that has the shape of logformat::kTimeTextGlob (the caller checks
// that) when its fields lie in range: month 01-12, day 01 up to 28, 30 or 31 by the month,
// hour 00-23, minute and second 00-59. Every such text is a moment parse_log_time accepts. A
// time it does not vouch for may still be one (the 29th of February of a leap year); read it
// with parse_log_time.
inline constexpr std::string_view kTimeFieldsInRange =
    "substr(time, 6, 2) BETWEEN '01' AND '12' AND substr(time, 9, 2) BETWEEN '01' AND "
    "(CASE substr(time, 6, 2) WHEN '02' THEN '28' WHEN '04' THEN '30' WHEN '06' THEN '30' "
    "WHEN '09' THEN '30' WHEN '11' THEN '30' ELSE '31' END) AND substr(time, 12, 2) <= '23' "
    "AND substr(time, 15, 2) <= '59' AND substr(time, 18, 2) <= '59'";

}  // namespace pellory
