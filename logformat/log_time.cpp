#include "logformat/log_time.h"

#include <cstdio>

namespace logformat {

namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    year = static_cast<int>(static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2));
}

}  // namespace

std::int64_t LogTime::wall_seconds() const {
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kDay +
           hour * 3600 + minute * 60 + second;
}

LogTime LogTime::from_wall_seconds(std::int64_t seconds) {
    const std::int64_t days = floor_div(seconds, kDay);
    const std::int64_t in_day = seconds - days * kDay;
    LogTime time;
    civil_from_days(days, time.year, time.month, time.day);
    time.hour = static_cast<int>(in_day / 3600);
    time.minute = static_cast<int>(in_day / 60 % 60);
    time.second = static_cast<int>(in_day % 60);
    return time;
}

std::string LogTime::text() const {
    if (year < 0 || year > 9999) {
        char wide[64];
        std::snprintf(wide, sizeof wide, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                      minute, second);
        return wide;
    }
    // Written digit by digit: the service stamps every row, reports write two times per session.
    std::string text = "0000-00-00 00:00:00";
    const auto put = [&](std::size_t end, int value, int digits) {
        for (int i = 0; i < digits; ++i, value /= 10) {
            text[end - static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        }
    };
    put(3, year, 4);
    put(6, month, 2);
    put(9, day, 2);
    put(12, hour, 2);
    put(15, minute, 2);
    put(18, second, 2);
    return text;
}

std::string LogTime::date_text() const {
    std::string date = text();
    date.resize(date.size() - 9);  // without " HH:MM:SS"
    return date;
}

std::optional<LogTime> parse_log_time(std::string_view text) {
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t length, int& value) {
        value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    LogTime time;
    if (!number(0, 4, time.year) || !number(5, 2, time.month) || !number(8, 2, time.day) ||
        !number(11, 2, time.hour) || !number(14, 2, time.minute) || !number(17, 2, time.second)) {
        return std::nullopt;
    }
    if (!is_calendar_date(time.year, time.month, time.day) ||
        !is_time_of_day(time.hour, time.minute, time.second)) {
        return std::nullopt;
    }
    return time;
}

LogTime local_log_time(std::time_t when) {
    std::tm fields{};
    if (::localtime_r(&when, &fields) == nullptr) return LogTime{0, 0, 0, 0, 0, 0};
    return LogTime{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                   fields.tm_hour,        fields.tm_min,     fields.tm_sec};
}

bool is_calendar_date(int year, int month, int day) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= (month == 2 && leap ? 29 : kDays[month - 1]);
}

bool is_time_of_day(int hour, int minute, int second) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

}  // namespace logformat
