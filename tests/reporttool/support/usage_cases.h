#pragma once
// Small logs with what the usage analysis must find in them: the sessions, the daily peaks,
// the concurrency chart and who is signed in at the chosen moment. Shared by the core's, the
// command line's and the usage window's tests. Times are read with TZ=UTC.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "reporttool/core/usage_analysis.h"
#include "tests/reporttool/support/report_test_support.h"

namespace pellory::testing {

// Written with designated initialisers; a case leaves out what it shares with most: the period
// 5 March 2024 (with the dialog's time of day, which the period ignores), "now" the next day at
// noon, the signed-in list at "now" and empty.
struct UsageCase {
    std::string name;
    std::vector<StoredRow> rows;
    PickerValue start = {2024, 3, 5, 14, 37, 12};
    PickerValue finish = {2024, 3, 5, 14, 37, 12};
    std::string now = "2024-03-06 12:00:00";  // the analysis's "now", "YYYY-MM-DD HH:MM:SS"
    std::optional<std::string> at = std::nullopt;
    // DescribeSession of each session, in the order they are handed over.
    std::vector<std::string> sessions;
    // DescribePeak of each day.
    std::vector<std::string> peaks;
    // DescribePoint of each chart point.
    std::vector<std::string> concurrency;
    // DescribeSession of each session open at the moment.
    std::vector<std::string> signed_in_at = {};
};
inline void PrintTo(const UsageCase& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<UsageCase>& UsageCases();
const UsageCase& UsageCaseNamed(const std::string& name);

// "10.0.0.5 PC17 2024-03-05 09:00:00 -> 2024-03-05 10:00:00 3600 SignOut_Success", with
// "open" for the end of an open session, " (restarted YYYY-MM-DD HH:MM:SS)" appended for one
// that a restart after a crash ended, and " (from before)" for one that began before the
// period.
std::string DescribeSession(const UsageSession& session);
// "2024-03-05 peak 2 at 09:30:00"; "2024-03-05 not reached" for a day after "now".
std::string DescribePeak(const DayUsage& day);
// "2024-03-05 09:30:00=2".
std::string DescribePoint(const ConcurrencyPoint& point);

// Parses a time of the table ("YYYY-MM-DD HH:MM:SS"); fails the test when it does not parse.
LogTime TimeOf(const std::string& text);

// Options for a case: its "now" and moment, sessions collected into `sessions`.
UsageOptions OptionsFor(const UsageCase& c, std::vector<std::string>* sessions = nullptr);

}  // namespace pellory::testing
