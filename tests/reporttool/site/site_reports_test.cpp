// The row reports from a site's database: for each golden fixture, the CSV and XML reports of
// the same rows stored in the site's table log are the golden files, byte for byte, as those
// from a Log.db are; rows arrive in stored order, and a stream left early frees the connection;
// and a snapshot keeps a report's count and rows together while a node appends.

#include <gtest/gtest.h>

#include "reporttool/core/report_writers.h"
#include "reporttool/core/site_log_source.h"
#include "tests/reporttool/support/golden_cases.h"
#include "tests/reporttool/support/site_log.h"

namespace pellory::testing {
namespace {

class SiteReports : public SiteTest {
protected:
    ScopedTimeZone utc_{"UTC"};
    TempFolder folder_;
};

class SiteGoldenReport : public SiteReports, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(SiteGoldenReport, CsvAndXmlAreTheGoldenFilesAsFromALogDb) {
    const GoldenCase& golden = GetParam();
    const std::string database = site().fresh_database();
    site().add_rows(database, golden.rows);
    SiteLogSource source(site().connection_string(database));
    WriteCsvReport(source, golden.start, golden.finish, folder_ / "site.csv");
    WriteXmlReport(source, golden.start, golden.finish, folder_ / "site.xml",
                   [] { return kGoldenClock; });
    EXPECT_EQ(ReadBytes(folder_ / "site.csv"), ReadBytes(GoldenPath(golden.name + ".csv")));
    EXPECT_EQ(ReadBytes(folder_ / "site.xml"), ReadBytes(GoldenPath(golden.name + ".xml")));

    MakeLogDatabase(folder_ / "Log.db", golden.rows);
    SQLite::Database log = OpenLogReadOnly(folder_ / "Log.db");
    WriteCsvReport(log, golden.start, golden.finish, folder_ / "log.csv");
    EXPECT_EQ(ReadBytes(folder_ / "site.csv"), ReadBytes(folder_ / "log.csv"));
}

INSTANTIATE_TEST_SUITE_P(GoldenFixtures, SiteGoldenReport, ::testing::ValuesIn(GoldenCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(SiteReports, RowsComeInStoredOrderAndALeftStreamFreesTheConnection) {
    const std::string database = site().fresh_database();
    std::vector<SiteRow> rows;
    for (int i = 0; i < 25; ++i) {
        // Out of time order on purpose: the stored order counts, not the time.
        const std::string time = "2024-03-05 1" + std::to_string(9 - i % 10) + ":00:00";
        rows.push_back(
            {{"10.0.0." + std::to_string(i), "PC" + std::to_string(i), time, "SignIn_Success", i},
             i % 3 == 0 ? "alpha" : "beta"});
    }
    site().add_rows(database, rows);
    SiteLogSource source(site().connection_string(database));
    EXPECT_EQ(source.count_period_rows("2024-03-05 00:00:00", "2024-03-05 23:59:59"), 25);
    const auto read = source.period_rows("2024-03-05 00:00:00", "2024-03-05 23:59:59");
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(read->next()) << "row " << i;
        EXPECT_EQ(read->row().client_ip, rows[static_cast<std::size_t>(i)].row.client_ip);
        EXPECT_EQ(read->row().total_clients, i);
    }
    EXPECT_FALSE(read->next());
    EXPECT_FALSE(read->next()) << "and stays at the end";

    // A stream left before its end is cancelled; the connection serves the next statement.
    {
        const auto left = source.rows_from(0, "2024-03-05 23:59:59");
        ASSERT_TRUE(left->next());
        EXPECT_EQ(left->row().node, "alpha");
    }
    const auto again = source.rows_from(0, "2024-03-05 23:59:59");
    int count = 0;
    while (again->next()) {
        EXPECT_EQ(again->row().node, rows[static_cast<std::size_t>(count)].node);
        ++count;
    }
    EXPECT_EQ(count, 25);
    EXPECT_EQ(source.last_position(), 25);
}

TEST_F(SiteReports, AReportSeesTheRowsOfItsSnapshotWhileANodeAppends) {
    const std::string database = site().fresh_database();
    site().add_rows(database, GoldenCaseNamed("one_day").rows);
    const GoldenCase& golden = GoldenCaseNamed("one_day");
    SiteLogSource source(site().connection_string(database));
    // A node appends rows of the same day after the source began reading.
    site().add_rows(database, {{"10.0.0.99", "PC99", "2024-02-29 12:00:00", "SignIn_Success", 9}},
                    "late");
    WriteXmlReport(source, golden.start, golden.finish, folder_ / "site.xml",
                   [] { return kGoldenClock; });
    EXPECT_EQ(ReadBytes(folder_ / "site.xml"), ReadBytes(GoldenPath("one_day.xml")));
}

}  // namespace
}  // namespace pellory::testing
