#include "service/site/pg_connection.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cstring>

namespace {

// PostgreSQL's type numbers for the parameters sent (pg_type.oid).
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kTextArray = 1009;
constexpr Oid kInt8Array = 1016;

std::string without_trailing_newline(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool is_failure(PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
}

}  // namespace

std::string_view PgResult::bytes(int row, int column) const {
    return {PQgetvalue(result_.get(), row, column),
            static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

std::int64_t PgResult::as_int64(int row, int column) const {
    const std::string_view value = bytes(row, column);
    std::uint64_t number = 0;
    for (const char byte : value) number = (number << 8) | static_cast<unsigned char>(byte);
    // Sign-extend the shorter integer types.
    const unsigned bits = static_cast<unsigned>(value.size()) * 8;
    if (bits > 0 && bits < 64 && (number >> (bits - 1)) != 0) number |= ~0ULL << bits;
    return static_cast<std::int64_t>(number);
}

std::int64_t PgResult::rows_changed() const {
    const char* changed = PQcmdTuples(result_.get());
    return changed == nullptr || *changed == '\0' ? 0 : std::stoll(changed);
}

PgParams& PgParams::add(std::string value, Oid type, int format) {
    lengths_.push_back(static_cast<int>(value.size()));
    values_.push_back(std::move(value));
    types_.push_back(type);
    formats_.push_back(format);
    return *this;
}

PgParams& PgParams::bytes(std::string_view value) {
    return add(std::string(value), kBytea, 1);
}

PgParams& PgParams::text(std::string_view value) {
    return add(std::string(value), kText, 1);
}

PgParams& PgParams::int64(std::int64_t value) {
    std::string bytes(8, '\0');
    const auto number = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>(number >> (56 - 8 * i));
    return add(std::move(bytes), kInt8, 1);
}

PgParams& PgParams::int32(std::int32_t value) {
    const std::uint32_t network = htonl(static_cast<std::uint32_t>(value));
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &network, 4);
    return add(std::move(bytes), kInt4, 1);
}

PgParams& PgParams::text_array(const std::vector<std::string>& elements) {
    std::string literal = "{";
    for (const std::string& element : elements) {
        if (literal.size() > 1) literal += ',';
        literal += '"';
        for (const char c : element) {
            if (c == '"' || c == '\\') literal += '\\';
            literal += c;
        }
        literal += '"';
    }
    return add(literal + '}', kTextArray, 0);
}

PgParams& PgParams::int64_array(const std::vector<std::int64_t>& elements) {
    std::string literal = "{";
    for (const std::int64_t element : elements) {
        if (literal.size() > 1) literal += ',';
        literal += std::to_string(element);
    }
    return add(literal + '}', kInt8Array, 0);
}

std::vector<const char*> PgParams::pointers() const {
    std::vector<const char*> pointers;
    pointers.reserve(values_.size());
    for (const std::string& value : values_) pointers.push_back(value.data());
    return pointers;
}

PgConnection::PgConnection(std::string conninfo, std::string application_name)
    : conninfo_(std::move(conninfo)), application_name_(std::move(application_name)) {}

PgConnection::~PgConnection() {
    close();
}

void PgConnection::open() {
    // A connection the server ended while it was idle (a restart, an administrator) has its
    // farewell waiting in the socket, where an idle connection has nothing to read: it is
    // replaced before a statement is lost on it.
    if (connection_ != nullptr) {
        pollfd socket{PQsocket(connection_), POLLIN, 0};
        if (PQstatus(connection_) != CONNECTION_OK || poll(&socket, 1, 0) != 0) close();
    }
    if (connection_ != nullptr) return;
    // The bounds come first, so that the settings text, expanded from "dbname", overrides them.
    const char* keywords[] = {
        "connect_timeout",  "tcp_user_timeout", "keepalives_idle", "keepalives_interval",
        "keepalives_count", "application_name", "dbname",          nullptr};
    const char* values[] = {
        "3", "5000", "5", "1", "3", application_name_.c_str(), conninfo_.c_str(), nullptr};
    PGconn* connection = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
    if (connection == nullptr) throw SiteDatabaseError("out of memory for a connection", "");
    if (PQstatus(connection) != CONNECTION_OK) {
        const std::string message = without_trailing_newline(PQerrorMessage(connection));
        PQfinish(connection);
        throw SiteDatabaseError("the site database cannot be reached: " + message, "");
    }
    connection_ = connection;
}

void PgConnection::send(const std::string& sql, const PgParams& params) {
    const std::vector<const char*> pointers = params.pointers();
    const auto found = prepared_.find(sql);
    const int sent =
        found == prepared_.end()
            ? PQsendQueryParams(connection_, sql.c_str(), params.count(), params.types(),
                                pointers.data(), params.lengths(), params.formats(),
                                /*resultFormat=*/1)
            : PQsendQueryPrepared(connection_, found->second.c_str(), params.count(),
                                  pointers.data(), params.lengths(), params.formats(),
                                  /*resultFormat=*/1);
    if (sent == 0) fail_to_send();
}

PgResult PgConnection::answer() {
    PGresult* result = await_results();
    if (is_failure(result)) fail("a statement of the site database failed", result);
    return PgResult(result);
}

PgResult PgConnection::run(const std::string& sql, const PgParams& params) {
    open();
    send(sql, params);
    return answer();
}

void PgConnection::run_script(const std::string& sql) {
    open();
    if (PQsendQuery(connection_, sql.c_str()) == 0) fail_to_send();
    answer();
}

PGresult* PgConnection::next_result(std::chrono::steady_clock::time_point deadline,
                                    PGresult* kept) {
    while (PQisBusy(connection_) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            PQclear(kept);
            close();
            throw SiteDatabaseError("the site database did not answer within " +
                                        std::to_string(kAnswerLimit.count()) + " s",
                                    "");
        }
        pollfd socket{PQsocket(connection_), POLLIN, 0};
        poll(&socket, 1, static_cast<int>(left.count()));
        if (PQconsumeInput(connection_) == 0) {
            PQclear(kept);
            fail("the connection to the site database broke", nullptr);
        }
    }
    return PQgetResult(connection_);
}

PGresult* PgConnection::await_results() {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    PGresult* kept = nullptr;
    for (;;) {
        PGresult* result = next_result(deadline, kept);
        if (result == nullptr) break;
        if (kept != nullptr && is_failure(kept)) {
            PQclear(result);
        } else {
            PQclear(kept);
            kept = result;
        }
    }
    return kept;
}

std::vector<PgResult> PgConnection::run_in_one_transaction(
    const std::vector<std::pair<std::string, PgParams>>& statements) {
    return run_pipelined(statements, /*own_transaction=*/true);
}

std::vector<PgResult> PgConnection::run_together(
    const std::vector<std::pair<std::string, PgParams>>& statements) {
    return run_pipelined(statements, /*own_transaction=*/false);
}

std::vector<PgResult> PgConnection::run_pipelined(
    const std::vector<std::pair<std::string, PgParams>>& statements, bool own_transaction) {
    open();
    // The statements of a pipeline come again and again (a sign-in, a release): each is parsed
    // and planned once per connection.
    for (const auto& [sql, params] : statements) prepare(sql, params);
    if (PQenterPipelineMode(connection_) == 0) fail_to_send();
    // Everything is sent before anything is read: one round trip, one commit.
    const std::size_t first = own_transaction ? 1 : 0;
    if (own_transaction) send("BEGIN", {});
    for (const auto& [sql, params] : statements) send(sql, params);
    if (own_transaction) send("COMMIT", {});
    if (PQpipelineSync(connection_) == 0) fail_to_send();

    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    std::vector<PgResult> results;
    PGresult* failure = nullptr;
    for (std::size_t query = 0; query < statements.size() + 2 * first; ++query) {
        // Each statement's result, then the end of its results.
        for (PGresult* result = next_result(deadline, failure); result != nullptr;
             result = next_result(deadline, failure)) {
            if (failure == nullptr && is_failure(result)) {
                failure = result;
            } else if (query >= first && query < statements.size() + first && !is_failure(result)) {
                results.emplace_back(result);
            } else {
                PQclear(result);
            }
        }
    }
    PGresult* sync = next_result(deadline, failure);
    PQclear(sync);
    PQexitPipelineMode(connection_);
    if (failure != nullptr) fail("a statement of the site database failed", failure);
    return results;
}

void PgConnection::fail_to_send() {
    const std::string message = without_trailing_newline(PQerrorMessage(connection_));
    close();
    throw SiteDatabaseError("a statement could not be sent to the site database: " + message,
                            "08006");
}

void PgConnection::fail(const std::string& what, PGresult* result) {
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string sqlstate = state != nullptr ? state : "";
    std::string message = without_trailing_newline(result != nullptr ? PQresultErrorMessage(result)
                                                                     : PQerrorMessage(connection_));
    if (message.empty()) message = without_trailing_newline(PQerrorMessage(connection_));
    PQclear(result);
    if (PQstatus(connection_) != CONNECTION_OK) close();
    throw SiteDatabaseError(what + ": " + message, std::move(sqlstate));
}

void PgConnection::abandon_transaction() noexcept {
    if (connection_ == nullptr) return;
    if (PQtransactionStatus(connection_) == PQTRANS_IDLE) return;
    try {
        run("ROLLBACK");
    } catch (...) {
        close();
    }
}

void PgConnection::prepare(const std::string& sql, const PgParams& params) {
    if (prepared_.contains(sql)) return;
    const std::string name = "q" + std::to_string(prepared_.size() + 1);
    PGresult* result =
        PQprepare(connection_, name.c_str(), sql.c_str(), params.count(), params.types());
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
        fail("a statement of the site database could not be prepared", result);
    }
    PQclear(result);
    prepared_.emplace(sql, name);
}

void PgConnection::close() noexcept {
    if (connection_ != nullptr) PQfinish(connection_);
    connection_ = nullptr;
    prepared_.clear();
}
