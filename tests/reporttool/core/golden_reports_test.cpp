// Both writers against the golden files: every byte, every line end, for each fixture of
// golden_cases.cpp. Run with PELLORY_UPDATE_GOLDEN=1 to rewrite the golden files after a
// deliberate change, then read the diff before committing it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "reporttool/core/report_writers.h"
#include "tests/reporttool/support/golden_cases.h"
#include "tests/reporttool/support/report_test_support.h"

namespace pellory::testing {
namespace {

bool UpdatingGoldenFiles() {
    return std::getenv("PELLORY_UPDATE_GOLDEN") != nullptr;
}

void ExpectMatchesGolden(const std::filesystem::path& written, const std::string& golden_name) {
    const std::string actual = ReadBytes(written);
    if (UpdatingGoldenFiles()) {
        WriteBytes(GoldenPath(golden_name), actual);
        return;
    }
    const std::string expected = ReadBytes(GoldenPath(golden_name));
    // Line by line first, so that a difference shows where it is.
    const auto actual_lines = SplitCrLfLines(actual);
    const auto expected_lines = SplitCrLfLines(expected);
    for (std::size_t i = 0; i < std::min(actual_lines.size(), expected_lines.size()); ++i) {
        ASSERT_EQ(actual_lines[i], expected_lines[i]) << golden_name << " line " << i + 1;
    }
    ASSERT_EQ(actual_lines.size(), expected_lines.size()) << golden_name;
    EXPECT_EQ(actual, expected) << golden_name;
}

class GoldenReport : public ::testing::TestWithParam<GoldenCase> {
protected:
    ScopedTimeZone utc_{"UTC"};
    TempFolder folder_;
};

TEST_P(GoldenReport, CsvMatchesGoldenFile) {
    const GoldenCase& golden = GetParam();
    MakeLogDatabase(folder_ / "Log.db", golden.rows);
    SQLite::Database database = OpenLogReadOnly(folder_ / "Log.db");
    WriteCsvReport(database, golden.start, golden.finish, folder_ / "report.csv");
    ExpectMatchesGolden(folder_ / "report.csv", golden.name + ".csv");
}

TEST_P(GoldenReport, XmlMatchesGoldenFileAndParses) {
    const GoldenCase& golden = GetParam();
    MakeLogDatabase(folder_ / "Log.db", golden.rows);
    SQLite::Database database = OpenLogReadOnly(folder_ / "Log.db");
    WriteXmlReport(database, golden.start, golden.finish, folder_ / "report.xml",
                   [] { return kGoldenClock; });
    EXPECT_EQ(XmlProblems(folder_ / "report.xml"), "");
    ExpectMatchesGolden(folder_ / "report.xml", golden.name + ".xml");
    // Nothing but the report is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()),
                            std::filesystem::directory_iterator()),
              2);
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenReport, ::testing::ValuesIn(GoldenCases()),
                         [](const auto& info) { return info.param.name; });

// What a parser reads back from the awkward values: the escaped characters return as they
// were stored, forbidden controls are gone, and every row still has its five cells.
TEST(XmlReportValues, ParserReadsBackEscapedValues) {
    ScopedTimeZone utc("UTC");
    TempFolder folder;
    const GoldenCase& golden = GoldenCaseNamed("awkward_names");
    MakeLogDatabase(folder / "Log.db", golden.rows);
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    WriteXmlReport(database, golden.start, golden.finish, folder / "report.xml");

    const auto cell = [&](int row, int column) {
        return XmlXPath(folder / "report.xml", "string((//*[local-name()='Row'])[" +
                                                   std::to_string(row) + "]/*[" +
                                                   std::to_string(column) + "])");
    };
    // Rows 1 to 4 are the title, the two period rows and the labels.
    EXPECT_EQ(cell(5, 1), "Smith, John");
    EXPECT_EQ(cell(7, 1), "R&D <lab> x>y");
    EXPECT_EQ(cell(8, 1), "belltab\tend");
    EXPECT_EQ(cell(9, 1), "two\r\nlines");
    EXPECT_EQ(cell(12, 4), "odd, action");
    EXPECT_EQ(XmlXPath(folder / "report.xml", "count(//*[local-name()='Cell'])"),
              std::to_string(1 + 2 + 2 + 5 + 5 * golden.rows.size()));
}

