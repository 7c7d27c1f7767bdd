// The dialog's rules without a window: default folder, Save Report enabling, when the typed
// path counts, the date rule and the save errors. The controls are a plain struct standing in
// for the widgets (the Qt test drives the real ones); databases and reports are real files.

#include "reporttool/dialog/report_dialog_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <ostream>

#include "tests/reporttool/support/report_test_support.h"

namespace pellory {

// Found by argument-dependent lookup, so they live beside PickerValue, not in the anonymous
// namespace.
bool operator==(const PickerValue& a, const PickerValue& b) {
    return !FinishBeforeStart(a, b) && !FinishBeforeStart(b, a);
}

void PrintTo(const PickerValue& v, std::ostream* out) {
    *out << v.year << '-' << v.month << '-' << v.day << ' ' << v.hour << ':' << v.minute << ':'
         << v.second;
}

namespace {

using testing::MakeLogDatabase;
using testing::ReadBytes;
using testing::TempFolder;

struct Message {
    std::string text;
    MessageIcon icon;
};

// The dialog's controls as plain values; the boxes answer from queues set up by the test.
struct FakeControls : DialogControls {
    std::string field;
    PickerValue start{2024, 3, 5, 10, 30, 0};
    PickerValue finish{2024, 3, 5, 10, 30, 0};
    int format_index = 0;
    bool save_enabled = true;
    std::deque<std::optional<std::filesystem::path>> log_file_answers;
    std::deque<std::optional<std::filesystem::path>> report_file_answers;
    std::vector<std::string> asked_initial_folders;
    std::vector<ReportFormat> asked_formats;
    std::vector<Message> messages;

    std::string LogPathText() const override { return field; }
    void SetLogPathText(const std::string& text) override { field = text; }
    PickerValue StartValue() const override { return start; }
    void SetStartValue(const PickerValue& value) override { start = value; }
    PickerValue FinishValue() const override { return finish; }
    void SetFinishValue(const PickerValue& value) override { finish = value; }
    int FormatIndex() const override { return format_index; }
    void EnableSaveReport(bool enabled) override { save_enabled = enabled; }
    std::optional<std::filesystem::path> AskLogFile(const std::string& initial_folder) override {
        asked_initial_folders.push_back(initial_folder);
        auto answer = log_file_answers.front();
        log_file_answers.pop_front();
        return answer;
    }
    std::optional<std::filesystem::path> AskReportFile(ReportFormat format) override {
        asked_formats.push_back(format);
        auto answer = report_file_answers.front();
        report_file_answers.pop_front();
        return answer;
    }
    void ShowMessage(const std::string& text, MessageIcon icon) override {
        messages.push_back({text, icon});
    }
};

constexpr PickerValue kNoon{2024, 3, 5, 12, 0, 0};

// Two log files that differ in their one row, so a report tells which one it was made from.
class RulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder / "logs");
        MakeLogDatabase(first_log(),
                        {{"10.0.0.1", "FIRST", "2024-03-05 09:00:00", "SignIn_Success", 1}});
        MakeLogDatabase(second_log(),
                        {{"10.0.0.2", "SECOND", "2024-03-05 09:00:00", "SignIn_Success", 1}});
        controls.start = controls.finish = kNoon;
    }
    std::string default_folder() const { return (folder / "logs").string() + "/"; }
    std::filesystem::path first_log() const { return folder / "logs" / "Log.db"; }
    std::filesystem::path second_log() const { return folder / "second.db"; }

    // Saves a CSV through the rules and tells which log the report came from.
    std::string SaveAndTellSource() {
        const auto target = folder / "report.csv";
        std::filesystem::remove(target);
        controls.report_file_answers.push_back(target);
        rules.OnSaveReport(controls);
        if (!std::filesystem::exists(target)) return "no report";
        const std::string report = ReadBytes(target);
        if (report.find("FIRST") != std::string::npos) return "first";
        if (report.find("SECOND") != std::string::npos) return "second";
        return "no row";
    }

    TempFolder folder;
    FakeControls controls;
    ReportDialogRules rules{kNoon, [] { return std::time_t{0}; }};
};

// --- default folder ------------------------------------------------------------------------

struct FolderCase {
    const char* name;
    std::vector<std::string> files;    // created beside the program
    std::vector<std::string> folders;  // likewise, as folders
    const char* documents;
    const char* expected;
};
// Test names show the case name instead of the bytes of the case.
void PrintTo(const FolderCase& c, std::ostream* out) {
    *out << c.name;
}

class DefaultFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(DefaultFolderTest, PicksTheFirstProductBesideTheProgram) {
    const FolderCase& c = GetParam();
    TempFolder program;
    for (const auto& file : c.files) std::ofstream(program / file) << "x";
    for (const auto& sub : c.folders) std::filesystem::create_directory(program / sub);
    EXPECT_EQ(DefaultLogFolder(c.documents, program.path()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DefaultFolderTest,
    ::testing::Values(
        FolderCase{"NoProduct", {"pellory", "Ravelin.txt"}, {}, "/docs", "/docs/"},
        FolderCase{"RavelinExe", {"Ravelin.exe"}, {}, "/docs", "/docs/RavelinQuorvane/"},
        FolderCase{"RavelinPlainName", {"Ravelin"}, {}, "/docs", "/docs/RavelinQuorvane/"},
        FolderCase{"RavelinBeatsMirrowen",
                   {"Mirrowen.exe", "Ravelin.exe"},
                   {},
                   "/docs",
                   "/docs/RavelinQuorvane/"},
        FolderCase{"TressockBeatsMirrowen",
                   {"Mirrowen", "Tressock"},
                   {},
                   "/docs",
                   "/docs/TressockQuorvane/"},
        FolderCase{
            "FolderCountsAsProgram", {}, {"Mirrowen.exe"}, "/docs", "/docs/MirrowenQuorvane/"},
        FolderCase{"NameIsCaseSensitive", {"ravelin.exe"}, {}, "/docs", "/docs/"},
        FolderCase{"NoDocumentsFolder", {"Tressock.exe"}, {}, "", "/TressockQuorvane/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DefaultFolder, MachineDefaultIsPublicDocumentsUnderTheRootAndIsCreated) {
    TempFolder root;
    const char* previous = std::getenv("QUORVANE_ROOT");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("QUORVANE_ROOT", root.path().c_str(), 1);
    const std::string folder = GetDefaultLogFolder();
    previous != nullptr ? ::setenv("QUORVANE_ROOT", saved.c_str(), 1) : ::unsetenv("QUORVANE_ROOT");

    // The test program has no product beside it, so the folder is Public Documents itself.
    EXPECT_EQ(folder, (root.path() / "var/lib/quorvane").string() + "/");
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "var/lib/quorvane"));
}

// --- ".db" and Save Report -----------------------------------------------------------------

TEST(SaveReportEnabling, PathMustContainDbCaseSensitively) {
    const std::pair<const char*, bool> cases[] = {
        {"/var/lib/quorvane/Log.db", true},  {"/tmp/x.dbackup", true},   {"/srv/.db/log", true},
        {"/var/lib/quorvane/Log.DB", false}, {"/tmp/log.sqlite", false}, {"", false},
    };
    for (const auto& [path, allowed] : cases)
        EXPECT_EQ(PathAllowsSaveReport(path), allowed) << path;
}

TEST_F(RulesTest, PathWithoutDbDisablesSaveUntilAConfirmedBrowse) {
    rules.OnInitDialog(controls, default_folder());
    ASSERT_TRUE(controls.save_enabled);

    controls.field = (folder / "notes.txt").string();
    controls.finish.day = 6;
    rules.OnDateTimeChange(controls);
    EXPECT_FALSE(controls.save_enabled);

    // A valid path typed afterwards, another date change, a cancelled Browse: still disabled.
    controls.field = first_log().string();
    rules.OnDateTimeChange(controls);
    controls.log_file_answers.push_back(std::nullopt);
    rules.OnBrowse(controls, default_folder());
    EXPECT_FALSE(controls.save_enabled);

    controls.log_file_answers.push_back(second_log());
    rules.OnBrowse(controls, default_folder());
    EXPECT_TRUE(controls.save_enabled);
    EXPECT_EQ(controls.field, second_log().string());
    EXPECT_EQ(controls.asked_initial_folders.back(), default_folder());
}

// --- start-up check ------------------------------------------------------------------------

TEST_F(RulesTest, StartShowsTheDefaultPathAndChecksIt) {
    rules.OnInitDialog(controls, default_folder());
    EXPECT_EQ(controls.field, first_log().string());
    EXPECT_EQ(controls.start, kNoon);
    EXPECT_TRUE(controls.messages.empty());

    FakeControls missing;
    ReportDialogRules fresh{kNoon};
    fresh.OnInitDialog(missing, (folder / "nowhere").string() + "/");
    ASSERT_EQ(missing.messages.size(), 1u);
    EXPECT_EQ(missing.messages[0].text, "unable to open database file");
    EXPECT_EQ(missing.messages[0].icon, MessageIcon::kExclamation);
    EXPECT_EQ(missing.field, (folder / "nowhere" / "Log.db").string());
    EXPECT_TRUE(missing.save_enabled);
}

// --- which path Save Report uses -----------------------------------------------------------

struct TypedPathCase {
    const char* name;
    const char* step;  // what happens between typing the second path and saving
    const char* expected_source;
};
// Test names show the case name instead of the bytes of the case.
void PrintTo(const TypedPathCase& c, std::ostream* out) {
    *out << c.name;
}

class TypedPathTest : public RulesTest, public ::testing::WithParamInterface<TypedPathCase> {};

TEST_P(TypedPathTest, FieldCountsOnlyAfterItIsTaken) {
    rules.OnInitDialog(controls, default_folder());
    controls.field = second_log().string();
    const std::string step = GetParam().step;
    if (step == "date change") {
        controls.finish.day = 7;
        rules.OnDateTimeChange(controls);
    } else if (step == "cancelled browse") {
        controls.log_file_answers.push_back(std::nullopt);
        rules.OnBrowse(controls, default_folder());
    } else if (step == "browse back to first") {
        controls.log_file_answers.push_back(first_log());
        rules.OnBrowse(controls, default_folder());
    }
    EXPECT_EQ(SaveAndTellSource(), GetParam().expected_source);
    EXPECT_TRUE(controls.messages.empty()) << controls.messages[0].text;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TypedPathTest,
    ::testing::Values(TypedPathCase{"SaveAtOnce", "nothing", "first"},
                      TypedPathCase{"AfterDateChange", "date change", "second"},
                      TypedPathCase{"AfterCancelledBrowse", "cancelled browse", "second"},
                      TypedPathCase{"AfterConfirmedBrowse", "browse back to first", "first"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RulesTest, BrowseToABadFileKeepsTheOldFieldButUsesTheChoice) {
    rules.OnInitDialog(controls, default_folder());
    controls.log_file_answers.push_back(folder / "missing.db");
    rules.OnBrowse(controls, default_folder());

    ASSERT_EQ(controls.messages.size(), 1u);
    EXPECT_EQ(controls.messages[0].text, "unable to open database file");
    EXPECT_EQ(controls.field, first_log().string());
    EXPECT_EQ(rules.log_path(), (folder / "missing.db").string());
    EXPECT_TRUE(controls.save_enabled);

    // A cancelled Browse with the bad path in the field tries it again and says so again.
    controls.field = (folder / "missing.db").string();
    controls.log_file_answers.push_back(std::nullopt);
    rules.OnBrowse(controls, default_folder());
    EXPECT_EQ(controls.messages.size(), 2u);
}

// --- date rule -----------------------------------------------------------------------------

struct DateCase {
    const char* name;
    PickerValue start;
    PickerValue finish;
    bool refused;
};
// Test names show the case name instead of the bytes of the case.
void PrintTo(const DateCase& c, std::ostream* out) {
    *out << c.name;
}

class DateRuleTest : public RulesTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(DateRuleTest, FinishBeforeStartIsResetToTheStart) {
    const DateCase& c = GetParam();
    rules.OnInitDialog(controls, default_folder());
    controls.start = c.start;
    controls.finish = c.finish;
    rules.OnDateTimeChange(controls);
    if (c.refused) {
        ASSERT_EQ(controls.messages.size(), 1u);
        EXPECT_EQ(controls.messages[0].text, "Invalid Finish Date");
        EXPECT_EQ(controls.messages[0].icon, MessageIcon::kError);
        EXPECT_EQ(controls.finish, c.start);
        EXPECT_EQ(rules.finish_value(), c.start);
    } else {
        EXPECT_TRUE(controls.messages.empty());
        EXPECT_EQ(controls.finish, c.finish);
    }
    EXPECT_EQ(controls.start, c.start);
    EXPECT_EQ(rules.start_value(), c.start);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DateRuleTest,
    ::testing::Values(
        DateCase{"FinishOneDayBefore", {2024, 3, 5, 12, 0, 0}, {2024, 3, 4, 12, 0, 0}, true},
        DateCase{"StartMovedPastFinish", {2024, 3, 9, 12, 0, 0}, {2024, 3, 8, 12, 0, 0}, true},
        DateCase{"FinishInTheYearBefore", {2024, 1, 1, 12, 0, 0}, {2023, 12, 31, 12, 0, 0}, true},
        DateCase{"EqualDates", {2024, 3, 5, 12, 0, 0}, {2024, 3, 5, 12, 0, 0}, false},
        DateCase{"FinishLater", {2024, 2, 28, 12, 0, 0}, {2024, 3, 1, 12, 0, 0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- saving --------------------------------------------------------------------------------

TEST_F(RulesTest, FormatIndexChoosesTheWriter) {
    rules.OnInitDialog(controls, default_folder());
    const struct {
        int index;
        ReportFormat format;
        const char* start;
    } cases[] = {{0, ReportFormat::kCsv, "Report about users"},
                 {1, ReportFormat::kXml, "<?xml"},
                 {2, ReportFormat::kCsvUtf8, "\xEF\xBB\xBFReport about users"},
                 {-1, ReportFormat::kXml, "<?xml"}};
    for (const auto& [index, format, start] : cases) {
        controls.format_index = index;
        const auto target = folder / ("report" + std::to_string(index));
        controls.report_file_answers.push_back(target);
        rules.OnSaveReport(controls);
        EXPECT_EQ(controls.asked_formats.back(), format);
        const std::string report = ReadBytes(target);
        EXPECT_TRUE(report.starts_with(start)) << index;
        EXPECT_NE(report.find("FIRST"), std::string::npos);
    }
    EXPECT_TRUE(controls.messages.empty());
}

TEST_F(RulesTest, SaveFailuresAreShownAndTheValuesStay) {
    rules.OnInitDialog(controls, default_folder());

    // The target folder does not exist: the C library's text.
    controls.report_file_answers.push_back(folder / "no-such-folder" / "report.csv");
    rules.OnSaveReport(controls);
    ASSERT_EQ(controls.messages.size(), 1u);
    EXPECT_EQ(controls.messages[0].text, "No such file or directory");

    // A cancelled save dialog: nothing written, nothing said.
    controls.report_file_answers.push_back(std::nullopt);
    rules.OnSaveReport(controls);
    EXPECT_EQ(controls.messages.size(), 1u);

    // A log without the table: the database's message once the query runs.
    const auto empty_db = folder / "empty.db";
    { SQLite::Database(empty_db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
    controls.log_file_answers.push_back(empty_db);
    rules.OnBrowse(controls, default_folder());
    controls.report_file_answers.push_back(folder / "report.csv");
    rules.OnSaveReport(controls);
    ASSERT_EQ(controls.messages.size(), 2u);
    EXPECT_NE(controls.messages[1].text.find("no such table"), std::string::npos)
        << controls.messages[1].text;

    // A period the writers refuse (the pickers offer no such date; the rules still guard it):
    // the writer's text with the error icon.
    controls.start = controls.finish = PickerValue{1950, 6, 1, 12, 0, 0};
    controls.log_file_answers.push_back(first_log());
    rules.OnBrowse(controls, default_folder());
    controls.report_file_answers.push_back(folder / "period.csv");
    rules.OnSaveReport(controls);
    ASSERT_EQ(controls.messages.size(), 3u);
    EXPECT_NE(controls.messages[2].text.find("1950"), std::string::npos)
        << controls.messages[2].text;
    EXPECT_EQ(controls.messages[2].icon, MessageIcon::kError);

    EXPECT_EQ(rules.log_path(), first_log().string());
    EXPECT_EQ(controls.field, first_log().string());
}

// The log itself chosen as the report file, through its own name or a link: a message with
// the error icon, and the log as it was.
TEST_F(RulesTest, SavingOverTheLogIsRefused) {
    rules.OnInitDialog(controls, default_folder());
    const std::string before = ReadBytes(first_log());
    std::filesystem::create_hard_link(first_log(), folder / "report.csv");
    for (const auto& target : {first_log(), folder / "report.csv"}) {
        for (int format_index : {0, 1}) {
            controls.messages.clear();
            controls.format_index = format_index;
            controls.report_file_answers.push_back(target);
            rules.OnSaveReport(controls);
            ASSERT_EQ(controls.messages.size(), 1u) << target;
            EXPECT_NE(controls.messages[0].text.find("log database"), std::string::npos)
                << controls.messages[0].text;
            EXPECT_EQ(controls.messages[0].icon, MessageIcon::kError);
            EXPECT_EQ(ReadBytes(first_log()), before) << target << " " << format_index;
        }
    }
    // The dialog keeps its values and still saves elsewhere.
    controls.messages.clear();
    EXPECT_EQ(SaveAndTellSource(), "first");
}

// A log the service left in the middle of an append: the message says what happened and to
// start the service, instead of SQLite's "attempt to write a readonly database".
TEST_F(RulesTest, UnfinishedAppendIsExplainedAtSave) {
    const auto stopped = folder / "stopped.db";
    testing::MakeLogWithUnfinishedAppend(
        stopped, {{"10.0.0.1", "FIRST", "2024-03-05 09:00:00", "SignIn_Success", 1}});
    const std::string before = ReadBytes(stopped);
    rules.OnInitDialog(controls, default_folder());
    controls.log_file_answers.push_back(stopped);
    rules.OnBrowse(controls, default_folder());
    ASSERT_TRUE(controls.messages.empty()) << "opening alone reads nothing";

    controls.report_file_answers.push_back(folder / "report.csv");
    rules.OnSaveReport(controls);
    ASSERT_EQ(controls.messages.size(), 1u);
    EXPECT_NE(controls.messages[0].text.find("Start the Quorvane service"), std::string::npos)
        << controls.messages[0].text;
    EXPECT_EQ(ReadBytes(stopped), before);
}

}  // namespace
}  // namespace pellory
