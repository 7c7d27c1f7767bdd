#pragma once
// Pellory's connection to a site's database (PostgreSQL, through libpq): opened read-only in
// one repeatable-read transaction, so that every statement sees the same rows, with each
// failure told in one line that says what went wrong and what to do.

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellory {

// A failure of the site's database. what() is one line for the user; it never holds a
// password.
class SiteDatabaseError : public std::runtime_error {
public:
    enum class Kind {
        kConnectionString,  // the connection string cannot be read
        kUnreachable,       // no server answers where the connection string points
        kAuthentication,    // the server refused the user (password, role, pg_hba.conf)
        kNoDatabase,        // the server has no such database
        kNoTable,           // the database has no table log
        kNoRight,           // the user may not read the table log
        kColumnType,        // log lacks a column, or one is of another type
        kQuery,             // a statement failed while reading
    };
    SiteDatabaseError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// A statement's result, freed with PQclear.
using SiteResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// One connection. Not for several threads at once.
class SiteConnection {
public:
    ~SiteConnection();
    // Connects with `connection_string` (a libpq connection string or URI), begins a read-only
    // repeatable-read transaction and checks that the table log holds the columns the reports
    // read, each of its type. Throws SiteDatabaseError.
    explicit SiteConnection(const std::string& connection_string);

    // Runs `sql` with `parameters` (as texts) and returns its rows in binary form. Throws
    // SiteDatabaseError (kQuery) naming `what` when the statement fails.
    SiteResult query(const std::string& sql, const std::vector<std::string>& parameters,
                     std::string_view what);
    // Streams the rows of `select` (a SELECT without parameters: write values with
    // literal()) in COPY's binary form: begin_copy() starts it, next_copy_row() hands out one
    // row at a time, freed at the next call, until it returns nullptr at the end; end_copy()
    // stops a stream before its end (asking the server to cancel it) and waits for its end.
    // Nothing else may run on the connection in between. Throw as query(); end_copy() never.
    void begin_copy(const std::string& select, std::string_view what);
    // The next row's bytes (field count, then each field's length and bytes); `size` is set
    // to their number.
    const char* next_copy_row(int& size, std::string_view what);
    void end_copy() noexcept;
    // `text` as an SQL string literal, quoted and escaped for this connection.
    std::string literal(const std::string& text);

    // Where the connection points, for messages: "host:port, database NAME".
    const std::string& target() const { return target_; }

private:
    // Checks the columns of log: names, order of none, types. Throws SiteDatabaseError.
    void check_log_table();
    // Returns `result` when it holds rows or a completed command; otherwise throws the
    // SiteDatabaseError that its SQLSTATE tells, naming `what`.
    SiteResult checked(SiteResult result, std::string_view what);

    std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
    std::string target_;
    char* copy_row_ = nullptr;  // the row next_copy_row() handed out last
    bool copying_ = false;
};

// The integers of PostgreSQL's binary forms (a result's field, a COPY row's parts), which are
// big-endian, at `at`.
std::uint16_t be16_at(const char* at);
std::uint32_t be32_at(const char* at);
std::uint64_t be64_at(const char* at);

// Fields of a binary result row: a text or bytea as its bytes (pointing into the result), the
// numbers as values (0 for NULL).
std::string_view SiteText(const PGresult* result, int row, int column);
std::int64_t SiteBigint(const PGresult* result, int row, int column);
std::int32_t SiteInteger(const PGresult* result, int row, int column);

}  // namespace pellory
