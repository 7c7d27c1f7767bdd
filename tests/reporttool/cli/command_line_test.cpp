// The pellory program run as a process: reports written without a window, the help, and each
// error with its one line on standard error and its exit code.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "tests/reporttool/support/golden_cases.h"
#include "tests/reporttool/support/report_test_support.h"

namespace pellory::testing {
namespace {

const std::string kPellory = PELLORY_PROGRAM;
#ifdef PELLORY_PROGRAM_HAS_DIALOG
constexpr bool kHasDialog = true;
#else
constexpr bool kHasDialog = false;
#endif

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
    for (const char* option : {"--log", "--from", "--to", "--format", "--output", "csv", "xml",
                               "--encoding", "utf-8", "iso-8859-1"}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
}

// Started without arguments where there is no display (a server, a cron job): one line that
// says so and points to the command line, exit 2, instead of Qt's abort.
TEST(PelloryWithoutADisplay, SaysSoInOneLineAndExitsNonZero) {
    if (!kHasDialog) GTEST_SKIP() << "this build has no dialog; it always shows the help";
    const EnvironmentChanges cases[] = {
        {{"DISPLAY", std::nullopt},
         {"WAYLAND_DISPLAY", std::nullopt},
         {"QT_QPA_PLATFORM", std::nullopt}},
        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
    };
    for (const EnvironmentChanges& environment : cases) {
        const ProgramResult result = RunProgram(kPellory, {}, environment);
        EXPECT_EQ(result.exit_code, 2) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "pellory: there is no display to open the report dialog on (DISPLAY and "
                  "WAYLAND_DISPLAY are not set); write the report from the command line instead, "
                  "see pellory --help\n");
    }
}

// The text of each cell of a flat OpenDocument spreadsheet, in document order.
std::vector<std::string> SpreadsheetCells(const std::filesystem::path& flat_document) {
    std::vector<std::string> cells;
    const std::string text = ReadBytes(flat_document);
    const std::string open = "<text:p>", close = "</text:p>";
    // The paragraphs of the sheet's cells, not those of the page styles before it.
    const auto sheet = text.find("<table:table ");
    if (sheet == std::string::npos) return cells;
    for (auto at = text.find(open, sheet); at != std::string::npos; at = text.find(open, at)) {
        at += open.size();
        cells.push_back(text.substr(at, text.find(close, at) - at));
    }
    return cells;
}

// A report with names beyond ISO-8859-1 in UTF-8, opened by LibreOffice (headless, importing
// the file as UTF-8 CSV and saving it as a flat OpenDocument spreadsheet): every name arrives
// whole, and the byte-order mark is taken as such, not as text of the first cell.
TEST_F(PelloryCommandLine, Utf8CsvKeepsEveryNameInASpreadsheetProgram) {
    if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "LibreOffice is not installed (Debian package libreoffice-calc-nogui)";
    }
    const std::vector<std::string> names{
        "\xC5\x81\xC3\xB3"
        "d\xC5\xBA-PC",
        "\xE5\xB7\xA5\xE4\xBD\x9C\xE7\xAB\x99", "Zo\xC3\xAB", "PC-\xCE\xA9"};
    std::vector<StoredRow> rows;
    for (std::size_t i = 0; i < names.size(); ++i) {
        rows.push_back({"10.0.0." + std::to_string(i + 1), names[i], "2024-03-05 09:00:00",
                        "SignIn_Success", static_cast<std::int64_t>(i + 1)});
    }
    MakeLogDatabase(folder_ / "Names.db", rows);
    const auto csv = folder_ / "names.csv";
    std::vector<std::string> arguments = Arguments("csv", csv.string());
    arguments[1] = (folder_ / "Names.db").string();
    arguments.insert(arguments.end(), {"--encoding", "utf-8"});
    const ProgramResult result = RunProgram(kPellory, arguments);
    ASSERT_EQ(result.exit_code, 0) << result.err;

    const ProgramResult converted = RunProgram(
        "/bin/sh", {"-c", "soffice -env:UserInstallation=file://" + (folder_ / "profile").string() +
                              " --headless --infilter=CSV:44,34,76,1 --convert-to fods --outdir " +
                              folder_.path().string() + " " + csv.string()});
    ASSERT_EQ(converted.exit_code, 0) << converted.out << converted.err;
    const auto cells = SpreadsheetCells(folder_ / "names.fods");
    ASSERT_FALSE(cells.empty()) << converted.out << converted.err;
    EXPECT_EQ(cells.front(), "Report about users");
    for (const std::string& name : names) {
        EXPECT_EQ(std::count(cells.begin(), cells.end(), name), 1) << name;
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
        ErrorCase{"unknown_encoding",
                  {{"--encoding", "utf8"}},
                  {},
                  2,
                  "--encoding must be iso-8859-1 or utf-8, not 'utf8'"},
        ErrorCase{"encoding_with_xml",
                  {{"--format", "xml"}, {"--encoding", "utf-8"}},
                  {},
                  2,
                  "--encoding chooses the encoding of a csv report"},
        ErrorCase{"missing_output", {{"--output", ""}}, {}, 2, "missing --output"},
        ErrorCase{
            "option_without_value", {{"--format", ""}}, {"--format"}, 2, "--format needs a value"},
        ErrorCase{"unknown_option", {{"--colour", "blue"}}, {}, 2, "unknown argument '--colour'"}),
    [](const auto& info) { return info.param.name; });

// --- the log is never harmed ---------------------------------------------------------------

struct LogOutputCase {
    const char* name;
    // A path to the log at `log` (making a link in `folder` where needed).
    std::function<std::string(const std::filesystem::path& log,
                              const std::filesystem::path& folder)>
        path_to_log;
};

