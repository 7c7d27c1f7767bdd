// "quorvane -import-log NAME" as a process: the instance's real Log.db copied into the site
// table of a throwaway PostgreSQL cluster, byte for byte, once however often it runs, with the
// rows the site table cannot hold named and left out.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "logformat/log_table.h"
#include "tests/service/host/service_process.h"
#include "tests/support/pg_query.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/program_run.h"

namespace {

using host_test::TempRoot;
using test_support::PgQuery;
using test_support::PostgresCluster;
using test_support::Rows;

class LogImport : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = PostgresCluster::skip_reason()) GTEST_SKIP() << *reason;
        cluster_.emplace();
        root_.set_port("Demo", 0,
                       {"\"SiteDatabase\"=\"host=127.0.0.1 port=" +
                            std::to_string(cluster_->port()) + " dbname=postgres user=postgres\"",
                        "\"NodeName\"=\"old-server\""});
        std::filesystem::create_directories(root_.database("Demo").parent_path());
        SQLite::Database log(root_.database("Demo").string(),
                             SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        log.exec(logformat::create_table_if_missing_sql());
        SQLite::Statement insert(log, logformat::insert_row_sql());
        const struct {
            std::string ip;
            std::string name;
            const char* time;
            const char* action;
            std::optional<long long> total;
        } rows[] = {
            {"10.0.0.1", "pc1", "2026-01-05 08:00:00", "SignIn_Success", 1},
            {"10.0.0.2", std::string("p\0c\xff", 4), "2026-01-05 08:00:01", "SignIn_Success", 2},
            {"10.0.0.1", "pc1", "2026-01-05 09:00:00", "SignOut_Success", std::nullopt},
            {"10.0.0.2", "pc2", "2026-01-05 09:30:00", "SignOut_KeepAlive_Error", 0},
        };
        for (const auto& row : rows) {
            insert.bind(1, row.ip.data(), static_cast<int>(row.ip.size()));
            insert.bind(2, row.name.data(), static_cast<int>(row.name.size()));
            insert.bind(3, row.time);
            insert.bind(4, row.action);
            if (row.total) {
                insert.bind(5, static_cast<std::int64_t>(*row.total));
            } else {
                insert.bind(5);
            }
            insert.exec();
            insert.reset();
        }
    }

    test_support::ProgramRun import() {
        return test_support::run_program({"env", "QUORVANE_ROOT=" + root_.path().string(),
                                          host_test::quorvane_binary(), "-import-log", "Demo"});
    }

    TempRoot root_;
    std::optional<PostgresCluster> cluster_;
};

TEST_F(LogImport, CopiesEveryRowOnceAndNamesTheOnesLeftOut) {
    const test_support::ProgramRun first = import();
    EXPECT_EQ(first.exit_code, 0) << first.output;
    EXPECT_NE(first.output.find("Imported 3 new row(s)"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("rowid 3: a field is NULL"), std::string::npos) << first.output;

    PgQuery db(cluster_->connection_string());
    const Rows expected{
        {"10.0.0.1", "7063 31", "2026-01-05 08:00:00", "SignIn_Success", "1", "old-server", "1"},
        {"10.0.0.2", "7000 63ff", "2026-01-05 08:00:01", "SignIn_Success", "2", "old-server", "2"},
        {"10.0.0.2", "7063 32", "2026-01-05 09:30:00", "SignOut_KeepAlive_Error", "0", "old-server",
         "4"},
    };
    const std::string rows =
        "SELECT convert_from(client_ip, 'UTF8'), encode(substr(client_name, 1, 2), 'hex') || ' ' "
        "|| encode(substr(client_name, 3), 'hex'), time, action, total_clients::text, node, "
        "sequence::text FROM log ORDER BY id";
    EXPECT_EQ(db.rows(rows), expected);

    // Run again: nothing new.
    const test_support::ProgramRun second = import();
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_NE(second.output.find("Imported 0 new row(s)"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("3 row(s) were there already"), std::string::npos)
        << second.output;
    EXPECT_EQ(db.rows(rows), expected);
}

TEST_F(LogImport, RefusesAnInstanceWithoutASiteAndAnUnreachableDatabase) {
    const struct {
        const char* name;
        std::string values;
        const char* says;
    } cases[] = {
        {"no site", "", "has no \"SiteDatabase\" setting"},
        {"unreachable", "\"SiteDatabase\"=\"host=127.0.0.1 port=1 dbname=postgres\"",
         "the site database cannot be reached"},
    };
    for (const auto& c : cases) {
        root_.set_port(
            "Demo", 0,
            c.values.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.values});
        const test_support::ProgramRun run = import();
        EXPECT_EQ(run.exit_code, 1) << c.name << ": " << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << ": " << run.output;
    }
}

}  // namespace
