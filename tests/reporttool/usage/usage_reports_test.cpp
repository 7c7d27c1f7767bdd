// The usage reports' files from real Log.db files: the HTML page parses and its chart runs
// through the concurrency of each small log, the JSON document parses and holds the same
// data, and each CSV table holds its lines.

#include <gtest/gtest.h>

#include <cstdio>

#include "reporttool/core/log_database.h"
#include "reporttool/core/usage_csv.h"
#include "reporttool/core/usage_html.h"
#include "reporttool/core/usage_json.h"
#include "tests/reporttool/support/html_check.h"
#include "tests/reporttool/support/usage_cases.h"

namespace pellory::testing {
namespace {

class UsageReportFiles : public ::testing::Test {
protected:
    SQLite::Database Log(const std::vector<StoredRow>& rows) {
        std::filesystem::remove(folder_ / "Log.db");
        MakeLogDatabase(folder_ / "Log.db", rows);
        return OpenLogReadOnly(folder_ / "Log.db");
    }

    ScopedTimeZone utc_{"UTC"};
    TempFolder folder_;
};

class UsageCaseFiles : public UsageReportFiles, public ::testing::WithParamInterface<UsageCase> {};

// The restarts of the case's sessions, as DescribeSession writes them: "(restarted TIME)".
std::vector<std::string> ExpectedRestarts(const UsageCase& c) {
    std::vector<std::string> restarts;
    for (const std::string& session : c.sessions) {
        const std::size_t at = session.find("(restarted ");
        if (at != std::string::npos) restarts.push_back(session.substr(at + 11, 19));
    }
    return restarts;
}

// The polyline's points as the page describes them: steps through the chart's points, x in
// seconds since the period's start, y as minus the number of clients.
std::string ExpectedPolyline(const UsageCase& c) {
    const std::int64_t origin =
        LogTime{c.start.year, c.start.month, c.start.day, 0, 0, 0}.wall_seconds();
    std::string points;
    std::string previous_y;
    for (const std::string& point : c.concurrency) {
        const std::size_t equals = point.find('=');
        const std::string x =
            std::to_string(TimeOf(point.substr(0, equals)).wall_seconds() - origin);
        const std::string y = "-" + point.substr(equals + 1);
        const std::string shown_y = y == "-0" ? "0" : y;
        if (!previous_y.empty()) points += " " + x + "," + previous_y;
        points += (points.empty() ? "" : " ") + x + "," + shown_y;
        previous_y = shown_y;
    }
    return points;
}

TEST_P(UsageCaseFiles, HtmlParsesAndItsChartRunsThroughTheConcurrency) {
    const UsageCase& c = GetParam();
    SQLite::Database database = Log(c.rows);
    const auto page = folder_ / "usage.html";
    WriteUsageHtml(database, c.start, c.finish, OptionsFor(c), "Log.db", page);

    EXPECT_EQ(HtmlProblems(page), "");
    EXPECT_EQ(XmlProblems(page), "") << "the page is also well-formed XML";
    EXPECT_EQ(HtmlXPath(page, "string(//svg[@class='plot']/polyline/@points)"),
              ExpectedPolyline(c));
    EXPECT_EQ(HtmlXPath(page, "count(//h2[.='Sessions']/following-sibling::table[1]/tbody/tr)"),
              std::to_string(c.sessions.size()));
    EXPECT_EQ(HtmlXPath(page, "count(//script | //link | //*[@src])"), "0")
        << "the page stands alone";
    // The restart of a crash stands beside each session it ended; the footnote says why.
    const std::vector<std::string> restarts = ExpectedRestarts(c);
    EXPECT_EQ(HtmlXPath(page,
                        "count(//h2[.='Sessions']/following-sibling::table[1]/tbody/tr/"
                        "td[count(//h2[.='Sessions']/following-sibling::table[1]/thead/tr/"
                        "th[.='Service restarted at']/preceding-sibling::th) + 1]"
                        "[normalize-space() != ''])"),
              std::to_string(restarts.size()));
    EXPECT_NE(HtmlXPath(page, "string(//h2[.='How these numbers come about']/following::p[1])")
                  .find("last row the crashed service wrote"),
              std::string::npos);
}

TEST_P(UsageCaseFiles, JsonParsesAndHoldsTheSameAnalysis) {
    const UsageCase& c = GetParam();
    SQLite::Database database = Log(c.rows);
    const auto document = folder_ / "usage.json";
    WriteUsageJson(database, c.start, c.finish, OptionsFor(c), document);

    const ProgramResult digest = RunProgram(
        "/usr/bin/python3",
        {"-c",
         "import json, sys\n"
         "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
         "print(len(d['sessions']), len(d['signed_in_at']), len(d['days']))\n"
         "print(' '.join('%s=%d' % (p['time'], p['clients']) for p in d['concurrency']))\n"
         "print('|'.join(s['restarted_at'] for s in d['sessions'] if s['restarted_at']))\n",
         document.string()});
    ASSERT_EQ(digest.exit_code, 0) << digest.err;
    std::string points;
    for (const std::string& point : c.concurrency) points += (points.empty() ? "" : " ") + point;
    std::string restarts;
    for (const std::string& restart : ExpectedRestarts(c)) {
        restarts += (restarts.empty() ? "" : "|") + restart;
    }
    EXPECT_EQ(digest.out,
              std::to_string(c.sessions.size()) + " " + std::to_string(c.signed_in_at.size()) +
                  " " + std::to_string(c.peaks.size()) + "\n" + points + "\n" + restarts + "\n");
}

INSTANTIATE_TEST_SUITE_P(SmallLogs, UsageCaseFiles, ::testing::ValuesIn(UsageCases()),
                         [](const auto& info) { return info.param.name; });

struct CsvTable {
    const char* name;
    std::vector<std::string> lines;
};

class UsageCsvTables : public UsageReportFiles, public ::testing::WithParamInterface<CsvTable> {};

TEST_P(UsageCsvTables, HoldTheirLines) {
    const UsageCase& c = UsageCaseNamed("signed_in_at_a_moment");
    std::vector<StoredRow> rows = c.rows;
    rows.push_back(
        {"10.0.0.7", "Lab, room 2", "2024-03-05 12:00:00", "SignIn_IP_AlreadySignedIn_Error", 0});
    SQLite::Database database = Log(rows);
    const auto table = UsageTableNamed(GetParam().name);
    ASSERT_TRUE(table);
    WriteUsageCsv(database, c.start, c.finish, OptionsFor(c), *table, folder_ / "usage.csv");

    std::vector<std::string> expected = GetParam().lines;
    expected.push_back("");  // after the last line end
    EXPECT_EQ(SplitCrLfLines(ReadBytes(folder_ / "usage.csv")), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, UsageCsvTables,
    ::testing::Values(
        CsvTable{"sessions",
                 {"Address,Name,Signed in,Signed out,Duration (s),End reason,Began before the "
                  "period",
                  "10.0.0.5,PC17,2024-03-05 09:00:00,2024-03-05 10:00:00,3600,SignOut_Success,no",
                  "10.0.0.6,PC18,2024-03-05 09:30:00,2024-03-05 11:00:00,5400,SignOut_Success,"
                  "no"}},
        CsvTable{"clients",
                 {"Address,Name,Sessions,Signed-in time (s),Longest session (s),Refused "
                  "sign-ins,Keep-alive drops,Network drops,Unknown commands,Failed handshakes",
                  "10.0.0.5,PC17,1,3600,3600,0,0,0,0,0", "10.0.0.6,PC18,1,5400,5400,0,0,0,0,0",
                  "10.0.0.7,\"Lab, room 2\",0,0,0,1,0,0,0,0"}},
        CsvTable{"daily",
                 {"Date,Peak,Peak reached at,Sign-ins,Refused sign-ins,Unknown commands,Failed "
                  "handshakes",
                  "2024-03-05,2,2024-03-05 09:30:00,2,1,0,0"}},
        CsvTable{"hourly",
                 {"Date,00:00,01:00,02:00,03:00,04:00,05:00,06:00,07:00,08:00,09:00,10:00,11:00,"
                  "12:00,13:00,14:00,15:00,16:00,17:00,18:00,19:00,20:00,21:00,22:00,23:00",
                  "2024-03-05,0,0,0,0,0,0,0,0,0,2,1,0,0,0,0,0,0,0,0,0,0,0,0,0"}},
        CsvTable{"now",
                 {"Address,Name,Signed in,Signed in for (s),At",
                  "10.0.0.5,PC17,2024-03-05 09:00:00,2700,2024-03-05 09:45:00",
                  "10.0.0.6,PC18,2024-03-05 09:30:00,900,2024-03-05 09:45:00"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsageReportFiles, HtmlShowsAwkwardNamesAsTextAndStaysWellFormed) {
    const PickerValue day{2024, 3, 5, 0, 0, 0};
    SQLite::Database database = Log({
        {"10.0.0.5", "<b>Tom & \"Jerry\"</b>\x01", "2024-03-05 09:00:00", "SignIn_Success", 1},
        {"10.0.0.6", "Zo\xc3\xab \xe9t\xe9", "2024-03-05 09:10:00", "SignIn_Success", 2},
    });
    UsageOptions options;
    options.now = TimeOf("2024-03-06 00:00:00");
    const auto page = folder_ / "usage.html";
    WriteUsageHtml(database, day, day, options, "/srv/logs/<odd> & Log.db", page);

    EXPECT_EQ(HtmlProblems(page), "");
    EXPECT_EQ(XmlProblems(page), "");
    const std::string names =
        HtmlXPath(page, "string(//h2[.='Clients']/following-sibling::table[1]/tbody/tr[1]/td[2])") +
        "|" +
        HtmlXPath(page, "string(//h2[.='Clients']/following-sibling::table[1]/tbody/tr[2]/td[2])");
    // The control character becomes U+FFFD; bytes that are not UTF-8 read as Latin-1.
    EXPECT_EQ(names, "<b>Tom & \"Jerry\"</b>\xef\xbf\xbd|Zo\xc3\xab \xc3\xa9t\xc3\xa9");
    EXPECT_NE(HtmlXPath(page, "string(//p[@class='note'][1])").find("/srv/logs/<odd> & Log.db"),
              std::string::npos);
}

// The page's chart axes take the Usage window's round steps: counts in steps of 1, 2, 5, 10
// ..., times every three hours for one day and every few whole days for a month.
TEST_F(UsageReportFiles, HtmlChartAxesHaveRoundSteps) {
    struct AxisCase {
        int most;
        int last_day;
        std::string counts;
        std::string times;
    };
    const AxisCase cases[] = {
        {.most = 36,
         .last_day = 1,
         .counts = "0 5 10 15 20 25 30 35 40",
         .times = "00:00 03:00 06:00 09:00 12:00 15:00 18:00 21:00"},
        {.most = 3,
         .last_day = 31,
         .counts = "0 1 2 3",
         .times = "1.12.2024 4.12.2024 7.12.2024 10.12.2024 13.12.2024 16.12.2024 19.12.2024 "
                  "22.12.2024 25.12.2024 28.12.2024 31.12.2024"},
    };
    for (const AxisCase& c : cases) {
        std::vector<StoredRow> rows;
        for (int i = 1; i <= c.most; ++i) {
            char time[32];
            std::snprintf(time, sizeof time, "2024-12-01 09:%02d:00", i);
            rows.push_back({"10.0.0." + std::to_string(i), "PC", time, "SignIn_Success", i});
        }
        SQLite::Database database = Log(rows);
        const auto page = folder_ / "usage.html";
        UsageOptions options;
        options.now = TimeOf("2025-01-01 00:00:00");
        WriteUsageHtml(database, PickerValue{2024, 12, 1}, PickerValue{2024, 12, c.last_day},
                       options, "Log.db", page);
        const auto labels = [&](const std::string& which) {
            std::string joined;
            for (int i = 1;; ++i) {
                const std::string text =
                    HtmlXPath(page, "string((//svg[@class='concurrency']/text" + which + ")[" +
                                        std::to_string(i) + "])");
                if (text.empty()) return joined;
                joined += (joined.empty() ? "" : " ") + text;
            }
        };
        EXPECT_EQ(labels("[@text-anchor='end']"), c.counts) << c.most;
        EXPECT_EQ(labels("[not(@text-anchor)]"), c.times) << c.last_day;
    }
}

}  // namespace
}  // namespace pellory::testing