// The table declares 10000 rows until the result rows and the 8 other rows need more; then it
// declares the real number, or spreadsheet programs refuse the file.
TEST(XmlReportRowCount, DeclaresRowsInUseAboveTheTemplate) {
    ScopedTimeZone utc("UTC");
    TempFolder folder;
    std::vector<StoredRow> rows(9993, {"10.0.0.1", "PC", "2024-03-05 10:00:00", "KeepAlive", 1});
    rows.push_back({"10.0.0.1", "PC", "2024-03-06 10:00:00", "KeepAlive", 1});  // outside
    MakeLogDatabase(folder / "Log.db", rows);
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");

    struct Period {
        PickerValue start, finish;
        std::string declared;
        int result_rows;
    };
    const Period periods[] = {
        {{2024, 3, 1}, {2024, 3, 5}, "10001", 9993},  // 9993 + 8 rows in use
        {{2024, 3, 6}, {2024, 3, 6}, "10000", 1},
    };
    for (const Period& period : periods) {
        const auto target = folder / "report.xml";
        WriteXmlReport(database, period.start, period.finish, target);
        ASSERT_EQ(XmlProblems(target), "");
        EXPECT_EQ(XmlXPath(target,
                           "string(//*[local-name()='Table']/@*[local-name()='ExpandedRowCount'])"),
                  period.declared);
        EXPECT_EQ(XmlXPath(target, "count(//*[local-name()='Row'])"),
                  std::to_string(period.result_rows + 5));
    }

    // 9992 result rows fill the template exactly.
    MakeLogDatabase(folder / "Exact.db", {rows.begin() + 1, rows.end()});
    SQLite::Database exact = OpenLogReadOnly(folder / "Exact.db");
    WriteXmlReport(exact, {2024, 3, 1}, {2024, 3, 5}, folder / "exact.xml");
    EXPECT_EQ(XmlXPath(folder / "exact.xml",
                       "string(//*[local-name()='Table']/@*[local-name()='ExpandedRowCount'])"),
              "10000");
}

// The creation stamp is the clock's local date and time without leading zeros, in quotes.
TEST(XmlReportStamp, CreationStampFollowsClockAndZone) {
    struct Stamp {
        const char* zone;
        std::time_t clock;
        const char* line;
    };
    const Stamp stamps[] = {
        {"UTC", kGoldenClock, R"(  <Created>"5/3/2024 9:15:7"</Created>)"},
        {"UTC", 1735689599, R"(  <Created>"31/12/2024 23:59:59"</Created>)"},
        {"EST5", kGoldenClock, R"(  <Created>"5/3/2024 4:15:7"</Created>)"},
    };
    TempFolder folder;
    MakeLogDatabase(folder / "Log.db", {});
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    for (const Stamp& stamp : stamps) {
        ScopedTimeZone zone(stamp.zone);
        WriteXmlReport(database, {2024, 3, 5}, {2024, 3, 5}, folder / "report.xml",
                       [&] { return stamp.clock; });
        EXPECT_EQ(SplitCrLfLines(ReadBytes(folder / "report.xml")).at(8), stamp.line)
            << stamp.zone << " " << stamp.clock;
    }
}

}  // namespace
}  // namespace pellory::testing

namespace pellory::testing {
namespace {

// A standard CSV reader (Python's csv module) keeps each awkward value in its own field: five
// fields per row line, the value back as stored (in its 8-bit form, the lead blank of the
// action and time fields included).
TEST(CsvReportFields, StandardReaderKeepsEveryValueInItsField) {
    ScopedTimeZone utc("UTC");
    TempFolder folder;
    const GoldenCase& golden = GoldenCaseNamed("awkward_names");
    MakeLogDatabase(folder / "Log.db", golden.rows);
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    WriteCsvReport(database, golden.start, golden.finish, folder / "report.csv");

    const char* script =
        "import csv, sys\n"
        "rows = list(csv.reader(open(sys.argv[1], encoding='latin-1', newline='')))\n"
        "for row in rows[6:-1]: print(len(row), repr(row[0]), repr(row[3]))\n";
    const ProgramResult result =
        RunProgram("/usr/bin/python3", {"-c", script, (folder / "report.csv").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "5 'Smith, John' ' SignIn_Success'\n"
              "5 'say \"hi\"' ' SignIn_Success'\n"
              "5 'R&D <lab> x>y' ' SignIn_Success'\n"
              "5 'bell\\x01tab\\tend' ' KeepAlive'\n"
              "5 'two\\r\\nlines' ' SignIn_Success'\n"
              "5 'Müller ?uro ?' ' SignIn_Success'\n"
              "5 'café ÿÃ(' ' SignIn_Success'\n"
              "5 'PC30' ' odd, action'\n");
}

}  // namespace
}  // namespace pellory::testing