std::ostream& operator<<(std::ostream& out, const LogOutputCase& c) {
    return out << c.name;
}

class PelloryOutputIsTheLog : public PelloryCommandLine,
                              public ::testing::WithParamInterface<LogOutputCase> {};

// Every form of naming the log as the output is refused before anything is opened for
// writing: exit 2, one line saying why, and the log byte for byte as it was.
TEST_P(PelloryOutputIsTheLog, IsRefusedAndTheLogIsUnchanged) {
    const auto log = folder_ / "Log.db";
    const std::string before = ReadBytes(log);
    const std::string output = GetParam().path_to_log(log, folder_.path());
    for (const char* format : {"csv", "xml"}) {
        const ProgramResult result = RunProgram(kPellory, Arguments(format, output));
        EXPECT_EQ(result.exit_code, 2) << format << ": " << result.err;
        EXPECT_TRUE(result.err.starts_with("pellory: The report cannot be written to " + output))
            << result.err;
        EXPECT_NE(result.err.find("log database"), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(ReadBytes(log), before) << format;
    }
    // And the log still makes its report.
    const ProgramResult result =
        RunProgram(kPellory, Arguments("csv", (folder_ / "report.csv").string()));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(ReadBytes(folder_ / "report.csv"), ReadBytes(GoldenPath("rows_of_every_action.csv")));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PelloryOutputIsTheLog,
    ::testing::Values(LogOutputCase{"same_path",
                                    [](const auto& log, const auto&) { return log.string(); }},
                      // Relative to the working folder, which the program shares with the test.
                      LogOutputCase{"relative_path",
                                    [](const auto& log, const auto&) {
                                        return std::filesystem::relative(log).string();
                                    }},
                      LogOutputCase{"symbolic_link",
                                    [](const auto& log, const auto& folder) {
                                        std::filesystem::create_symlink(log, folder / "link.csv");
                                        return (folder / "link.csv").string();
                                    }},
                      LogOutputCase{"hard_link",
                                    [](const auto& log, const auto& folder) {
                                        std::filesystem::create_hard_link(log,
                                                                          folder / "second.db");
                                        return (folder / "second.db").string();
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// The service was stopped in the middle of an append: the program says what that is and what
// to do, and leaves the log and its journal for the service to recover.
TEST_F(PelloryCommandLine, UnfinishedAppendIsExplained) {
    const auto log = folder_ / "Stopped.db";
    MakeLogWithUnfinishedAppend(log, GoldenCaseNamed("rows_of_every_action").rows);
    const std::string log_before = ReadBytes(log);
    const std::string journal_before = ReadBytes(log.string() + "-journal");
    std::vector<std::string> arguments = Arguments("xml", (folder_ / "report.xml").string());
    arguments[1] = log.string();
    const ProgramResult result = RunProgram(kPellory, arguments);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.err.find("is not a Log.db"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Start the Quorvane service"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(ReadBytes(log), log_before);
    EXPECT_EQ(ReadBytes(log.string() + "-journal"), journal_before);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "report.xml"));
}

// --- targets both formats treat alike ------------------------------------------------------

// Runs the program as a user without privileges: root passes every permission check, so as
// root the program is started as nobody (setpriv); any other user runs it as themselves.
ProgramResult RunPelloryUnprivileged(const std::vector<std::string>& arguments) {
    if (::geteuid() != 0) return RunProgram(kPellory, arguments);
    std::vector<std::string> as_nobody{"--reuid=65534", "--regid=65534", "--clear-groups",
                                       kPellory};
    as_nobody.insert(as_nobody.end(), arguments.begin(), arguments.end());
    return RunProgram("/usr/bin/setpriv", as_nobody);
}

// An existing, writable report in a folder that takes no new files, and a report whose name
// is close to the longest a folder entry may have: CSV and XML are both written, in place.
TEST_F(PelloryCommandLine, CsvAndXmlAlikeInAReadOnlyFolderAndForLongNames) {
    if (::geteuid() == 0 && !std::filesystem::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "running as root without setpriv: a read-only folder cannot be shown";
    }
    // The unprivileged user reads the log and reaches the folders.
    std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(folder_ / "Log.db", std::filesystem::perms(0644));
    const auto locked = folder_ / "locked";
    std::filesystem::create_directory(locked);
    const std::string long_name = std::string(250, 'r') + ".out";  // 254 bytes
    std::filesystem::create_directory(folder_ / "open");
    std::filesystem::permissions(folder_ / "open", std::filesystem::perms(0777));

    for (const char* format : {"csv", "xml"}) {
        const auto in_locked = locked / (std::string("report.") + format);
        WriteBytes(in_locked, "last month's report\r\n");
        std::filesystem::permissions(in_locked, std::filesystem::perms(0666));
        std::filesystem::permissions(locked, std::filesystem::perms(0555));
        const auto with_long_name = folder_ / "open" / long_name;

        for (const auto& target : {in_locked, with_long_name}) {
            const ProgramResult result = RunPelloryUnprivileged(Arguments(format, target.string()));
            EXPECT_EQ(result.exit_code, 0) << format << " " << target << ": " << result.err;
            EXPECT_NE(ReadBytes(target).find("SignOut_NetworkCommunication_Error"),
                      std::string::npos)
                << format << " " << target;
        }
        // Nothing was left beside the reports.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(locked),
                                std::filesystem::directory_iterator()),
                  std::string(format) == "csv" ? 1 : 2);
        std::filesystem::permissions(locked, std::filesystem::perms(0755));
        std::filesystem::remove(with_long_name);
    }
}

}  // namespace
}  // namespace pellory::testing
