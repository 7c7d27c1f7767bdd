#pragma once
// A site's database for the report tool's tests: a throwaway PostgreSQL cluster
// (tests/support/postgres_cluster.h) with the site schema loaded, whose table log the test
// fills with rows as the nodes store them. Pellory reads it as the role quorvane_report.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/reporttool/support/report_test_support.h"
#include "tests/support/postgres_cluster.h"

namespace pellory::testing {

// A row of the site's table log: LOG's row and the node that stored it.
struct SiteRow {
    StoredRow row;
    std::string node;
};

// One cluster, made once; each call of fresh_database() gives a new database with the schema
// and no rows. Throws std::runtime_error naming what failed.
class SiteLog {
public:
    SiteLog();
    ~SiteLog();
    SiteLog(const SiteLog&) = delete;
    SiteLog& operator=(const SiteLog&) = delete;

    // Makes a new, empty site database with the schema and returns its name.
    std::string fresh_database();
    // Adds `rows` to log of `database` in order (each node's sequence counting from 1 on), in
    // one transaction. A row's count of nullopt is stored as 0 (the column takes no NULL).
    void add_rows(const std::string& database, const std::vector<SiteRow>& rows);
    // Adds rows of one node.
    void add_rows(const std::string& database, const std::vector<StoredRow>& rows,
                  const std::string& node = "node1");
    // Runs `sql` in `database` as the superuser; a failure throws with the server's message.
    void run(const std::string& database, const std::string& sql);

    // A connection string for `database` as `user` (the reports' role by default).
    std::string connection_string(const std::string& database,
                                  const std::string& user = "quorvane_report") const;
    const test_support::PostgresCluster& cluster() const { return cluster_; }

    // Why no cluster can be made here; nothing when one can (PostgresCluster::skip_reason).
    static std::optional<std::string> skip_reason() {
        return test_support::PostgresCluster::skip_reason();
    }

private:
    test_support::PostgresCluster cluster_;
    int databases_ = 0;
};

// A test suite that shares one SiteLog: made before the suite's first test, gone after its
// last. Where no cluster can be made, each test is skipped with the reason.
class SiteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static SiteLog& site() { return *site_; }

private:
    static SiteLog* site_;
};

}  // namespace pellory::testing
