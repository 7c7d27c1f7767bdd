// The site database's schema (service/store/site_schema.sql) in a throwaway PostgreSQL 15
// cluster of the test's own: it loads, and loads again without change; log begins with LOG's
// five columns; the signed-in address and a node's row number are unique; addresses keep
// every byte; and the nodes' role may record and sign in and out, but not rewrite the record.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pg_query.h"
#include "tests/support/postgres_cluster.h"

namespace {

using test_support::PostgresCluster;
using Rows = std::vector<std::vector<std::string>>;

std::string schema_text() {
    std::ifstream in(QUORVANE_SITE_SCHEMA_PATH);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using Connection = test_support::PgQuery;

class SiteSchema : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (PostgresCluster::skip_reason()) return;
        cluster_ = new PostgresCluster;
        Connection admin(cluster_->connection_string());
        ASSERT_EQ(admin.run("CREATE DATABASE quorvane"), "") << admin.last_error();
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }
    void SetUp() override {
        if (const auto reason = PostgresCluster::skip_reason()) GTEST_SKIP() << *reason;
        ASSERT_NE(cluster_, nullptr);
    }

    // The database's owner, who loads the schema.
    Connection owner() { return Connection(cluster_->connection_string("quorvane")); }
    // The role the nodes connect as.
    Connection node() { return Connection(cluster_->connection_string("quorvane", "quorvane")); }

    static PostgresCluster* cluster_;
};

PostgresCluster* SiteSchema::cluster_ = nullptr;

TEST_F(SiteSchema, LoadsAgainWithoutChangeAndLogBeginsWithTheColumnsOfLOG) {
    Connection db = owner();
    const std::string schema = schema_text();
    ASSERT_FALSE(schema.empty()) << "cannot read " << QUORVANE_SITE_SCHEMA_PATH;
    ASSERT_EQ(db.run(schema), "") << db.last_error();
    const std::string columns =
        "SELECT table_name, column_name, data_type FROM information_schema.columns "
        "WHERE table_schema = 'public' ORDER BY table_name, ordinal_position";
    const Rows before = db.rows(columns);
    ASSERT_EQ(db.run(schema), "") << "a second load failed: " << db.last_error();
    EXPECT_EQ(db.rows(columns), before);

    EXPECT_EQ(db.rows("SELECT column_name, data_type FROM information_schema.columns "
                      "WHERE table_name = 'log' ORDER BY ordinal_position"),
              (Rows{{"client_ip", "bytea"},
                    {"client_name", "bytea"},
                    {"time", "text"},
                    {"action", "text"},
                    {"total_clients", "integer"},
                    {"node", "text"},
                    {"sequence", "bigint"},
                    {"id", "bigint"}}));
    EXPECT_EQ(db.rows("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"),
              (Rows{{"lease"}, {"log"}, {"signed_in"}}));
}

// What a node does, as the nodes' role, in order: each statement succeeds or fails with the
// SQLSTATE given (23505 a unique key, 42501 a right the role lacks).
TEST_F(SiteSchema, TheNodesRoleRecordsAndSignsInButCannotRewriteTheRecord) {
    {
        Connection db = owner();
        ASSERT_EQ(db.run(schema_text()), "") << db.last_error();
    }
    const struct {
        const char* what;
        const char* sql;
        const char* state;
    } steps[] = {
        {"a row with a NUL byte and invalid UTF-8 in its address",
         "INSERT INTO log VALUES ('\\x00ff0a'::bytea, 'pc1', '2026-12-17 09:05:00', "
         "'SignIn_Success', 1, 'node-a', 1)",
         ""},
        {"the same row sent again is stored once",
         "INSERT INTO log VALUES ('\\x00ff0a'::bytea, 'pc1', '2026-12-17 09:05:00', "
         "'SignIn_Success', 1, 'node-a', 1) ON CONFLICT (node, sequence) DO NOTHING",
         ""},
        {"the same number again without that clause is refused",
         "INSERT INTO log VALUES ('', '', '2026-12-17 09:05:01', 'Service_Started', 0, "
         "'node-a', 1)",
         "23505"},
        {"another node's row 1",
         "INSERT INTO log VALUES ('', '', '2026-12-17 09:05:01', "
         "'Service_Started', 0, 'node-b', 1)",
         ""},
        {"a node's last number", "SELECT max(sequence) FROM log WHERE node = 'node-a'", ""},
        {"the rows themselves are not the role's to read", "SELECT client_ip FROM log", "42501"},
        {"no row is changed", "UPDATE log SET total_clients = 0", "42501"},
        {"no row is removed", "DELETE FROM log", "42501"},
        {"a sign-in",
         "INSERT INTO signed_in (client_ip, client_name, node, epoch) "
         "VALUES ('\\x00ff0a'::bytea, 'pc1', 'node-a', 1)",
         ""},
        {"the same address on another node",
         "INSERT INTO signed_in (client_ip, client_name, "
         "node, epoch) VALUES ('\\x00ff0a'::bytea, 'pc2', 'node-b', 1)",
         "23505"},
        {"an address differing in one byte",
         "INSERT INTO signed_in (client_ip, client_name, "
         "node, epoch) VALUES ('\\x00ff0b'::bytea, 'pc2', 'node-b', 1)",
         ""},
        {"the site's count", "SELECT count(*) FROM signed_in", ""},
        {"a sign-out", "DELETE FROM signed_in WHERE client_ip = '\\x00ff0b'::bytea", ""},
        {"a sign-in is not moved", "UPDATE signed_in SET node = 'node-b'", "42501"},
        {"a new epoch", "SELECT nextval('node_epoch')", ""},
        {"a lease taken",
         "INSERT INTO lease (node, epoch, expires_at) VALUES ('node-a', 1, now() + interval '10 "
         "s')",
         ""},
        {"a lease renewed",
         "UPDATE lease SET expires_at = now() + interval '10 s' "
         "WHERE node = 'node-a' AND epoch = 1",
         ""},
        {"no table of its own", "CREATE TABLE mine (a int)", "42501"},
    };
    Connection db = node();
    for (const auto& step : steps) {
        EXPECT_EQ(db.run(step.sql), step.state) << step.what << ": " << db.last_error();
    }

    // Every byte of the address is kept, and the row sent twice is there once.
    Connection admin = owner();
    EXPECT_EQ(admin.rows("SELECT encode(client_ip, 'hex'), node, sequence FROM log "
                         "ORDER BY node, sequence"),
              (Rows{{"00ff0a", "node-a", "1"}, {"", "node-b", "1"}}));
    EXPECT_EQ(admin.rows("SELECT encode(client_ip, 'hex') FROM signed_in"), (Rows{{"00ff0a"}}));
}

}  // namespace
