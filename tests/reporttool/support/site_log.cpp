#include "tests/reporttool/support/site_log.h"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace pellory::testing {

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Connection connect(const std::string& connection_string) {
    Connection connection(PQconnectdb(connection_string.c_str()), PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect (" + connection_string +
                                 "): " + PQerrorMessage(connection.get()));
    }
    return connection;
}

void check(PGconn* connection, PGresult* raw, const std::string& what) {
    Result result(raw, PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error(what + ": " + PQerrorMessage(connection));
    }
}

std::string schema_text() {
    std::ifstream in(PELLORY_SITE_SCHEMA_PATH);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().empty()) throw std::runtime_error("cannot read " PELLORY_SITE_SCHEMA_PATH);
    return text.str();
}

}  // namespace

SiteLog::SiteLog() = default;
SiteLog::~SiteLog() = default;

std::string SiteLog::fresh_database() {
    const std::string name = "site" + std::to_string(++databases_);
    run("postgres", "CREATE DATABASE " + name);
    run(name, schema_text());
    return name;
}

void SiteLog::run(const std::string& database, const std::string& sql) {
    const Connection connection = connect(cluster_.connection_string(database));
    check(connection.get(), PQexec(connection.get(), sql.c_str()), sql.substr(0, 60));
}

void SiteLog::add_rows(const std::string& database, const std::vector<SiteRow>& rows) {
    const Connection connection = connect(cluster_.connection_string(database));
    PGconn* pg = connection.get();
    check(pg, PQexec(pg, "BEGIN"), "BEGIN");
    std::map<std::string, std::int64_t> sequences;
    for (const SiteRow& site_row : rows) {
        const StoredRow& row = site_row.row;
        const std::string count = std::to_string(row.total_clients.value_or(0));
        const std::string sequence = std::to_string(++sequences[site_row.node]);
        // Addresses and names go as binary bytea: every byte as it is.
        const char* values[] = {row.client_ip.data(), row.client_name.data(), row.time.c_str(),
                                row.action.c_str(),   count.c_str(),          site_row.node.c_str(),
                                sequence.c_str()};
        const int lengths[] = {static_cast<int>(row.client_ip.size()),
                               static_cast<int>(row.client_name.size()),
                               0,
                               0,
                               0,
                               0,
                               0};
        const int formats[] = {1, 1, 0, 0, 0, 0, 0};
        check(pg,
              PQexecParams(pg,
                           "INSERT INTO log (client_ip, client_name, time, action, total_clients, "
                           "node, sequence) VALUES ($1::bytea, $2::bytea, $3, $4, $5, $6, $7)",
                           7, nullptr, values, lengths, formats, 0),
              "INSERT INTO log");
    }
    check(pg, PQexec(pg, "COMMIT"), "COMMIT");
}

void SiteLog::add_rows(const std::string& database, const std::vector<StoredRow>& rows,
                       const std::string& node) {
    std::vector<SiteRow> site_rows;
    site_rows.reserve(rows.size());
    for (const StoredRow& row : rows) site_rows.push_back({row, node});
    add_rows(database, site_rows);
}

SiteLog* SiteTest::site_ = nullptr;

void SiteTest::SetUpTestSuite() {
    if (!SiteLog::skip_reason()) site_ = new SiteLog;
}

void SiteTest::TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
}

void SiteTest::SetUp() {
    if (const auto reason = SiteLog::skip_reason()) GTEST_SKIP() << *reason;
    ASSERT_NE(site_, nullptr);
}

std::string SiteLog::connection_string(const std::string& database, const std::string& user) const {
    return cluster_.connection_string(database, user);
}

}  // namespace pellory::testing
