// "pellory usage" run as the real program: each format written silently, the help, and each
// error with its one line on standard error and its exit code.

#include <gtest/gtest.h>

#include "tests/reporttool/support/html_check.h"
#include "tests/reporttool/support/usage_cases.h"

namespace pellory::testing {
namespace {

const std::string kPellory = PELLORY_PROGRAM;

class PelloryUsageCommand : public ::testing::Test {
protected:
    void SetUp() override {
        MakeLogDatabase(folder_ / "Log.db", UsageCaseNamed("signed_in_at_a_moment").rows);
        {
            SQLite::Database without_table((folder_ / "Other.db").string(),
                                           SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            without_table.exec("CREATE TABLE other (x TEXT)");
        }
        std::filesystem::create_symlink(folder_ / "Log.db", folder_ / "link.db");
        std::filesystem::create_hard_link(folder_ / "Log.db", folder_ / "hard.db");
        log_bytes_ = ReadBytes(folder_ / "Log.db");
    }

    // The case's period and moment, written to `output` in `format`.
    std::vector<std::string> Arguments(const std::string& format, const std::string& output) {
        return {"usage",
                "--log",
                (folder_ / "Log.db").string(),
                "--from",
                "2024-03-05",
                "--to",
                "2024-03-05",
                "--format",
                format,
                "--output",
                output,
                "--at",
                "2024-03-05 09:45:00"};
    }

    TempFolder folder_;
    std::string log_bytes_;
};

TEST_F(PelloryUsageCommand, WritesEachFormatSilently) {
    for (const std::string format : {"html", "csv", "json"}) {
        const auto output = folder_ / ("usage." + format);
        const ProgramResult result = RunProgram(kPellory, Arguments(format, output.string()));
        EXPECT_EQ(result.exit_code, 0) << format << ": " << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        ASSERT_TRUE(std::filesystem::exists(output)) << format;
    }
    EXPECT_EQ(HtmlProblems(folder_ / "usage.html"), "");
    EXPECT_EQ(HtmlXPath(folder_ / "usage.html",
                        "count(//h2[starts-with(., 'Signed in at 2024-03-05 09:45:00')]"
                        "/following-sibling::table[1]/tbody/tr)"),
              "2");
    EXPECT_TRUE(ReadBytes(folder_ / "usage.csv").starts_with("Address,Name,Signed in,"))
        << "the sessions table is the default";
    EXPECT_NE(ReadBytes(folder_ / "usage.json").find("\"at\":\"2024-03-05 09:45:00\""),
              std::string::npos);
}

TEST_F(PelloryUsageCommand, TableOptionChoosesTheCsvTable) {
    std::vector<std::string> arguments = Arguments("csv", (folder_ / "now.csv").string());
    arguments.insert(arguments.end(), {"--table=now"});
    const ProgramResult result = RunProgram(kPellory, arguments);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(ReadBytes(folder_ / "now.csv"),
              "Address,Name,Signed in,Signed in for (s),At\r\n"
              "10.0.0.5,PC17,2024-03-05 09:00:00,2700,2024-03-05 09:45:00\r\n"
              "10.0.0.6,PC18,2024-03-05 09:30:00,900,2024-03-05 09:45:00\r\n");
}

// --encoding utf-8 keeps a name beyond ISO-8859-1, behind a byte-order mark; the default
// writes it with '?'.
TEST_F(PelloryUsageCommand, EncodingOptionKeepsEveryName) {
    MakeLogDatabase(folder_ / "Names.db", {{"10.0.0.5", "\xE5\xB7\xA5\xE4\xBD\x9C\xE7\xAB\x99",
                                            "2024-03-05 09:00:00", "SignIn_Success", 1}});
    const struct {
        std::vector<std::string> encoding;
        std::string start;
        std::string name;
    } cases[] = {
        {{}, "Address,Name,", "???"},
        {{"--encoding", "utf-8"},
         "\xEF\xBB\xBF"
         "Address,Name,",
         "\xE5\xB7\xA5\xE4\xBD\x9C\xE7\xAB\x99"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = Arguments("csv", (folder_ / "now.csv").string());
        arguments[2] = (folder_ / "Names.db").string();
        arguments.insert(arguments.end(), {"--table", "now"});
        arguments.insert(arguments.end(), c.encoding.begin(), c.encoding.end());
        const ProgramResult result = RunProgram(kPellory, arguments);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const std::string content = ReadBytes(folder_ / "now.csv");
        EXPECT_TRUE(content.starts_with(c.start)) << content;
        EXPECT_NE(content.find("\r\n10.0.0.5," + c.name + ",2024-03-05 09:00:00,"),
                  std::string::npos)
            << content;
    }
}

TEST_F(PelloryUsageCommand, HelpNamesEveryOption) {
    const ProgramResult result = RunProgram(kPellory, {"usage", "--help"});
    EXPECT_EQ(result.exit_code, 0);
    for (const char* option :
         {"--log", "--from", "--to", "--format", "--output", "--at", "--table", "--encoding"}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
    const ProgramResult general = RunProgram(kPellory, {"--help"});
    EXPECT_NE(general.out.find("pellory usage"), std::string::npos);
}

struct UsageError {
    std::string name;
    std::vector<std::pair<std::string, std::string>> changes;  // option, new value ("" drops)
    int exit_code;
    std::string message;
};
void PrintTo(const UsageError& c, std::ostream* out) {
    *out << c.name;
}

class PelloryUsageCommandError : public PelloryUsageCommand,
                                 public ::testing::WithParamInterface<UsageError> {};

TEST_P(PelloryUsageCommandError, PrintsOneLineAndExitsNonZero) {
    const UsageError& c = GetParam();
    const auto output = folder_ / "usage.out";
    std::vector<std::string> arguments = Arguments("csv", output.string());
    for (const auto& [option, value] : c.changes) {
        const auto at = std::find(arguments.begin(), arguments.end(), option);
        if (at == arguments.end()) {
            arguments.insert(arguments.end(), {option, value});
        } else if (value.empty()) {
            arguments.erase(at, at + 2);
        } else {
            *(at + 1) = value;
        }
    }
    for (auto& argument : arguments) {
        if (argument.starts_with("@")) argument = (folder_ / argument.substr(1)).string();
    }

    const ProgramResult result = RunProgram(kPellory, arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("pellory: ")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    if (c.exit_code == 2 || c.message != "cannot write the report to") {
        EXPECT_FALSE(std::filesystem::exists(output)) << "nothing is written before the checks";
    }
    EXPECT_EQ(ReadBytes(folder_ / "Log.db"), log_bytes_) << "the log is never changed";
}

INSTANTIATE_TEST_SUITE_P(
    Errors, PelloryUsageCommandError,
    ::testing::Values(
        UsageError{"missing_database", {{"--log", "@absent.db"}}, 1, "does not exist"},
        UsageError{"database_without_log_table", {{"--log", "@Other.db"}}, 1, "no such table"},
        UsageError{"output_folder_missing",
                   {{"--output", "@no/such/folder/u.csv"}},
                   1,
                   "cannot write the report to"},
        UsageError{"malformed_date", {{"--from", "2024-3-5"}}, 2, "YYYY-MM-DD"},
        UsageError{"day_that_does_not_exist", {{"--to", "2023-02-29"}}, 2, "does not exist"},
        UsageError{"date_the_period_refuses", {{"--from", "1950-06-15"}}, 2, "1900 to 1969"},
        UsageError{"finish_before_start", {{"--to", "2024-03-04"}}, 2, "lies before the start"},
        UsageError{"unknown_format", {{"--format", "xml"}}, 2, "html, csv or json"},
        UsageError{"malformed_moment", {{"--at", "2024-03-05 9:45"}}, 2, "--at must be a moment"},
        UsageError{"unknown_table", {{"--table", "weekly"}}, 2, "--table must be sessions"},
        UsageError{"table_with_html",
                   {{"--table", "clients"}, {"--format", "html"}},
                   2,
                   "--table chooses the table of a csv report"},
        UsageError{"encoding_with_json",
                   {{"--encoding", "utf-8"}, {"--format", "json"}},
                   2,
                   "--encoding chooses the encoding of a csv report"},
        UsageError{"unknown_encoding",
                   {{"--encoding", "latin-1"}},
                   2,
                   "--encoding must be iso-8859-1 or utf-8"},
        UsageError{"missing_log", {{"--log", ""}}, 2, "missing --log"},
        UsageError{"output_is_the_log", {{"--output", "@Log.db"}}, 2, "is the log database"},
        UsageError{"output_links_to_the_log", {{"--output", "@link.db"}}, 2, "is the log database"},
        UsageError{"output_is_a_hard_link_of_the_log",
                   {{"--output", "@hard.db"}},
                   2,
                   "is the log database"},
        UsageError{"output_is_the_log_by_another_path",
                   {{"--output", "@./Log.db"}},
                   2,
                   "is the log database"},
        UsageError{"unknown_option", {{"--colour", "blue"}}, 2, "unknown argument '--colour'"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pellory::testing
