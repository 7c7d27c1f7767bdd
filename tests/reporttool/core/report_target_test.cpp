// What the writers do to the file they are pointed at: never the log itself, whatever path
// leads to it; an existing report is rewritten in place (owner, mode and links stay) and is
// empty after a failed XML report; CSV and XML treat unusual targets alike.

#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <ostream>
#include <thread>

#include "reporttool/core/report_writers.h"
#include "tests/reporttool/support/report_test_support.h"

namespace pellory::testing {
namespace {

using Writer = std::function<void(SQLite::Database&, const std::filesystem::path&)>;

struct WriterCase {
    const char* name;
    Writer write;
};

const WriterCase kWriters[] = {
    {"csv",
     [](SQLite::Database& database, const std::filesystem::path& target) {
         WriteCsvReport(database, {2024, 3, 5}, {2024, 3, 5}, target);
     }},
    {"xml",
     [](SQLite::Database& database, const std::filesystem::path& target) {
         WriteXmlReport(database, {2024, 3, 5}, {2024, 3, 5}, target);
     }},
};

const std::vector<StoredRow> kRows = {
    {"10.0.0.1", "A", "2024-03-05 10:00:00", "SignIn_Success", 1},
    {"10.0.0.1", "A", "2024-03-05 11:00:00", "SignOut_Success", 0},
};

// --- the log is never the target ----------------------------------------------------------

struct LogTargetCase {
    const char* name;
    // Makes a path to the log at `log` (creating a link in `folder` where needed).
    std::function<std::filesystem::path(const std::filesystem::path& log,
                                        const std::filesystem::path& folder)>
        path_to_log;
};
// Test names show the case name instead of the bytes of the case.
void PrintTo(const LogTargetCase& c, std::ostream* out) {
    *out << c.name;
}

const LogTargetCase kLogTargets[] = {
    {"same_path", [](const auto& log, const auto&) { return log; }},
    {"relative_path", [](const auto& log, const auto&) { return std::filesystem::relative(log); }},
    {"path_with_dot_dot",
     [](const auto& log, const auto& folder) {
         return folder / ".." / folder.filename() / log.filename();
     }},
    {"symbolic_link",
     [](const auto& log, const auto& folder) {
         std::filesystem::create_symlink(log, folder / "report.csv");
         return folder / "report.csv";
     }},
    {"hard_link",
     [](const auto& log, const auto& folder) {
         std::filesystem::create_hard_link(log, folder / "report.xml");
         return folder / "report.xml";
     }},
};

class LogAsTarget : public ::testing::TestWithParam<LogTargetCase> {};

TEST_P(LogAsTarget, IsRefusedAndTheLogStaysByteForByte) {
    for (const WriterCase& writer : kWriters) {
        TempFolder folder;
        const auto log = folder / "Log.db";
        MakeLogDatabase(log, kRows);
        const std::string before = ReadBytes(log);
        const auto target = GetParam().path_to_log(log, folder.path());
        {
            SQLite::Database database = OpenLogReadOnly(log);
            try {
                writer.write(database, target);
                ADD_FAILURE() << writer.name << " wrote into the log through " << target;
            } catch (const ReportTargetIsLogError& error) {
                EXPECT_NE(std::string(error.what()).find(target.string()), std::string::npos)
                    << error.what();
            }
        }
        EXPECT_EQ(ReadBytes(log), before) << writer.name;
        // The log still reads as a log.
        SQLite::Database database = OpenLogReadOnly(log);
        EXPECT_NO_THROW(CheckLogTable(database));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LogAsTarget, ::testing::ValuesIn(kLogTargets),
                         [](const auto& info) { return std::string(info.param.name); });

// Another file of the same name in another folder is not the log.
TEST(LogAsTarget, AFileOfTheSameNameElsewhereIsWritten) {
    TempFolder folder;
    MakeLogDatabase(folder / "Log.db", kRows);
    std::filesystem::create_directory(folder / "reports");
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    for (const WriterCase& writer : kWriters) {
        writer.write(database, folder / "reports" / "Log.db");
        EXPECT_NE(ReadBytes(folder / "reports" / "Log.db").find("SignOut_Success"),
                  std::string::npos)
            << writer.name;
    }
}

// --- an existing report is rewritten in place ---------------------------------------------

struct FileIdentity {
    ino_t inode;
    mode_t mode;
    uid_t owner;
    gid_t group;
    nlink_t links;
};

FileIdentity IdentityOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    return {status.st_ino, status.st_mode, status.st_uid, status.st_gid, status.st_nlink};
}

void ExpectSameIdentity(const FileIdentity& a, const FileIdentity& b, const std::string& what) {
    EXPECT_EQ(a.inode, b.inode) << what;
    EXPECT_EQ(a.mode, b.mode) << what;
    EXPECT_EQ(a.owner, b.owner) << what;
    EXPECT_EQ(a.group, b.group) << what;
    EXPECT_EQ(a.links, b.links) << what;
}

// A report of another user, readable by that user only, with a second name (hard link). When
// the test does not run as root the file stays the test's own; mode and links still count.
TEST(ExistingReport, XmlKeepsOwnerModeAndLinksAndIsEmptyAfterAFailure) {
    ScopedTimeZone utc("UTC");
    TempFolder folder;
    MakeLogDatabase(folder / "Log.db", kRows);
    {
        SQLite::Database other((folder / "NoTable.db").string(),
                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE TABLE other (x TEXT)");
    }
    const auto report = folder / "report.xml";
    WriteBytes(report, "the report of last month\r\n");
    ASSERT_EQ(::chmod(report.c_str(), 0600), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(report.c_str(), 65534, 65534), 0);
    }
    std::filesystem::create_hard_link(report, folder / "second-name.xml");
    const FileIdentity before = IdentityOf(report);
    ASSERT_EQ(before.links, 2u);

    SQLite::Database log = OpenLogReadOnly(folder / "Log.db");
    WriteXmlReport(log, {2024, 3, 5}, {2024, 3, 5}, report);
    ExpectSameIdentity(IdentityOf(report), before, "after a report");
    EXPECT_TRUE(ReadBytes(folder / "second-name.xml").ends_with("</Workbook>\r\n\r\n"));
    EXPECT_EQ(XmlProblems(folder / "second-name.xml"), "");

    SQLite::Database no_table = OpenLogReadOnly(folder / "NoTable.db");
    EXPECT_THROW(WriteXmlReport(no_table, {2024, 3, 5}, {2024, 3, 5}, report), SQLite::Exception);
    ExpectSameIdentity(IdentityOf(report), before, "after a failed report");
    EXPECT_EQ(ReadBytes(folder / "second-name.xml"), "");
}

// A failure after rows reached the file: the document that was growing in the file is cut
// back to nothing. A file size limit of this process stands in for a full disk (writes beyond
// it fail with EFBIG), so the failure comes after the first pieces were written.
TEST(ExistingReport, XmlIsEmptiedWhenWritingFailsAfterRowsWereWritten) {
    ScopedTimeZone utc("UTC");
    TempFolder folder;
    MakeLogDatabase(folder / "Log.db", std::vector<StoredRow>(5000, kRows.front()));
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    const auto report = folder / "report.xml";

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 200 * 1024;
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int error_number = 0;
    try {
        WriteXmlReport(database, {2024, 3, 5}, {2024, 3, 5}, report);
    } catch (const ReportFileError& error) {
        error_number = error.error_number();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(error_number, EFBIG);
    EXPECT_EQ(std::filesystem::file_size(report), 0u);
}

// A writable report in a folder that takes no new files, and a name close to the longest a
// folder entry may have: both writers need nothing beside the target. (The read-only folder
// is checked with the real program run as an unprivileged user in the command line tests;
// here the name only.)
TEST(ExistingReport, LongNameIsWrittenByBothWriters) {
    TempFolder folder;
    MakeLogDatabase(folder / "Log.db", kRows);
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    const auto target = folder / (std::string(250, 'r') + ".out");  // 254 bytes
    for (const WriterCase& writer : kWriters) {
        WriteBytes(target, "old");
        writer.write(database, target);
        EXPECT_NE(ReadBytes(target).find("SignOut_Success"), std::string::npos) << writer.name;
        // Nothing but the log and the report in the folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                                std::filesystem::directory_iterator()),
                  2)
            << writer.name;
    }
}

// A pipe cannot be emptied again: the XML writer keeps the whole head back until the rows are
// counted, so a log it cannot read sends nothing at all into the pipe.
TEST(PipeTarget, XmlSendsNothingWhenTheLogCannotBeRead) {
    TempFolder folder;
    {
        SQLite::Database other((folder / "NoTable.db").string(),
                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE TABLE other (x TEXT)");
    }
    SQLite::Database database = OpenLogReadOnly(folder / "NoTable.db");
    const auto pipe = folder / "pipe.xml";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string received = "not read";
    std::thread reader([&] { received = ReadBytes(pipe); });
    EXPECT_THROW(WriteXmlReport(database, {2024, 3, 5}, {2024, 3, 5}, pipe), SQLite::Exception);
    reader.join();
    EXPECT_EQ(received, "");
}

}  // namespace
}  // namespace pellory::testing
