#include "reporttool/core/site_connection.h"

#include <endian.h>

#include <cstring>

namespace pellory {

namespace {

using Kind = SiteDatabaseError::Kind;

constexpr const char* kConnectTimeout = "10";

// The type oids of the columns the reports read (pg_type): bytea, text, integer, bigint.
constexpr Oid kBytea = 17;
constexpr Oid kText = 25;
constexpr Oid kInteger = 23;
constexpr Oid kBigint = 20;

struct ExpectedColumn {
    const char* name;
    Oid type;
    const char* type_name;
};
// LOG's five columns, then the node and the identity column that keeps the stored order.
constexpr ExpectedColumn kLogColumns[] = {
    {"client_ip", kBytea, "bytea"}, {"client_name", kBytea, "bytea"},       {"time", kText, "text"},
    {"action", kText, "text"},      {"total_clients", kInteger, "integer"}, {"node", kText, "text"},
    {"id", kBigint, "bigint"},
};

// libpq's message in one line: its line breaks and tabs become single blanks.
std::string one_line(const char* message) {
    std::string line;
    bool blank = false;
    for (const char* at = message; at != nullptr && *at != '\0'; ++at) {
        const bool space = *at == '\n' || *at == '\t' || *at == ' ';
        if (space) {
            blank = !line.empty();
            continue;
        }
        if (blank) line.push_back(' ');
        blank = false;
        line.push_back(*at);
    }
    return line;
}

std::string text_or(const char* text, const char* otherwise) {
    return text != nullptr && *text != '\0' ? text : otherwise;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The SQLSTATE of a failed result; empty when there is none.
std::string state_of(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state != nullptr ? state : "";
}

}  // namespace

SiteConnection::SiteConnection(const std::string& connection_string)
    : connection_(nullptr, PQfinish) {
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection_string.c_str(), &parse_error);
    if (options == nullptr) {
        const std::string reason = parse_error != nullptr ? one_line(parse_error) : "out of memory";
        PQfreemem(parse_error);
        throw SiteDatabaseError(
            Kind::kConnectionString,
            "the connection string of the site database cannot be read: " + reason);
    }
    PQconninfoFree(options);

    // A server that does not answer at all is given up after kConnectTimeout seconds, unless
    // the connection string says otherwise (its own keywords come later and win).
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {kConnectTimeout, connection_string.c_str(), nullptr};
    connection_.reset(PQconnectdbParams(keywords, values, 1));
    PGconn* connection = connection_.get();
    if (connection == nullptr) {
        throw SiteDatabaseError(Kind::kUnreachable,
                                "cannot connect to the site database: out of memory");
    }
    const std::string host = text_or(PQhost(connection), "the local socket");
    target_ = host + ":" + text_or(PQport(connection), "5432") + ", database " +
              text_or(PQdb(connection), "?");
    if (PQstatus(connection) != CONNECTION_OK) {
        const std::string reason = one_line(PQerrorMessage(connection));
        const std::string user = text_or(PQuser(connection), "?");
        if (PQconnectionNeedsPassword(connection) || contains(reason, "authentication failed") ||
            contains(reason, "password") || contains(reason, "role \"") ||
            contains(reason, "no pg_hba.conf entry")) {
            throw SiteDatabaseError(
                Kind::kAuthentication,
                "the site database at " + target_ + " refused the user " + user + " (" + reason +
                    "); give that user's password in a password file (~/.pgpass or PGPASSFILE), "
                    "or ask the database's administrator for access");
        }
        if (contains(reason, "database \"") && contains(reason, "does not exist")) {
            throw SiteDatabaseError(Kind::kNoDatabase,
                                    "the site database at " + target_ + " does not exist (" +
                                        reason + "); check dbname in the connection string");
        }
        throw SiteDatabaseError(Kind::kUnreachable,
                                "cannot reach the site database at " + target_ + " (" + reason +
                                    "); check that its server runs and that the connection "
                                    "string names it");
    }

    // Every statement of this connection reads the same snapshot, and none may change a row.
    query("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, "beginning a read");
    check_log_table();
}

SiteResult SiteConnection::query(const std::string& sql, const std::vector<std::string>& parameters,
                                 std::string_view what) {
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const std::string& parameter : parameters) values.push_back(parameter.c_str());
    return checked(
        SiteResult(PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(values.size()),
                                nullptr, values.data(), nullptr, nullptr, 1),
                   PQclear),
        what);
}

SiteConnection::~SiteConnection() {
    end_copy();
}

void SiteConnection::begin_copy(const std::string& select, std::string_view what) {
    SiteResult started(
        PQexec(connection_.get(), ("COPY (" + select + ") TO STDOUT (FORMAT binary)").c_str()),
        PQclear);
    if (PQresultStatus(started.get()) != PGRES_COPY_OUT) {
        checked(std::move(started), what);
        throw SiteDatabaseError(Kind::kQuery, std::string(what) + " from the site database at " +
                                                  target_ + " failed: no rows came");
    }
    copying_ = true;
}

