// What the writers leave behind when they fail: an empty target, never lines that look like a
// report (also when the target held an older report), and the caller learns why through the
// exception's type, code and text.

#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <thread>

#include "reporttool/core/report_writers.h"
#include "tests/reporttool/support/report_test_support.h"

namespace pellory::testing {
namespace {

enum class Database { log, without_table, not_a_database };

struct FailureCase {
    std::string name;
    Database database;
    PickerValue start;
    PickerValue finish;
    std::function<void(const std::exception&)> check;
};
// Test names show the case name instead of the bytes of the case.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

void MakeDatabase(Database kind, const std::filesystem::path& path) {
    switch (kind) {
        case Database::log:
            MakeLogDatabase(path, {{"10.0.0.1", "A", "2024-03-05 10:00:00", "KeepAlive", 1}});
            break;
        case Database::without_table: {
            SQLite::Database database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            database.exec("CREATE TABLE other (x TEXT)");
            break;
        }
        case Database::not_a_database:
            WriteBytes(path, "client_ip,client_name\nthis is a CSV file, not SQLite\n");
            break;
    }
}

void ExpectPeriodError(const std::exception& error, const char* code) {
    const auto* period = dynamic_cast<const PeriodError*>(&error);
    ASSERT_NE(period, nullptr) << typeid(error).name() << ": " << error.what();
    EXPECT_EQ(period->code(), code);
}

void ExpectSqliteError(const std::exception& error, std::string_view text) {
    ASSERT_NE(dynamic_cast<const SQLite::Exception*>(&error), nullptr) << error.what();
    EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
}

const FailureCase kFailures[] = {
    {"start_in_1950",
     Database::log,
     {1950, 6, 15},
     {2024, 3, 5},
     [](const std::exception& e) { ExpectPeriodError(e, "E_FAIL"); }},
    {"finish_beyond_9999",
     Database::log,
     {2024, 3, 5},
     {10000, 1, 1},
     [](const std::exception& e) { ExpectPeriodError(e, "E_INVALIDARG"); }},
    {"no_log_table",
     Database::without_table,
     {2024, 3, 5},
     {2024, 3, 5},
     [](const std::exception& e) { ExpectSqliteError(e, "no such table"); }},
    {"not_a_database",
     Database::not_a_database,
     {2024, 3, 5},
     {2024, 3, 5},
     [](const std::exception& e) { ExpectSqliteError(e, "not a database"); }},
};

class WriterFailure : public ::testing::TestWithParam<FailureCase> {
protected:
    void SetUp() override {
        MakeDatabase(GetParam().database, folder_ / "Log.db");
        // Both targets hold an older report that the failed run must not leave behind.
        WriteBytes(folder_ / "report.csv", "old report\r\n");
        WriteBytes(folder_ / "report.xml", "<old/>\r\n");
    }

    template <typename Write>
    void ExpectFailure(Write write) {
        SQLite::Database database = OpenLogReadOnly(folder_ / "Log.db");
        try {
            write(database);
            ADD_FAILURE() << "the writer did not fail";
        } catch (const std::exception& error) {
            GetParam().check(error);
        }
    }

    ScopedTimeZone utc_{"UTC"};
    TempFolder folder_;
};

TEST_P(WriterFailure, EveryWriterLeavesTheTargetEmpty) {
    const FailureCase& c = GetParam();
    const struct {
        const char* target;
        std::function<void(SQLite::Database&, const std::filesystem::path&)> write;
    } writers[] = {
        {"report.csv",
         [&](auto& database, const auto& target) {
             WriteCsvReport(database, c.start, c.finish, target);
         }},
        {"report.csv",
         [&](auto& database, const auto& target) {
             WriteCsvReport(database, c.start, c.finish, target, CsvEncoding::kUtf8);
         }},
        {"report.xml",
         [&](auto& database, const auto& target) {
             WriteXmlReport(database, c.start, c.finish, target);
         }},
    };
    for (const auto& writer : writers) {
        WriteBytes(folder_ / writer.target, "old report\r\n");
        ExpectFailure(
            [&](SQLite::Database& database) { writer.write(database, folder_ / writer.target); });
        EXPECT_EQ(ReadBytes(folder_ / writer.target), "") << writer.target;
    }
    // No temporary file stays behind: Log.db and the two reports.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()),
                            std::filesystem::directory_iterator()),
              3);
}

