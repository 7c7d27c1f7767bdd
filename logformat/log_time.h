#pragma once
// The time of a row of LOG: the local wall-clock time of the event, written
// "YYYY-MM-DD HH:MM:SS" (strftime's "%Y-%m-%d %H:%M:%S"): always 19 characters, zero-padded,
// so that text order is time order within one time zone setting. The report tool selects
// periods by comparing these texts.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace logformat {

// A SQL GLOB pattern matched by every time text of a year 0000-9999: digits and separators in
// the places text() puts them. Lets a statement tell time texts from anything else in the
// column before comparing them as texts.
inline constexpr std::string_view kTimeTextGlob =
    "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]";

// A moment as LOG stores it: local wall-clock date and time to the second. A plain value;
// any thread.
struct LogTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    // Seconds since 1970-01-01 00:00:00 of the same wall clock (no time zone, no daylight
    // saving): a position on a time line where every day is 86400 seconds long.
    std::int64_t wall_seconds() const;
    static LogTime from_wall_seconds(std::int64_t seconds);
    // "YYYY-MM-DD HH:MM:SS", the text LOG stores; a year outside 0-9999 is written with as
    // many digits as it needs.
    std::string text() const;
    // "YYYY-MM-DD".
    std::string date_text() const;

    friend bool operator==(const LogTime&, const LogTime&) = default;
};

// Reads "YYYY-MM-DD HH:MM:SS": exactly 19 characters, a day that exists in the calendar,
// hour 0-23, minute and second 0-59. nullopt for anything else. The one reader of the time
// text. Pure; any thread.
std::optional<LogTime> parse_log_time(std::string_view text);

// The local wall-clock time of calendar time `when` (the C library decides the zone and
// daylight saving from TZ). Fields of 0 (text "0000-00-00 00:00:00") when the C library
// cannot place it. Any thread, as long as nobody changes TZ meanwhile.
LogTime local_log_time(std::time_t when);

// Whether the day exists in the (proleptic Gregorian) calendar: month 1 to 12, day 1 to the
// month's length, 29 February in leap years only. The one calendar rule of both programs.
bool is_calendar_date(int year, int month, int day);
// Whether the time of day is 00:00:00 to 23:59:59.
bool is_time_of_day(int hour, int minute, int second);

}  // namespace logformat
