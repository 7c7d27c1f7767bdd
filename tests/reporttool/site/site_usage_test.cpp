// The usage analysis over a site's database: two nodes, one of which crashed and started
// again, the other lost and its sessions ended by the site; checked against the sessions,
// the chart of the site's count and each node's figures worked out by hand. And a one-node
// site analyses as the same rows in a Log.db do.

#include <gtest/gtest.h>

#include "reporttool/core/site_log_source.h"
#include "reporttool/core/usage_analysis.h"
#include "tests/reporttool/support/site_log.h"
#include "tests/reporttool/support/usage_cases.h"

namespace pellory::testing {
namespace {

const char* const kIn = "SignIn_Success";
const char* const kOut = "SignOut_Success";
const char* const kLost = "SignOut_NodeLost_Error";
const char* const kStarted = "Service_Started";
const char* const kStopped = "Service_Stopped";

class SiteUsage : public SiteTest {
protected:
    ScopedTimeZone utc_{"UTC"};
};

// alpha is killed after its row of 10:00 with PC3 signed in, and starts again at 10:40 (a new
// run: the site ends its earlier run's session of PC3 right after). beta's last row is at 10:30;
// it stops renewing its lease, and alpha ends beta's three sessions at 11:00:10. PC2 then signs
// in again on alpha. Each row's count is the site's.
const std::vector<SiteRow> kTwoNodes = {
    {{"", "", "2024-03-05 08:00:00", kStarted, 0}, "alpha"},
    {{"", "", "2024-03-05 08:00:05", kStarted, 0}, "beta"},
    {{"10.0.0.1", "PC1", "2024-03-05 09:00:00", kIn, 1}, "alpha"},
    {{"10.0.0.2", "PC2", "2024-03-05 09:10:00", kIn, 2}, "beta"},
    {{"10.0.0.3", "PC3", "2024-03-05 09:20:00", kIn, 3}, "alpha"},
    {{"10.0.0.4", "PC4", "2024-03-05 09:30:00", kIn, 4}, "beta"},
    {{"10.0.0.1", "PC1", "2024-03-05 10:00:00", kOut, 3}, "alpha"},
    {{"10.0.0.5", "PC5", "2024-03-05 10:30:00", kIn, 4}, "beta"},
    {{"", "", "2024-03-05 10:40:00", kStarted, 4}, "alpha"},
    {{"10.0.0.3", "PC3", "2024-03-05 10:40:01", kLost, 3}, "alpha"},
    {{"10.0.0.2", "PC2", "2024-03-05 11:00:10", kLost, 2}, "alpha"},
    {{"10.0.0.4", "PC4", "2024-03-05 11:00:10", kLost, 1}, "alpha"},
    {{"10.0.0.5", "PC5", "2024-03-05 11:00:10", kLost, 0}, "alpha"},
    {{"10.0.0.2", "PC2", "2024-03-05 12:00:00", kIn, 1}, "alpha"},
    {{"10.0.0.2", "PC2", "2024-03-05 13:00:00", kOut, 0}, "alpha"},
    {{"", "", "2024-03-05 18:00:00", kStopped, 0}, "alpha"},
};

std::string DescribeNode(const NodeUsage& node) {
    return node.node + " sessions " + std::to_string(node.sessions) + " starts " +
           std::to_string(node.starts) + " crashes " + std::to_string(node.crashes) + " lost " +
           std::to_string(node.lost_sessions);
}

TEST_F(SiteUsage, TwoNodesOneCrashedOneLostEachByItsOwnRules) {
    const std::string database = site().fresh_database();
    site().add_rows(database, kTwoNodes);
    SiteLogSource source(site().connection_string(database));
    std::vector<std::string> sessions;
    UsageOptions options;
    options.now = TimeOf("2024-03-06 12:00:00");
    options.at = TimeOf("2024-03-05 10:35:00");
    options.on_session = [&](const UsageSession& session) {
        sessions.push_back(session.node + " " + DescribeSession(session));
    };
    const PickerValue day{2024, 3, 5, 14, 37, 12};
    const UsageReport report = AnalyseUsage(source, day, day, options);

    EXPECT_EQ(sessions,
              (std::vector<std::string>{
                  "alpha 10.0.0.1 PC1 2024-03-05 09:00:00 -> 2024-03-05 10:00:00 3600 "
                  "SignOut_Success",
                  // beta's start did not end alpha's session; alpha's own start did, at its
                  // last row before it, and the site's late sign-out of it finds it ended.
                  "alpha 10.0.0.3 PC3 2024-03-05 09:20:00 -> 2024-03-05 10:00:00 2400 service "
                  "restarted (restarted 2024-03-05 10:40:00)",
                  "beta 10.0.0.2 PC2 2024-03-05 09:10:00 -> 2024-03-05 11:00:10 6610 "
                  "SignOut_NodeLost_Error",
                  "beta 10.0.0.4 PC4 2024-03-05 09:30:00 -> 2024-03-05 11:00:10 5410 "
                  "SignOut_NodeLost_Error",
                  "beta 10.0.0.5 PC5 2024-03-05 10:30:00 -> 2024-03-05 11:00:10 1810 "
                  "SignOut_NodeLost_Error",
                  "alpha 10.0.0.2 PC2 2024-03-05 12:00:00 -> 2024-03-05 13:00:00 3600 "
                  "SignOut_Success",
              }));
    std::vector<std::string> points;
    for (const ConcurrencyPoint& point : report.concurrency) points.push_back(DescribePoint(point));
    // The site's count: the crash leaves alpha's client counted until the site ends it.
    EXPECT_EQ(points,
              (std::vector<std::string>{
                  "2024-03-05 00:00:00=0", "2024-03-05 09:00:00=1", "2024-03-05 09:10:00=2",
                  "2024-03-05 09:20:00=3", "2024-03-05 09:30:00=4", "2024-03-05 10:00:00=3",
                  "2024-03-05 10:30:00=4", "2024-03-05 10:41:00=3", "2024-03-05 11:01:00=0",
                  "2024-03-05 12:00:00=1", "2024-03-05 13:00:00=0", "2024-03-05 23:59:59=0"}));
    ASSERT_EQ(report.days.size(), 1u);
    EXPECT_EQ(DescribePeak(report.days[0]), "2024-03-05 peak 4 at 09:30:00");

    // Signed in at 10:35: alpha's PC3 counts no more, beta's three do.
    std::vector<std::string> signed_in;
    for (const UsageSession& session : report.signed_in_at) {
        signed_in.push_back(session.node + " " + session.client_name);
    }
    EXPECT_EQ(signed_in, (std::vector<std::string>{"beta PC2", "beta PC4", "beta PC5"}));

    ASSERT_TRUE(report.has_nodes);
    std::vector<std::string> nodes;
    for (const NodeUsage& node : report.nodes) nodes.push_back(DescribeNode(node));
    EXPECT_EQ(nodes, (std::vector<std::string>{"alpha sessions 3 starts 2 crashes 1 lost 0",
                                               "beta sessions 3 starts 1 crashes 0 lost 3"}));
}

// The sessions of a node begun before the period are found from that node's last start: the
// look-back reaches the earliest of the nodes' last starts.
TEST_F(SiteUsage, SessionsFromBeforeThePeriodAreFoundOnEveryNode) {
    const std::string database = site().fresh_database();
    site().add_rows(database, std::vector<SiteRow>{
                                  {{"", "", "2024-03-01 08:00:00", kStarted, 0}, "alpha"},
                                  {{"10.0.0.1", "PC1", "2024-03-01 09:00:00", kIn, 1}, "alpha"},
                                  {{"", "", "2024-03-04 08:00:00", kStarted, 1}, "beta"},
                                  {{"10.0.0.2", "PC2", "2024-03-04 09:00:00", kIn, 2}, "beta"},
                                  {{"10.0.0.1", "PC1", "2024-03-05 10:00:00", kOut, 1}, "alpha"},
                                  {{"10.0.0.2", "PC2", "2024-03-05 11:00:00", kOut, 0}, "beta"},
                              });
    SiteLogSource source(site().connection_string(database));
    std::vector<std::string> sessions;
    UsageOptions options;
    options.now = TimeOf("2024-03-06 12:00:00");
    options.on_session = [&](const UsageSession& session) {
        sessions.push_back(DescribeSession(session));
    };
    const PickerValue day{2024, 3, 5};
    AnalyseUsage(source, day, day, options);
    EXPECT_EQ(sessions, (std::vector<std::string>{
                            "10.0.0.1 PC1 2024-03-01 09:00:00 -> 2024-03-05 10:00:00 36000 "
                            "SignOut_Success (from before)",
                            "10.0.0.2 PC2 2024-03-04 09:00:00 -> 2024-03-05 11:00:00 39600 "
                            "SignOut_Success (from before)"}));
}

// Rows whose time cannot be read count once each, wherever they lie and whatever the moment.
TEST_F(SiteUsage, EveryRowWhoseTimeCannotBeReadCountsOnceWhateverTheMoment) {
    const std::string database = site().fresh_database();
    site().add_rows(database,
                    std::vector<StoredRow>{{"", "", "2024-03-01 08:00:00", kStarted, 0},
                                           {"10.0.0.5", "PC17", "2024-03-01T09:00:00", kIn, 1},
                                           {"10.0.0.5", "PC17", "2024-03-05 09:00:00", kIn, 1},
                                           {"10.0.0.5", "PC17", "2024-03-05 9:30", kOut, 0},
                                           {"10.0.0.6", "PC18", "2023-02-29 10:00:00", kIn, 2},
                                           {"10.0.0.5", "PC17", "2024-03-05 10:00:00", kOut, 0},
                                           {"10.0.0.7", "PC19", "2024-02-29 12:00:00", kIn, 1},
                                           {"10.0.0.7", "PC19", "2024-03-07 10:00:00", kOut, 0}});
    for (const char* at : {"2024-02-01 00:00:00", "2024-03-05 09:15:00", "2024-04-01 00:00:00"}) {
        SiteLogSource source(site().connection_string(database));
        UsageOptions options;
        options.now = TimeOf("2024-03-06 00:00:00");
        options.at = TimeOf(at);
        const PickerValue day{2024, 3, 5};
        EXPECT_EQ(AnalyseUsage(source, day, day, options).rows_with_bad_time, 3) << "at " << at;
    }
}

// One node's rows in a site make the same sessions as the same rows in a Log.db: every case of
// the table of small logs whose counts the site can store. (The chart may differ where it
// should: a site's stop rows and crashes keep the site's count.)
TEST_F(SiteUsage, ANodeAloneAnalysesAsItsLogDb) {
    for (const UsageCase& c : UsageCases()) {
        bool storable = true;
        for (const StoredRow& row : c.rows) storable = storable && row.total_clients.has_value();
        if (!storable) continue;
        const std::string database = site().fresh_database();
        site().add_rows(database, c.rows, "");
        SiteLogSource source(site().connection_string(database));
        std::vector<std::string> sessions;
        AnalyseUsage(source, c.start, c.finish, OptionsFor(c, &sessions));
        EXPECT_EQ(sessions, c.sessions) << c.name;
    }
}

}  // namespace
}  // namespace pellory::testing
