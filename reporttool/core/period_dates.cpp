#include "reporttool/core/period_dates.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <tuple>

namespace pellory {

namespace {

std::string iso_date(const PickerValue& value) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", value.year, value.month, value.day);
    return text;
}

std::string iso_date_time(const PickerValue& value) {
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", value.year, value.month,
                  value.day, value.hour, value.minute, value.second);
    return text;
}

// Refuses a value that names no real moment, whatever its year: the C library would quietly
// roll 2024-02-31 over into March.
void check_fields(const PickerValue& value) {
    if (!logformat::is_calendar_date(value.year, value.month, value.day)) {
        throw PeriodError("The date " + iso_date(value) + " does not exist in the calendar.",
                          "E_FAIL");
    }
    if (!logformat::is_time_of_day(value.hour, value.minute, value.second)) {
        throw PeriodError("The date and time " + iso_date_time(value) +
                              " is not a valid calendar date and time of day.",
                          "E_FAIL");
    }
}

}  // namespace

bool FinishBeforeStart(const PickerValue& start, const PickerValue& finish) {
    auto key = [](const PickerValue& v) {
        return std::tie(v.year, v.month, v.day, v.hour, v.minute, v.second);
    };
    return key(finish) < key(start);
}

std::string PeriodStartTime(const PickerValue& start) {
    return PeriodBoundDate(start) + " 00:00:00";
}

std::string PeriodFinishTime(const PickerValue& finish) {
    return PeriodBoundDate(finish) + " 23:59:59";
}

std::string DisplayDate(const PickerValue& value) {
    return std::to_string(value.day) + "." + std::to_string(value.month) + "." +
           std::to_string(value.year);
}

std::string PeriodBoundDate(const PickerValue& value) {
    check_fields(value);
    ::tzset();  // localtime_r need not look at TZ by itself
    std::time_t calendar_time = 0;
    if (value.year >= 1900) {
        if (value.year < 1970) {
            throw PeriodError("The date " + iso_date(value) +
                                  " cannot be used for a report: dates from 1900 to 1969 cannot "
                                  "be converted. Choose a date from 1970 on.",
                              "E_FAIL");
        }
        std::tm fields{};
        fields.tm_year = value.year - 1900;
        fields.tm_mon = value.month - 1;
        fields.tm_mday = value.day;
        fields.tm_hour = value.hour;
        fields.tm_min = value.minute;
        fields.tm_sec = value.second;
        fields.tm_isdst = -1;
        errno = 0;
        calendar_time = std::mktime(&fields);
        // -1 is also the valid time one second before 1970 UTC; only errno tells them apart.
        if (calendar_time == static_cast<std::time_t>(-1) && errno != 0) {
            throw PeriodError("The date " + iso_date(value) +
                                  " lies outside the range of dates a report can cover.",
                              "E_INVALIDARG");
        }
    }
    std::tm local{};
    if (::localtime_r(&calendar_time, &local) == nullptr || local.tm_year > 9999 - 1900) {
        throw PeriodError("The date " + iso_date(value) +
                              " lies outside the range of dates a report can cover (up to "
                              "9999-12-31).",
                          "E_INVALIDARG");
    }
    char text[30];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

}  // namespace pellory
