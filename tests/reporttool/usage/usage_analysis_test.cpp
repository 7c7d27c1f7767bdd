// The usage analysis on real Log.db files: the table of small logs (sessions, daily peaks,
// chart, signed-in list), the per-client and per-day counts and the hour table.

#include "reporttool/core/usage_analysis.h"

#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <ostream>

#include "reporttool/core/log_database.h"
#include "reporttool/core/usage_columns.h"
#include "tests/reporttool/support/usage_cases.h"

namespace pellory::testing {
namespace {

class UsageAnalysis : public ::testing::Test {
protected:
    UsageReport Analyse(const std::vector<StoredRow>& rows, const PickerValue& start,
                        const PickerValue& finish, const UsageOptions& options) {
        std::filesystem::remove(folder_ / "Log.db");
        MakeLogDatabase(folder_ / "Log.db", rows);
        SQLite::Database database = OpenLogReadOnly(folder_ / "Log.db");
        return AnalyseUsage(database, start, finish, options);
    }

    // Changes the log as the service never would: values of other types than it stores.
    void Amend(std::initializer_list<const char*> statements) {
        SQLite::Database database((folder_ / "Log.db").string(), SQLite::OPEN_READWRITE);
        for (const char* statement : statements) database.exec(statement);
    }

    ScopedTimeZone utc_{"UTC"};
    TempFolder folder_;
};

class UsageCaseAnalysis : public UsageAnalysis, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageCaseAnalysis, FindsSessionsPeaksChartAndWhoIsSignedIn) {
    const UsageCase& c = GetParam();
    std::vector<std::string> sessions;
    const UsageReport report = Analyse(c.rows, c.start, c.finish, OptionsFor(c, &sessions));

