#pragma once
// One libpq connection to the site database, opened on first use and opened again after it
// broke. Each statement is sent with its parameters as binary values (addresses and names are
// bytes, any byte included) and its result read whole; a failure throws SiteDatabaseError with
// the server's or libpq's own message, and a connection that broke is dropped so that the next
// call opens a new one.
//
// Every connection is opened with bounds, so that no call hangs on a network that went silent
// or a server that stopped answering: a connect timeout of 3 s and a TCP user timeout and
// keepalives of 5 s (a settings text may override each of them), and each statement's answer
// must come within 5 s, or the connection is closed and the call fails. The server's clock is
// the one that counts (leases use now()).
//
// Threads: one thread at a time; each thread of the site back-end has its own connection.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// A statement or a connection failed. `sqlstate` is the server's code ("42501": the role lacks
// a right), empty when the connection itself failed.
class SiteDatabaseError : public std::runtime_error {
public:
    SiteDatabaseError(const std::string& message, std::string sqlstate)
        : std::runtime_error(message), sqlstate_(std::move(sqlstate)) {}
    const std::string& sqlstate() const { return sqlstate_; }
    bool lacks_privilege() const { return sqlstate_ == "42501"; }
    // Whether the statement surely did not run: it could not be sent (08006), or the server had
    // ended the connection before it (class 57P, e.g. an idle connection ended by a restart).
    // Only such a statement may be sent again without doing its work twice.
    bool surely_not_run() const { return sqlstate_ == "08006" || sqlstate_.rfind("57P", 0) == 0; }

private:
    std::string sqlstate_;
};

// The rows of one result, each field as its bytes (binary results: integers in network
// order; see as_int64()).
class PgResult {
public:
    explicit PgResult(PGresult* result) : result_(result, PQclear) {}
    int rows() const { return PQntuples(result_.get()); }
    bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column); }
    std::string_view bytes(int row, int column) const;
    // A bigint, integer or smallint field of a binary result.
    std::int64_t as_int64(int row, int column) const;
    // The rows a statement changed ("UPDATE 1" gives 1).
    std::int64_t rows_changed() const;

private:
    std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
};

// The parameters of one statement, each a binary value: bytes as bytea or text, integers in
// network order as int8.
class PgParams {
public:
    PgParams& bytes(std::string_view value);
    PgParams& text(std::string_view value);
    PgParams& int64(std::int64_t value);
    PgParams& int32(std::int32_t value);
    // Arrays, sent in PostgreSQL's text form: of texts (each quoted) and of bigints.
    PgParams& text_array(const std::vector<std::string>& elements);
    PgParams& int64_array(const std::vector<std::int64_t>& elements);

    int count() const { return static_cast<int>(values_.size()); }
    const Oid* types() const { return types_.data(); }
    std::vector<const char*> pointers() const;
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    PgParams& add(std::string value, Oid type, int format);

    std::vector<std::string> values_;
    std::vector<Oid> types_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

class PgConnection {
public:
    // `conninfo`: the "SiteDatabase" text, a libpq connection string. `application_name` names
    // the connection in the server's views (pg_stat_activity), for example "quorvane node-a".
    PgConnection(std::string conninfo, std::string application_name);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Opens the connection unless it is open. Throws SiteDatabaseError.
    void open();
    // Runs statements separated by semicolons, without parameters (a schema script). Throws
    // SiteDatabaseError.
    void run_script(const std::string& sql);
    // Runs one statement and returns its result, binary. Opens the
    // connection first when needed. Throws SiteDatabaseError; a broken connection is closed.
    PgResult run(const std::string& sql, const PgParams& params = {});
    // Runs `statements` in one transaction (BEGIN, each, COMMIT), sent together in one round
    // trip (libpq's pipeline mode), and returns each statement's result in order. When one
    // fails, none of them has any effect, and SiteDatabaseError names the failure.
    std::vector<PgResult> run_in_one_transaction(
        const std::vector<std::pair<std::string, PgParams>>& statements);
    // Runs `statements` sent together in one round trip, inside the transaction the caller has
    // begun (or each on its own without one), and returns each one's result in order. Throws
    // SiteDatabaseError when one fails (inside a transaction, the transaction is then lost).
    std::vector<PgResult> run_together(
        const std::vector<std::pair<std::string, PgParams>>& statements);
    // Closes the connection; the next call opens a new one.
    void close() noexcept;
    // Runs ROLLBACK when a transaction is open, and closes the connection when that fails.
    void abandon_transaction() noexcept;

    // How long a statement's answer may take.
    static constexpr std::chrono::seconds kAnswerLimit{5};

private:
    [[noreturn]] void fail(const std::string& what, PGresult* result);
    [[noreturn]] void fail_to_send();
    // Reads every result of the statement sent, within kAnswerLimit; returns the first that
    // failed, or else the last. Throws SiteDatabaseError (the connection closed) when the
    // answer does not come in time or the connection breaks.
    PGresult* await_results();
    // Sends one statement: prepared when `sql` has been prepared on this connection. Throws.
    void send(const std::string& sql, const PgParams& params);
    // The result of the statement sent, or SiteDatabaseError when it failed.
    PgResult answer();
    // Prepares `sql` on this connection unless it is prepared already. Throws.
    void prepare(const std::string& sql, const PgParams& params);
    std::vector<PgResult> run_pipelined(
        const std::vector<std::pair<std::string, PgParams>>& statements, bool own_transaction);
    // Waits (until `deadline`) for the next result and returns it (null: the statement's
    // results have ended). Throws as await_results() does, clearing `kept` first.
    PGresult* next_result(std::chrono::steady_clock::time_point deadline, PGresult* kept);

    std::string conninfo_;
    std::string application_name_;
    PGconn* connection_ = nullptr;
    // The statements prepared on this connection, by their text, with their names.
    std::unordered_map<std::string, std::string> prepared_;
};
