#include "reporttool/core/sqlite_log_source.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <limits>

#include "logformat/log_actions.h"
#include "logformat/log_time.h"
#include "reporttool/core/log_database.h"
#include "reporttool/core/period_query.h"
#include "reporttool/core/row_layout.h"

namespace pellory {

namespace {

using Layout = RowLayout;
// PeriodQuery::kSelect: client_name, client_ip, total_clients, action, time.
constexpr Layout kPeriodLayout{
    .client_ip = 1, .client_name = 0, .time = 4, .action = 3, .total_clients = 2};
constexpr Layout kUsageLayout{
    .position = 0, .client_ip = 1, .client_name = 2, .time = 3, .action = 4, .total_clients = 5};
constexpr Layout kTimeLayout{.time = 0};

// The service's count when it is a whole number from 0 up.
std::optional<int> ClientCount(const SQLite::Column& column) {
    if (column.getType() != SQLITE_INTEGER) return std::nullopt;
    const std::int64_t count = column.getInt64();
    if (count < 0 || count > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(count);
}

class SqliteRows : public LogRows {
public:
    SqliteRows(SQLite::Database& database, const std::string& sql, Layout layout)
        : statement_(database, sql), layout_(layout) {}

    SQLite::Statement& statement() { return statement_; }

    bool next() override {
        if (!statement_.executeStep()) return false;
        if (layout_.position >= 0)
            row_.position = statement_.getColumn(layout_.position).getInt64();
        if (layout_.client_ip >= 0)
            row_.client_ip = TextOf(statement_.getColumn(layout_.client_ip));
        if (layout_.client_name >= 0) {
            row_.client_name = TextOf(statement_.getColumn(layout_.client_name));
        }
        if (layout_.time >= 0) {
            // The type first: reading a blob as text converts it.
            const SQLite::Column time = statement_.getColumn(layout_.time);
            row_.time_is_text = time.getType() == SQLITE_TEXT;
            row_.time = TextOf(time);
        }
        if (layout_.action >= 0) row_.action = TextOf(statement_.getColumn(layout_.action));
        if (layout_.total_clients >= 0) {
            const SQLite::Column count = statement_.getColumn(layout_.total_clients);
            row_.client_count = ClientCount(count);
            row_.total_clients = count.getInt();
        }
        return true;
    }
    const LogRow& row() const override { return row_; }

private:
    SQLite::Statement statement_;
    const Layout layout_;
    LogRow row_;
};

class SqliteSnapshot : public LogSource::Snapshot {
public:
    explicit SqliteSnapshot(SQLite::Database& database) : snapshot_(database) {}

private:
    ReadSnapshot snapshot_;
};

}  // namespace

std::optional<std::filesystem::path> SqliteLogSource::file() const {
    const char* name = sqlite3_db_filename(database_.getHandle(), "main");
    if (name == nullptr || *name == '\0') return std::nullopt;  // a database in memory
    return std::filesystem::path(name);
}

std::unique_ptr<LogSource::Snapshot> SqliteLogSource::snapshot() {
    return std::make_unique<SqliteSnapshot>(database_);
}

std::unique_ptr<LogRows> SqliteLogSource::period_rows(const std::string& first,
                                                      const std::string& last) {
    auto rows = std::make_unique<SqliteRows>(database_, PeriodQuery::kSelect, kPeriodLayout);
    rows->statement().bind(1, first);
    rows->statement().bind(2, last);
    return rows;
}

std::int64_t SqliteLogSource::count_period_rows(const std::string& first, const std::string& last) {
    SQLite::Statement count(database_, PeriodQuery::kCount);
    count.bind(1, first);
    count.bind(2, last);
    count.executeStep();
    return count.getColumn(0).getInt64();
}

std::int64_t SqliteLogSource::look_back_start(const std::string& moment) {
    // Reading from the table's first row is always right, only slower; it is what happens when
    // the table begins after the moment, without the search.
    SQLite::Statement first(database_, "SELECT time FROM Log ORDER BY rowid LIMIT 1");
    if (!first.executeStep() || !(first.getColumn(0).getString() < moment)) return 0;
    // Walks back from the end of the table and stops at the first start or stop row.
    SQLite::Statement anchor(database_,
                             "SELECT rowid FROM Log WHERE action IN (?2, ?3) AND time < ?1 "
                             "ORDER BY rowid DESC LIMIT 1");
    anchor.bind(1, moment);
    anchor.bind(2, std::string(logformat::kServiceStarted));
    anchor.bind(3, std::string(logformat::kServiceStopped));
    return anchor.executeStep() ? anchor.getColumn(0).getInt64() : 0;
}

std::int64_t SqliteLogSource::last_position() {
    SQLite::Statement last(database_, "SELECT max(rowid) FROM Log");
    return last.executeStep() ? last.getColumn(0).getInt64() : 0;
}

std::unique_ptr<LogRows> SqliteLogSource::rows_from(std::int64_t position,
                                                    const std::string& limit) {
    auto rows = std::make_unique<SqliteRows>(
        database_,
        "SELECT rowid, client_ip, client_name, time, action, total_clients"
        " FROM Log WHERE rowid >= ?1 AND time <= ?2 ORDER BY rowid",
        kUsageLayout);
    rows->statement().bind(1, position);
    rows->statement().bind(2, limit);
    return rows;
}

std::vector<NodeStart> SqliteLogSource::starts_after(std::int64_t position,
                                                     const std::vector<std::string>&) {
    SQLite::Statement next(database_,
                           "SELECT time FROM Log WHERE rowid > ?1 AND action = ?2 AND rowid = "
                           "(SELECT min(rowid) FROM Log WHERE rowid > ?1)");
    next.bind(1, position);
    next.bind(2, std::string(logformat::kServiceStarted));
    if (!next.executeStep()) return {};
    return {NodeStart{"", std::string(TextOf(next.getColumn(0)))}};
}

std::unique_ptr<LogRows> SqliteLogSource::unread_odd_times(std::int64_t position,
                                                           const std::string& limit) {
    // SQLite's datetime() with a modifier writes a moment it can read as "YYYY-MM-DD
    // HH:MM:SS", carrying an impossible day or hour over into the next (without a modifier it
    // keeps them): a time is such a text exactly when it is what datetime() makes of it. It is
    // asked only of the rows left out, after the cheap comparisons.
    auto rows = std::make_unique<SqliteRows>(
        database_,
        "SELECT time FROM Log WHERE (rowid < ?1 OR (time <= ?2) IS NOT 1) AND "
        "(typeof(time) <> 'text' OR time IS NOT datetime(time, '+0 days'))",
        kTimeLayout);
    rows->statement().bind(1, position);
    rows->statement().bind(2, limit);
    return rows;
}

}  // namespace pellory