    EXPECT_EQ(sessions, c.sessions);
    EXPECT_EQ(report.sessions, static_cast<std::int64_t>(c.sessions.size()));
    std::vector<std::string> peaks, points, signed_in;
    for (const DayUsage& day : report.days) peaks.push_back(DescribePeak(day));
    for (const ConcurrencyPoint& point : report.concurrency) points.push_back(DescribePoint(point));
    for (const UsageSession& session : report.signed_in_at) {
        signed_in.push_back(DescribeSession(session));
    }
    EXPECT_EQ(peaks, c.peaks);
    EXPECT_EQ(points, c.concurrency);
    EXPECT_EQ(signed_in, c.signed_in_at);
}

INSTANTIATE_TEST_SUITE_P(SmallLogs, UsageCaseAnalysis, ::testing::ValuesIn(UsageCases()),
                         [](const auto& info) { return info.param.name; });

const PickerValue kDay{2024, 3, 5, 14, 37, 12};

UsageOptions NowAt(const std::string& now) {
    UsageOptions options;
    options.now = TimeOf(now);
    return options;
}

TEST_F(UsageAnalysis, CountsPerClientAcrossSessionsRefusalsDropsAndErrors) {
    const UsageReport report = Analyse(
        {
            {"10.0.0.5", "PC17", "2024-03-05 09:00:00", "SignIn_Success", 1},
            {"10.0.0.5", "PC99", "2024-03-05 09:05:00", "SignIn_IP_AlreadySignedIn_Error", 1},
            {"10.0.0.5", "PC17", "2024-03-05 09:20:00", "SignOut_KeepAlive_Error", 0},
            {"10.0.0.5", "PC17", "2024-03-05 10:00:00", "SignIn_Success", 1},
            {"10.0.0.5", "PC17", "2024-03-05 11:00:00", "UnknownCommand_Error", 1},
            {"10.0.0.5", "PC17", "2024-03-05 12:00:00", "SignOut_NetworkCommunication_Error", 0},
            {"", "", "2024-03-05 13:00:00", "HandshakeConnect_Error", 0},
            {"", "", "2024-03-05 13:00:01", "HandshakeConnect_Error", 0},
            {"10.0.0.5", "PC17", "2024-03-06 09:00:00", "SignIn_IP_AlreadySignedIn_Error", 0},
        },
        kDay, kDay, NowAt("2024-03-07 00:00:00"));

    ASSERT_EQ(report.clients.size(), 3u);
    const ClientUsage& unknown = report.clients[0];
    EXPECT_EQ(unknown.client_ip, "");
    EXPECT_EQ(unknown.failed_handshakes, 2);
    EXPECT_EQ(unknown.sessions, 0);

    const ClientUsage& pc17 = report.clients[1];
    EXPECT_EQ(pc17.client_name, "PC17");
    EXPECT_EQ(pc17.sessions, 2);
    EXPECT_EQ(pc17.total_seconds, 1200 + 7200);
    EXPECT_EQ(pc17.longest_seconds, 7200);
    EXPECT_EQ(pc17.keep_alive_drops, 1);
    EXPECT_EQ(pc17.network_drops, 1);
    EXPECT_EQ(pc17.unknown_commands, 1);
    EXPECT_EQ(pc17.refusals, 0) << "the refusal on the next day lies outside the period";

    const ClientUsage& pc99 = report.clients[2];
    EXPECT_EQ(pc99.client_name, "PC99");
    EXPECT_EQ(pc99.refusals, 1);
    EXPECT_EQ(pc99.sessions, 0);

    ASSERT_EQ(report.days.size(), 1u);
    EXPECT_EQ(report.days[0].sign_ins, 2);
    EXPECT_EQ(report.days[0].refusals, 1);
    EXPECT_EQ(report.days[0].unknown_commands, 1);
    EXPECT_EQ(report.days[0].failed_handshakes, 2);
}

TEST_F(UsageAnalysis, HourTableHoldsTheMostSignedInOfEachHour) {
    const UsageCase& c = UsageCaseNamed("sign_in_and_out");
    const UsageReport report = Analyse(c.rows, c.start, c.finish, OptionsFor(c));
    ASSERT_EQ(report.days.size(), 1u);
    // Two were in at 09:30, one from 10:00 to 11:00, none from 11:00 on.
    const std::array<int, 24> expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(report.days[0].hour_max, expected);

    // With "now" at 10:15 the hours after it were not seen.
    const UsageCase& today = UsageCaseNamed("period_reaching_now");
    const UsageReport partial = Analyse(today.rows, today.start, today.finish, OptionsFor(today));
    EXPECT_EQ(partial.days[0].hour_max[10], 1);
    EXPECT_EQ(partial.days[0].hour_max[11], -1);
    EXPECT_EQ(partial.days[1].hour_max[0], -1);
}

TEST_F(UsageAnalysis, SkipsAndCountsRowsWhoseTimeCannotBeRead) {
    const UsageReport report =
        Analyse({{"10.0.0.5", "PC17", "2024-03-05 09:00:00", "SignIn_Success", 1},
                 {"10.0.0.5", "PC17", "2024-03-05 9:30", "SignOut_Success", 0},
                 {"10.0.0.5", "PC17", "2024-03-05 10:00:00", "SignOut_Success", 0}},
                kDay, kDay, NowAt("2024-03-06 00:00:00"));
    EXPECT_EQ(report.rows_read, 3);
    EXPECT_EQ(report.rows_with_bad_time, 1);
    ASSERT_EQ(report.clients.size(), 1u);
    EXPECT_EQ(report.clients[0].total_seconds, 3600);
}

TEST_F(UsageAnalysis, NumbersThatEndedAtTheFirstSecondOfAnHourCountNotForIt) {
    const UsageCase& c = UsageCaseNamed("two_sign_outs_at_the_periods_first_second");
    const UsageReport report = Analyse(c.rows, c.start, c.finish, OptionsFor(c));
    ASSERT_EQ(report.days.size(), 1u);
    EXPECT_EQ(report.days[0].hour_max[0], 0) << "the one between the two sign-outs lasted no time";

    // Inside an hour, a number between rows of one second still counts.
    const UsageReport inside =
        Analyse({{"10.0.0.5", "PC17", "2024-03-05 09:10:00", "SignIn_Success", 1},
                 {"10.0.0.6", "PC18", "2024-03-05 09:20:00", "SignIn_Success", 2},
                 {"10.0.0.5", "PC17", "2024-03-05 09:20:00", "SignOut_Success", 1}},
                kDay, kDay, NowAt("2024-03-06 00:00:00"));
    EXPECT_EQ(inside.days[0].hour_max[9], 2);
}

// Rows whose time cannot be read, stored as the service never would: a time with a 'T', one
// without seconds, an impossible day, a blob and NULL. They lie before, inside and after the
// periods asked for.
class BadTimes : public UsageAnalysis {
protected:
    void SetUp() override {
        MakeLogDatabase(folder_ / "Log.db",
                        {{"", "", "2024-03-01 08:00:00", "Service_Started", 0},
                         {"10.0.0.5", "PC17", "2024-03-01T09:00:00", "SignIn_Success", 1},
                         {"10.0.0.5", "PC17", "2024-03-05 09:00:00", "SignIn_Success", 1},
                         {"10.0.0.5", "PC17", "2024-03-05 9:30", "SignOut_Success", 0},
                         {"10.0.0.6", "PC18", "2023-02-29 10:00:00", "SignIn_Success", 2},
                         {"10.0.0.5", "PC17", "2024-03-05 10:00:00", "SignOut_Success", 0},
                         {"", "", "blob", "Service_Stopped", 0},
                         {"", "", "null", "Service_Started", 0},
                         {"10.0.0.7", "PC19", "2024-03-07 10:00:00", "SignIn_Success", 1}});
        Amend({"UPDATE LOG SET time = CAST('2024-03-05 11:00:00' AS BLOB) WHERE time = 'blob'",
               "UPDATE LOG SET time = NULL WHERE time = 'null'"});
    }
};

TEST_F(BadTimes, EveryRowOfTheLogWhoseTimeCannotBeReadCountsOnceWhateverTheMoment) {
    for (const char* at : {"2024-02-01 00:00:00", "2024-03-05 09:15:00", "2024-03-05 12:00:00",
                           "2024-04-01 00:00:00"}) {
        SQLite::Database database = OpenLogReadOnly(folder_ / "Log.db");
        UsageOptions options = NowAt("2024-03-06 00:00:00");
        options.at = TimeOf(at);
        const UsageReport report = AnalyseUsage(database, kDay, kDay, options);
        EXPECT_EQ(report.rows_with_bad_time, 5) << "at " << at;
        ASSERT_EQ(report.clients.size(), 1u) << "at " << at;
        EXPECT_EQ(report.clients[0].total_seconds, 3600) << "at " << at;
    }
}

TEST_F(UsageAnalysis, ACountThatIsNotAWholeNumberFromZeroUpCountsTheOpenSessions) {
    MakeLogDatabase(folder_ / "Log.db",
                    {{"10.0.0.5", "PC17", "2024-03-05 09:00:00", "SignIn_Success", 1},
                     {"10.0.0.6", "PC18", "2024-03-05 10:00:00", "SignIn_Success", -3},
                     {"10.0.0.7", "PC19", "2024-03-05 11:00:00", "SignIn_Success", 0},
                     {"10.0.0.8", "PC20", "2024-03-05 12:00:00", "SignIn_Success", 0},
                     {"10.0.0.8", "PC20", "2024-03-05 13:00:00", "SignOut_Success", 3}});
    Amend({"UPDATE LOG SET total_clients = 'x' WHERE time = '2024-03-05 11:00:00'",
           "UPDATE LOG SET total_clients = 2.5 WHERE time = '2024-03-05 12:00:00'"});
    SQLite::Database database = OpenLogReadOnly(folder_ / "Log.db");
    const UsageReport report = AnalyseUsage(database, kDay, kDay, NowAt("2024-03-06 00:00:00"));
    const std::array<int, 24> expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3,
                                       4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    EXPECT_EQ(report.days[0].hour_max, expected);
    for (const ConcurrencyPoint& point : report.concurrency) {
        EXPECT_GE(point.clients, 0) << DescribePoint(point);
    }
}

TEST_F(UsageAnalysis, ProgressCanStopTheAnalysis) {
    const UsageCase& c = UsageCaseNamed("sign_in_and_out");
    UsageOptions options = OptionsFor(c);
    std::vector<double> seen;
    options.progress = [&](double share) {
        seen.push_back(share);
        return true;
    };
    Analyse(c.rows, c.start, c.finish, options);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0.0);
    EXPECT_EQ(seen.back(), 1.0);

    options.progress = [](double) { return false; };
    EXPECT_THROW(Analyse(c.rows, c.start, c.finish, options), UsageCancelled);
}

TEST_F(UsageAnalysis, ALogWithoutTheTableFailsWithTheDatabaseMessage) {
    {
        SQLite::Database database((folder_ / "Log.db").string(),
                                  SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        database.exec("CREATE TABLE other (x)");
    }
    SQLite::Database database = OpenLogReadOnly(folder_ / "Log.db");
    try {
        AnalyseUsage(database, kDay, kDay);
        FAIL() << "no exception";
    } catch (const SQLite::Exception& error) {
        EXPECT_NE(std::string(error.what()).find("no such table"), std::string::npos);
    }
}

TEST(DurationText, ShowsHoursBeyondADay) {
    EXPECT_EQ(DurationText(0), "0:00:00");
    EXPECT_EQ(DurationText(3599), "0:59:59");
    EXPECT_EQ(DurationText(93787), "26:03:07");
}

}  // namespace
}  // namespace pellory::testing