const char* SiteConnection::next_copy_row(int& size, std::string_view what) {
    if (copy_row_ != nullptr) PQfreemem(copy_row_);
    copy_row_ = nullptr;
    if (!copying_) return nullptr;
    size = PQgetCopyData(connection_.get(), &copy_row_, 0);
    if (size > 0) return copy_row_;
    // The end of the stream, or its failure: the statement's result tells which.
    copying_ = false;
    SiteResult result(PQgetResult(connection_.get()), PQclear);
    while (PGresult* more = PQgetResult(connection_.get())) PQclear(more);
    checked(std::move(result), what);
    return nullptr;
}

void SiteConnection::end_copy() noexcept {
    if (copy_row_ != nullptr) PQfreemem(copy_row_);
    copy_row_ = nullptr;
    if (!copying_) return;
    copying_ = false;
    if (PGcancel* cancel = PQgetCancel(connection_.get())) {
        char error[256];
        PQcancel(cancel, error, sizeof error);
        PQfreeCancel(cancel);
    }
    char* rest = nullptr;
    while (PQgetCopyData(connection_.get(), &rest, 0) > 0) PQfreemem(rest);
    while (PGresult* result = PQgetResult(connection_.get())) PQclear(result);
}

std::string SiteConnection::literal(const std::string& text) {
    char* quoted = PQescapeLiteral(connection_.get(), text.data(), text.size());
    if (quoted == nullptr) {
        throw SiteDatabaseError(Kind::kQuery, "cannot quote a value for the site database at " +
                                                  target_ + ": " +
                                                  one_line(PQerrorMessage(connection_.get())));
    }
    std::string value = quoted;
    PQfreemem(quoted);
    return value;
}

SiteResult SiteConnection::checked(SiteResult result, std::string_view what) {
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return result;

    const std::string reason =
        one_line(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_.get()));
    const std::string state = state_of(result.get());
    if (state == "42P01") {
        throw SiteDatabaseError(Kind::kNoTable,
                                "the site database at " + target_ + " has no table log (" + reason +
                                    "); load the site schema (site_schema.sql) into it, or name "
                                    "the database that holds it");
    }
    if (state == "42501") {
        throw SiteDatabaseError(
            Kind::kNoRight, "the user " + text_or(PQuser(connection_.get()), "?") +
                                " may not read the table log of the site database at " + target_ +
                                " (" + reason +
                                "); grant the user SELECT on log, or connect as "
                                "quorvane_report, the role the site schema makes for reports");
    }
    if (state == "42703") {
        throw SiteDatabaseError(Kind::kColumnType,
                                "the table log of the site database at " + target_ +
                                    " lacks a column the reports read (" + reason +
                                    "); it is not a Quorvane site table");
    }
    throw SiteDatabaseError(Kind::kQuery, std::string(what) + " from the site database at " +
                                              target_ + " failed: " + reason);
}

void SiteConnection::check_log_table() {
    std::string select = "SELECT ";
    for (const ExpectedColumn& column : kLogColumns) {
        if (select.size() > 7) select += ", ";
        select += column.name;
    }
    const SiteResult result = query(select + " FROM log LIMIT 0", {}, "reading the table log");
    for (int index = 0; index < PQnfields(result.get()); ++index) {
        const ExpectedColumn& column = kLogColumns[index];
        const Oid type = PQftype(result.get(), index);
        if (type == column.type) continue;
        const SiteResult name =
            query("SELECT format_type($1::oid, NULL)", {std::to_string(type)}, "naming a type");
        throw SiteDatabaseError(Kind::kColumnType,
                                "the column log." + std::string(column.name) +
                                    " of the site database at " + target_ + " is of type " +
                                    std::string(SiteText(name.get(), 0, 0)) + ", not " +
                                    column.type_name + "; it is not a Quorvane site table");
    }
}

std::string_view SiteText(const PGresult* result, int row, int column) {
    return {PQgetvalue(result, row, column),
            static_cast<std::size_t>(PQgetlength(result, row, column))};
}

std::uint16_t be16_at(const char* at) {
    std::uint16_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return be16toh(value);
}

std::uint32_t be32_at(const char* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return be32toh(value);
}

std::uint64_t be64_at(const char* at) {
    std::uint64_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return be64toh(value);
}

std::int64_t SiteBigint(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column)) return 0;
    return static_cast<std::int64_t>(be64_at(PQgetvalue(result, row, column)));
}

std::int32_t SiteInteger(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column)) return 0;
    return static_cast<std::int32_t>(be32_at(PQgetvalue(result, row, column)));
}

}  // namespace pellory
