// The pellory program with --site, run as a process against a site's database in a throwaway
// PostgreSQL cluster: the report and the usage report from the site, the same bytes as from a
// Log.db of the same rows; and each failure with its one line and exit code.

#include <gtest/gtest.h>

#include "tests/reporttool/support/golden_cases.h"
#include "tests/reporttool/support/site_log.h"
#include "tests/support/free_port.h"

namespace pellory::testing {
namespace {

const std::string kPellory = PELLORY_PROGRAM;

class SiteCommandLine : public SiteTest {
protected:
    static void SetUpTestSuite() {
        SiteTest::SetUpTestSuite();
        if (SiteLog::skip_reason()) return;
        database_ = new std::string(site().fresh_database());
        site().add_rows(*database_, GoldenCaseNamed("rows_of_every_action").rows);
    }
    static void TearDownTestSuite() {
        delete database_;
        database_ = nullptr;
        SiteTest::TearDownTestSuite();
    }
    void SetUp() override {
        SiteTest::SetUp();
        MakeLogDatabase(folder_ / "Log.db", GoldenCaseNamed("rows_of_every_action").rows);
    }

    // The period of the golden case, from `source` ("--log FILE" or "--site CONNINFO").
    static std::vector<std::string> Report(std::vector<std::string> source,
                                           const std::string& format, const std::string& output) {
        source.insert(source.end(), {"--from", "2024-03-04", "--to", "2024-03-06", "--format",
                                     format, "--output", output});
        return source;
    }
    std::vector<std::string> Site(const std::string& user = "quorvane_report") const {
        return {"--site", site().connection_string(*database_, user)};
    }
    std::vector<std::string> Log() const { return {"--log", (folder_ / "Log.db").string()}; }

    TempFolder folder_;
    static std::string* database_;
};
std::string* SiteCommandLine::database_ = nullptr;

TEST_F(SiteCommandLine, ReportsFromTheSiteAreTheBytesOfTheSameRowsInALogDb) {
    const auto run = [&](const std::vector<std::string>& arguments) {
        const ProgramResult result = RunProgram(kPellory, arguments);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
    };
    run(Report(Site(), "csv", (folder_ / "site.csv").string()));
    run(Report(Log(), "csv", (folder_ / "log.csv").string()));
    EXPECT_EQ(ReadBytes(folder_ / "site.csv"), ReadBytes(folder_ / "log.csv"));
    EXPECT_EQ(ReadBytes(folder_ / "site.csv"), ReadBytes(GoldenPath("rows_of_every_action.csv")));

    run(Report(Site(), "xml", (folder_ / "site.xml").string()));
    run(Report(Log(), "xml", (folder_ / "log.xml").string()));
    // The creation stamp (line 9) is the moment of each run.
    auto site_lines = SplitCrLfLines(ReadBytes(folder_ / "site.xml"));
    auto log_lines = SplitCrLfLines(ReadBytes(folder_ / "log.xml"));
    ASSERT_GT(site_lines.size(), 9u);
    ASSERT_GT(log_lines.size(), 9u);
    site_lines[8] = log_lines[8] = "";
    EXPECT_EQ(site_lines, log_lines);

    std::vector<std::string> usage = {"usage"};
    const auto usage_site = Report(Site(), "json", (folder_ / "usage.json").string());
    usage.insert(usage.end(), usage_site.begin(), usage_site.end());
    run(usage);
    EXPECT_NE(ReadBytes(folder_ / "usage.json").find("\"nodes\""), std::string::npos);

    // Each node in a table of its own; the HTML page shows it too. A Log.db has no nodes.
    const auto nodes = Report(Site(), "csv", (folder_ / "nodes.csv").string());
    usage = {"usage", "--table", "nodes"};
    usage.insert(usage.end(), nodes.begin(), nodes.end());
    run(usage);
    EXPECT_EQ(ReadBytes(folder_ / "nodes.csv"),
              "Node,Sessions,Starts,Crashes,Lost sessions\r\nnode1,3,1,0,0\r\n");
    for (const auto& source : {Site(), Log()}) {
        usage = {"usage"};
        const auto page = Report(source, "html", (folder_ / "usage.html").string());
        usage.insert(usage.end(), page.begin(), page.end());
        run(usage);
        EXPECT_EQ(ReadBytes(folder_ / "usage.html").find("<h2>Nodes</h2>") != std::string::npos,
                  source == Site())
            << source[0];
    }
}

TEST_F(SiteCommandLine, EachFailureIsOneLineWithItsExitCode) {
    const auto unreachable = "host=127.0.0.1 port=" + std::to_string(test_support::free_port()) +
                             " dbname=quorvane user=quorvane_report connect_timeout=5";
    site().run("postgres", "CREATE DATABASE empty_site");
    site().run("postgres", "CREATE DATABASE odd_site");
    site().run("odd_site",
               "CREATE TABLE log (client_ip bytea, client_name bytea, time timestamp, action "
               "text, total_clients integer, node text, id bigint)");
    const struct {
        const char* what;
        std::vector<std::string> source;
        int exit_code;
        const char* says;
    } cases[] = {
        {"unreachable", {"--site", unreachable}, 1, "cannot reach the site database at 127.0.0.1:"},
        {"unknown user", Site("nobody"), 1, "refused the user nobody"},
        {"no table", {"--site", site().connection_string("empty_site")}, 1, "has no table log"},
        {"no right to read",
         {"--site", site().connection_string("odd_site")},
         1,
         "the user quorvane_report may not read the table log"},
        {"column of another type",
         {"--site", site().connection_string("odd_site", "postgres")},
         1,
         "the column log.time of the site database at 127.0.0.1:"},
        {"unreadable connection string",
         {"--site", "host=127.0.0.1 bogus=1"},
         2,
         "the connection string of the site database cannot be read"},
        {"both sources",
         {"--site", "host=x", "--log", "Log.db"},
         2,
         "--log and --site cannot be given together"},
        {"no source", {}, 2, "missing --log or --site"},
    };
    for (const auto& c : cases) {
        for (const std::string command : {"report", "usage"}) {
            std::vector<std::string> arguments =
                Report(c.source, "csv", (folder_ / "report.csv").string());
            if (command == "usage") arguments.insert(arguments.begin(), "usage");
            const ProgramResult result = RunProgram(kPellory, arguments);
            EXPECT_EQ(result.exit_code, c.exit_code)
                << c.what << " " << command << ": " << result.err;
            EXPECT_TRUE(result.err.starts_with("pellory: ")) << c.what << ": " << result.err;
            EXPECT_NE(result.err.find(c.says), std::string::npos) << c.what << ": " << result.err;
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1)
                << c.what << ": one line: " << result.err;
            EXPECT_EQ(result.out, "") << c.what;
        }
    }
}

}  // namespace
}  // namespace pellory::testing
