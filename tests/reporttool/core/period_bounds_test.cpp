// The bound dates the period is selected by: the picker's fields through local calendar time
// and back, with the refusals for 1900-1969, fields out of range and unrepresentable dates.

#include <gtest/gtest.h>

#include <climits>

#include "reporttool/core/period_dates.h"
#include "reporttool/core/report_writers.h"
#include "tests/reporttool/support/report_test_support.h"

namespace pellory::testing {
namespace {

struct BoundCase {
    const char* zone;
    PickerValue value;
    const char* bound;  // nullptr when the conversion fails
    const char* code;   // the PeriodError's code when it fails
};

std::ostream& operator<<(std::ostream& out, const BoundCase& c) {
    return out << c.zone << " " << c.value.year << "-" << c.value.month << "-" << c.value.day << " "
               << c.value.hour << ":" << c.value.minute << ":" << c.value.second;
}

class PeriodBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(PeriodBound, ConvertsOrRefuses) {
    const BoundCase& c = GetParam();
    ScopedTimeZone zone(c.zone);
    if (c.bound != nullptr) {
        EXPECT_EQ(PeriodBoundDate(c.value), c.bound);
        return;
    }
    try {
        const std::string bound = PeriodBoundDate(c.value);
        ADD_FAILURE() << "converted to " << bound;
    } catch (const PeriodError& error) {
        EXPECT_EQ(error.code(), c.code);
        EXPECT_NE(std::string(error.what()).find(std::to_string(c.value.year)), std::string::npos)
            << "the message names the date: " << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dates, PeriodBound,
    ::testing::Values(
        // The picker's own date, whatever its time of day.
        BoundCase{"UTC", {2024, 3, 5, 14, 37, 12}, "2024-03-05", ""},
        BoundCase{"UTC", {1970, 1, 1, 0, 0, 0}, "1970-01-01", ""},
        BoundCase{"UTC", {9999, 12, 31, 23, 59, 59}, "9999-12-31", ""},
        // Daylight saving is the C library's decision: a summer evening and a winter night
        // after midnight stay on their day (a fixed isdst would move them by an hour).
        BoundCase{"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 7, 15, 23, 30, 0}, "2024-07-15", ""},
        BoundCase{"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 1, 15, 0, 30, 0}, "2024-01-15", ""},
        // A leap day exists; a day a month does not have is refused, whatever the year, instead
        // of rolling over into the next month as the C library would.
        BoundCase{"UTC", {2024, 2, 29, 12, 0, 0}, "2024-02-29", ""},
        BoundCase{"UTC", {2000, 2, 29, 12, 0, 0}, "2000-02-29", ""},
        BoundCase{"UTC", {2024, 2, 31, 12, 0, 0}, nullptr, "E_FAIL"},
        BoundCase{"UTC", {2023, 2, 29, 12, 0, 0}, nullptr, "E_FAIL"},
        BoundCase{"UTC", {2100, 2, 29, 12, 0, 0}, nullptr, "E_FAIL"},
        BoundCase{"UTC", {2024, 4, 31, 12, 0, 0}, nullptr, "E_FAIL"},
        BoundCase{"UTC", {1850, 2, 30, 0, 0, 0}, nullptr, "E_FAIL"},
        // Before 1900: calendar time 0, whose local date depends on the zone.
        BoundCase{"UTC", {1899, 12, 31, 12, 0, 0}, "1970-01-01", ""},
        BoundCase{"EST5", {1601, 1, 1, 0, 0, 0}, "1969-12-31", ""},
        BoundCase{"CET-1", {1, 1, 1, 0, 0, 0}, "1970-01-01", ""},
        // 1900 to 1969 and fields out of range.
        BoundCase{"UTC", {1900, 1, 1, 0, 0, 0}, nullptr, "E_FAIL"},
        BoundCase{"UTC", {1969, 12, 31, 23, 59, 59}, nullptr, "E_FAIL"},
        BoundCase{"UTC", {2024, 13, 1, 0, 0, 0}, nullptr, "E_FAIL"},
        BoundCase{"UTC", {2024, 0, 1, 0, 0, 0}, nullptr, "E_FAIL"},
        BoundCase{"UTC", {2024, 3, 32, 0, 0, 0}, nullptr, "E_FAIL"},
        BoundCase{"UTC", {2024, 3, 5, 24, 0, 0}, nullptr, "E_FAIL"},
        BoundCase{"UTC", {2024, 3, 5, 0, 60, 0}, nullptr, "E_FAIL"},
        BoundCase{"UTC", {2024, 3, 5, 0, 0, 60}, nullptr, "E_FAIL"},
        // Beyond what a four-digit bound or the C library can hold.
        BoundCase{"UTC", {10000, 1, 1, 0, 0, 0}, nullptr, "E_INVALIDARG"},
        BoundCase{"UTC", {INT_MAX, 1, 1, 0, 0, 0}, nullptr, "E_INVALIDARG"}));

// West of Greenwich a start before 1900 reaches back into the evening of 1969-12-31; the
// writers select with that bound.
TEST(PeriodBoundInReport, StartBefore1900SelectsFromLocalDateOfTimeZero) {
    TempFolder folder;
    MakeLogDatabase(folder / "Log.db",
                    {{"10.0.0.1", "A", "1969-12-31 20:00:00", "SignIn_Success", 1},
                     {"10.0.0.1", "B", "1970-01-01 10:00:00", "SignOut_Success", 0}});
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    struct ZoneCase {
        const char* zone;
        std::size_t lines;  // 6 head lines, the rows, the final empty line, the empty rest
    };
    for (const ZoneCase& c : {ZoneCase{"EST5", 6 + 2 + 2}, ZoneCase{"UTC", 6 + 1 + 2}}) {
        ScopedTimeZone zone(c.zone);
        WriteCsvReport(database, {1850, 6, 1}, {1970, 1, 1}, folder / "report.csv");
        const auto lines = SplitCrLfLines(ReadBytes(folder / "report.csv"));
        EXPECT_EQ(lines.size(), c.lines) << c.zone;
        EXPECT_EQ(lines.at(2), "Period from:,1.6.1850,,") << "display date keeps the picker's";
    }
}

}  // namespace
}  // namespace pellory::testing

namespace pellory::testing {
namespace {

// The order rule of the dialog and the command line: only a finish strictly before the start
// is refused; the same day is a period of one day.
TEST(PeriodOrder, FinishBeforeStartComparesDateAndTimeOfDay) {
    struct OrderCase {
        PickerValue start;
        PickerValue finish;
        bool refused;
    };
    const OrderCase cases[] = {
        {{2024, 3, 5, 12, 0, 0}, {2024, 3, 5, 12, 0, 0}, false},
        {{2024, 3, 5}, {2024, 3, 6}, false},
        {{2024, 3, 5}, {2024, 3, 4}, true},
        {{2024, 1, 1}, {2023, 12, 31}, true},
        {{2024, 3, 1}, {2024, 2, 29}, true},
        {{2024, 3, 5, 12, 0, 1}, {2024, 3, 5, 12, 0, 0}, true},
    };
    for (const OrderCase& c : cases) {
        EXPECT_EQ(FinishBeforeStart(c.start, c.finish), c.refused)
            << DisplayDate(c.start) << " to " << DisplayDate(c.finish);
    }
}

}  // namespace
}  // namespace pellory::testing
