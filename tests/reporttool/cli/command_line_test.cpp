// The pellory program run as a process: reports written without a window, the help, and each
// error with its one line on standard error and its exit code.

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/reporttool/support/golden_cases.h"
#include "tests/reporttool/support/report_test_support.h"

namespace pellory::testing {
namespace {

const std::string kPellory = PELLORY_PROGRAM;

// Line 9 of the XML report: a plausible date and time, written without leading zeros.
bool IsCreationStampLine(const std::string& line) {
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(line.c_str(), "  <Created>\"%d/%d/%d %d:%d:%d\"</Created>", &day, &month, &year,
                    &hour, &minute, &second) != 6) {
        return false;
    }
    char rebuilt[96];
    std::snprintf(rebuilt, sizeof rebuilt, "  <Created>\"%i/%i/%i %i:%i:%i\"</Created>", day, month,
                  year, hour, minute, second);
    return line == rebuilt && year >= 2024 && month >= 1 && month <= 12 && day >= 1 && day <= 31 &&
           hour < 24 && minute < 60 && second < 60;
}

class PelloryCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        MakeLogDatabase(folder_ / "Log.db", GoldenCaseNamed("rows_of_every_action").rows);
    }

    // --log, --from, --to, --format and --output for the golden case's period.
    std::vector<std::string> Arguments(const std::string& format, const std::string& output) {
        return {"--log",    (folder_ / "Log.db").string(),
                "--from",   "2024-03-04",
                "--to",     "2024-03-06",
                "--format", format,
                "--output", output};
    }

    TempFolder folder_;
};

TEST_F(PelloryCommandLine, WritesCsvReportSilently) {
    const auto output = folder_ / "report.csv";
    const ProgramResult result = RunProgram(kPellory, Arguments("csv", output.string()));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ReadBytes(output), ReadBytes(GoldenPath("rows_of_every_action.csv")));
}

// The XML report equals the golden file but for the creation stamp, which is the time of the
// run; --name=value is accepted as well.
TEST_F(PelloryCommandLine, WritesXmlReportSilently) {
    const auto output = folder_ / "report.xml";
    std::vector<std::string> arguments = Arguments("xml", "ignored");
    arguments.resize(8);
    arguments.push_back("--output=" + output.string());
    const ProgramResult result = RunProgram(kPellory, arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(XmlProblems(output), "");

    auto lines = SplitCrLfLines(ReadBytes(output));
    auto expected = SplitCrLfLines(ReadBytes(GoldenPath("rows_of_every_action.xml")));
    ASSERT_EQ(lines.size(), expected.size());
    EXPECT_TRUE(IsCreationStampLine(lines[8])) << lines[8];
    lines[8] = expected[8];
    EXPECT_EQ(lines, expected);
}

TEST_F(PelloryCommandLine, HelpExplainsEveryOption) {
    const ProgramResult result = RunProgram(kPellory, {"--help"});
    EXPECT_EQ(result.exit_code, 0);
    for (const char* option : {"--log", "--from", "--to", "--format", "--output", "csv", "xml"}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
}

struct ErrorCase {
    std::string name;
    // Changes to the working arguments: option name → value ("" removes the option).
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<std::string> appended;  // arguments added at the end as they are
    int exit_code;
    std::string message;  // a part of the one line on standard error
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) {
    return out << c.name;
}

class PelloryCommandLineError : public PelloryCommandLine,
                                public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PelloryCommandLineError, PrintsOneLineAndExitsNonZero) {
    const ErrorCase& c = GetParam();
    MakeLogDatabase(folder_ / "NoTable.db", {});
    {
        SQLite::Database without_table((folder_ / "Other.db").string(),
                                       SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        without_table.exec("CREATE TABLE other (x TEXT)");
    }
    WriteBytes(folder_ / "notes.txt", "not a database at all, just some text to read\n");
    std::filesystem::create_directory(folder_ / "folder.db");

    const auto output = folder_ / "report.out";
    std::vector<std::string> arguments = Arguments("csv", output.string());
    for (const auto& [option, value] : c.changes) {
        const auto at = std::find(arguments.begin(), arguments.end(), option);
        if (at == arguments.end()) {
            arguments.push_back(option);
            arguments.push_back(value);
        } else if (value.empty()) {
            arguments.erase(at, at + 2);
        } else {
            *(at + 1) = value;
        }
    }
    arguments.insert(arguments.end(), c.appended.begin(), c.appended.end());
    for (auto& argument : arguments) {
        // Paths of the fixture are named relative to the test's folder.
        if (argument.starts_with("@")) argument = (folder_ / argument.substr(1)).string();
    }

    const ProgramResult result = RunProgram(kPellory, arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("pellory: ")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    if (c.exit_code == 2) {
        EXPECT_FALSE(std::filesystem::exists(output)) << "a refused command line writes nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, PelloryCommandLineError,
    ::testing::Values(
        ErrorCase{"missing_database", {{"--log", "@absent.db"}}, {}, 1, "does not exist"},
        ErrorCase{"unreadable_database",
                  {{"--log", "@folder.db"}},
                  {},
                  1,
                  "cannot open the log database"},
        ErrorCase{"not_a_database", {{"--log", "@notes.txt"}}, {}, 1, "not a database"},
        ErrorCase{
            "database_without_log_table", {{"--log", "@Other.db"}}, {}, 1, "no such table: Log"},
        ErrorCase{"output_folder_missing",
                  {{"--output", "@no/such/folder/r.csv"}},
                  {},
                  1,
                  "cannot write the report to"},
        ErrorCase{"output_is_a_folder",
                  {{"--output", "@folder.db"}, {"--format", "xml"}},
                  {},
                  1,
                  "Is a directory"},
        ErrorCase{"malformed_date", {{"--from", "2024-3-4"}}, {}, 2, "YYYY-MM-DD"},
        ErrorCase{"date_with_letters", {{"--to", "2024-03-0x"}}, {}, 2, "YYYY-MM-DD"},
        ErrorCase{"day_that_does_not_exist", {{"--to", "2023-02-29"}}, {}, 2, "does not exist"},
        ErrorCase{"date_the_period_refuses", {{"--from", "1950-06-15"}}, {}, 2, "1900 to 1969"},
        ErrorCase{"finish_before_start",
                  {{"--to", "2024-03-03"}},
                  {},
                  2,
                  "finish date 2024-03-03 lies before the start date 2024-03-04"},
        ErrorCase{"unknown_format", {{"--format", "pdf"}}, {}, 2, "csv or xml"},
        ErrorCase{"missing_output", {{"--output", ""}}, {}, 2, "missing --output"},
        ErrorCase{
            "option_without_value", {{"--format", ""}}, {"--format"}, 2, "--format needs a value"},
        ErrorCase{"unknown_option", {{"--colour", "blue"}}, {}, 2, "unknown argument '--colour'"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pellory::testing
