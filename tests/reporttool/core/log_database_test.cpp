// The log as the report tool opens it: a change the service left unfinished (a hot journal)
// is recognised and explained, and nothing the tool does to such a log changes a byte of it.

#include "reporttool/core/log_database.h"

#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>

#include "reporttool/core/report_writers.h"
#include "tests/reporttool/support/report_test_support.h"

namespace pellory::testing {
namespace {

const std::vector<StoredRow> kRows = {
    {"10.0.0.1", "A", "2024-03-05 10:00:00", "SignIn_Success", 1},
};

TEST(UnfinishedLogChange, IsRecognisedExplainedAndLeftAlone) {
    TempFolder folder;
    const auto log = folder / "Log.db";
    MakeLogWithUnfinishedAppend(log, kRows);
    const std::string log_before = ReadBytes(log);
    const std::string journal_before = ReadBytes(log.string() + "-journal");

    SQLite::Database database = OpenLogReadOnly(log);
    try {
        CheckLogTable(database);
        ADD_FAILURE() << "the hot journal went unnoticed";
    } catch (const SQLite::Exception& error) {
        EXPECT_TRUE(IsUnfinishedLogChange(error)) << error.what();
        const std::string text = LogErrorText(error);
        EXPECT_NE(text.find("did not finish"), std::string::npos) << text;
        EXPECT_NE(text.find("Start the Quorvane service"), std::string::npos) << text;
    }
    // The writers meet it the same way.
    EXPECT_THROW(WriteCsvReport(database, {2024, 3, 5}, {2024, 3, 5}, folder / "r.csv"),
                 SQLite::Exception);
    EXPECT_EQ(ReadBytes(log), log_before);
    EXPECT_EQ(ReadBytes(log.string() + "-journal"), journal_before);
}

// Every other failure keeps SQLite's own words.
TEST(UnfinishedLogChange, OtherFailuresKeepSqlitesMessage) {
    TempFolder folder;
    WriteBytes(folder / "notes.db", "plain text, not a database, long enough to be read as one");
    SQLite::Database database = OpenLogReadOnly(folder / "notes.db");
    try {
        CheckLogTable(database);
        ADD_FAILURE() << "a text file passed as a log";
    } catch (const SQLite::Exception& error) {
        EXPECT_FALSE(IsUnfinishedLogChange(error));
        EXPECT_EQ(LogErrorText(error), error.what());
    }
}

}  // namespace
}  // namespace pellory::testing