INSTANTIATE_TEST_SUITE_P(Failures, WriterFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return info.param.name; });

// A finish the period rule refuses fails after the head lines were made: they go as well.
TEST(WriterFailure, CsvHeadGoesWithAPeriodErrorOfTheFinish) {
    ScopedTimeZone utc("UTC");
    TempFolder folder;
    MakeDatabase(Database::log, folder / "Log.db");
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    EXPECT_THROW(WriteCsvReport(database, {2024, 3, 5}, {1969, 3, 5}, folder / "report.csv"),
                 PeriodError);
    EXPECT_EQ(ReadBytes(folder / "report.csv"), "");
}

// A target that cannot be opened: the error carries the C library's number and text, and
// nothing is created.
TEST(WriterFailure, UnopenableTargetReportsTheSystemError) {
    TempFolder folder;
    MakeDatabase(Database::log, folder / "Log.db");
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    std::filesystem::create_directory(folder / "a_folder");
    struct Target {
        std::filesystem::path path;
        int error_number;
    };
    const Target targets[] = {{folder / "missing" / "report", ENOENT},
                              {folder / "a_folder", EISDIR}};
    using Writer = std::function<void(const std::filesystem::path&)>;
    const Writer writers[] = {
        [&](const auto& target) {
            WriteCsvReport(database, {2024, 3, 5}, {2024, 3, 5}, target);
        },
        [&](const auto& target) {
            WriteXmlReport(database, {2024, 3, 5}, {2024, 3, 5}, target);
        },
    };
    for (const Writer& write : writers) {
        for (const Target& target : targets) {
            try {
                write(target.path);
                ADD_FAILURE() << "wrote " << target.path;
            } catch (const ReportFileError& error) {
                EXPECT_EQ(error.error_number(), target.error_number) << target.path;
                EXPECT_STREQ(error.what(), std::strerror(target.error_number));
            }
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

// The XML report reaches a target through a symbolic link: the link's file receives the
// report, and the link stays a link.
TEST(XmlReportTarget, WritesThroughASymbolicLink) {
    TempFolder folder;
    MakeDatabase(Database::log, folder / "Log.db");
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    std::filesystem::create_directory(folder / "reports");
    WriteBytes(folder / "reports" / "real.xml", "old");
    std::filesystem::create_symlink(folder / "reports" / "real.xml", folder / "link.xml");
    WriteXmlReport(database, {2024, 3, 5}, {2024, 3, 5}, folder / "link.xml");
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.xml"));
    EXPECT_TRUE(ReadBytes(folder / "reports" / "real.xml").ends_with("</Workbook>\r\n\r\n"));
}

}  // namespace
}  // namespace pellory::testing

namespace pellory::testing {
namespace {

// A write that fails midway is reported: the device /dev/full answers every write with
// ENOSPC. (Only the CSV writer is pointed at it; the XML writer's handling of targets that are
// not regular files is checked on a pipe of the test's own below.)
TEST(WriterFailure, FullDeviceReportsTheSystemError) {
    TempFolder folder;
    MakeLogDatabase(
        folder / "Log.db",
        std::vector<StoredRow>(3000, {"10.0.0.1", "A", "2024-03-05 10:00:00", "KeepAlive", 1}));
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    try {
        WriteCsvReport(database, {2024, 3, 5}, {2024, 3, 5}, "/dev/full");
        ADD_FAILURE() << "no error from /dev/full";
    } catch (const ReportFileError& error) {
        EXPECT_EQ(error.error_number(), ENOSPC);
    }
}

// A target that is not a regular file (here a named pipe) receives the XML document and stays
// what it is.
TEST(XmlReportTarget, WritesIntoAPipeWithoutReplacingIt) {
    TempFolder folder;
    MakeLogDatabase(folder / "Log.db", {{"10.0.0.1", "A", "2024-03-05 10:00:00", "KeepAlive", 1}});
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    const auto pipe = folder / "pipe.xml";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = ReadBytes(pipe); });
    WriteXmlReport(database, {2024, 3, 5}, {2024, 3, 5}, pipe);
    reader.join();
    EXPECT_TRUE(received.ends_with("</Workbook>\r\n\r\n"));
    EXPECT_TRUE(std::filesystem::is_fifo(pipe));
}

}  // namespace
}  // namespace pellory::testing
