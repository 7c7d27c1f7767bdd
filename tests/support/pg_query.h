#pragma once
// One libpq connection for a test, and its statements' results as text: the test's own view of
// a PostgreSQL database (the site's), independent of the code under test.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace test_support {

using Rows = std::vector<std::vector<std::string>>;

// One connection; each statement's result is checked by the caller.
class PgQuery {
public:
    explicit PgQuery(const std::string& connection_string)
        : connection_(PQconnectdb(connection_string.c_str()), PQfinish) {
        if (PQstatus(connection_.get()) != CONNECTION_OK) {
            ADD_FAILURE() << "cannot connect (" << connection_string
                          << "): " << PQerrorMessage(connection_.get());
        }
    }

    // Runs `sql` (one or several statements) and returns the SQLSTATE of its failure, or the
    // empty text when it succeeded.
    std::string run(const std::string& sql) {
        Result result(PQexec(connection_.get(), sql.c_str()), PQclear);
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return "";
        const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        last_error_ = PQresultErrorMessage(result.get());
        return state != nullptr ? state : "no SQLSTATE";
    }

    // Every row of `sql`, each column as text; a failure fails the test.
    Rows rows(const std::string& sql) {
        Result result(PQexec(connection_.get(), sql.c_str()), PQclear);
        Rows rows;
        if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
            ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result.get());
            return rows;
        }
        for (int row = 0; row < PQntuples(result.get()); ++row) {
            rows.emplace_back();
            for (int column = 0; column < PQnfields(result.get()); ++column) {
                rows.back().push_back(PQgetvalue(result.get(), row, column));
            }
        }
        return rows;
    }

    const std::string& last_error() const { return last_error_; }

private:
    using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
    std::string last_error_;
};

}  // namespace test_support
