#pragma once
// The fixtures behind the golden files in tests/reporttool/golden/: for each case, the rows of
// LOG and the period. <name>.csv and <name>.xml are the reports of that period, the XML one
// written at kGoldenClock with TZ=UTC.

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "reporttool/core/report_writers.h"
#include "tests/reporttool/support/report_test_support.h"

namespace pellory::testing {

struct GoldenCase {
    std::string name;
    std::vector<StoredRow> rows;
    PickerValue start;
    PickerValue finish;
};
// Test names show the case name instead of the bytes of the case.
inline void PrintTo(const GoldenCase& c, std::ostream* out) {
    *out << c.name;
}

// 2024-03-05 09:15:07 UTC: the creation stamp reads 5/3/2024 9:15:7.
inline constexpr std::time_t kGoldenClock = 1709630107;

const std::vector<GoldenCase>& GoldenCases();
const GoldenCase& GoldenCaseNamed(const std::string& name);

}  // namespace pellory::testing
