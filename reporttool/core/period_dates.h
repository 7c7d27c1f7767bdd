#pragma once
// The dates of a report period, and the one rule they follow wherever they come from (the
// dialog's pickers, the command line, the writers): a date must exist in the calendar, a
// period's bounds must be convertible, and the finish must not lie before the start.

#include <stdexcept>
#include <string>
#include <utility>

#include "logformat/log_time.h"

namespace pellory {

using logformat::LogTime;

// The value of a date picker: the chosen calendar date and the time of day the dialog was
// constructed at, as a local wall-clock moment. Only the date takes part in the period; the
// time of day is carried along.
using PickerValue = LogTime;

// A period bound that cannot be turned into a day of the table: a date that does not exist
// (2024-02-31, month 13) or a time of day out of range, a date in 1900-1969, or a date the C
// library cannot represent. what() names the date and the reason; code() is "E_FAIL" or
// "E_INVALIDARG".
class PeriodError : public std::runtime_error {
public:
    PeriodError(const std::string& message, std::string code)
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// True when `finish` lies before `start`, comparing date and time of day. The dialog's pickers
// carry the same time of day and the command line's none, so this compares their dates.
bool FinishBeforeStart(const PickerValue& start, const PickerValue& finish);

// The bound date of a picker value, "YYYY-MM-DD": the value's fields read as local time (the
// C library decides daylight saving), turned into calendar time and back into the local date.
// A year before 1900 stands for calendar time 0, that is the local date of 1970-01-01 00:00:00
// UTC. Throws PeriodError "E_FAIL" for a date that does not exist in the calendar, a time of
// day out of range or a year from 1900 to 1969, and "E_INVALIDARG" when the C library cannot
// represent the time or its date lies after 9999-12-31 (the period is selected by comparing
// four-digit years as text). Reads the TZ setting; any thread as long as nobody changes TZ
// meanwhile.
std::string PeriodBoundDate(const PickerValue& value);

// The first and the last second of a period as the log's time texts compare:
// "YYYY-MM-DD 00:00:00" of the start's bound date and "YYYY-MM-DD 23:59:59" of the finish's.
// Throw as PeriodBoundDate.
std::string PeriodStartTime(const PickerValue& start);
std::string PeriodFinishTime(const PickerValue& finish);

// The date as reports show it: day, month and year without leading zeros, "5.3.2024".
std::string DisplayDate(const PickerValue& value);

}  // namespace pellory
