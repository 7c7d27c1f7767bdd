#pragma once
// The rows of a Log.db (log_source.h): its table LOG through a borrowed SQLite connection,
// as the reports have always read it.

#include <SQLiteCpp/Database.h>

#include <optional>
#include <utility>

#include "reporttool/core/log_source.h"

namespace pellory {

// Reads `database` (borrowed, or owned when moved in; opened with OpenLogReadOnly,
// log_database.h). Rows carry no node. The period's rows are selected by PeriodQuery's
// statement; a snapshot is a read transaction (ReadSnapshot). Throws SQLite::Exception.
class SqliteLogSource : public LogSource {
public:
    explicit SqliteLogSource(SQLite::Database& database) : database_(database) {}
    explicit SqliteLogSource(SQLite::Database&& database)
        : owned_(std::move(database)), database_(*owned_) {}

    std::optional<std::filesystem::path> file() const override;
    bool has_nodes() const override { return false; }
    std::unique_ptr<Snapshot> snapshot() override;

    std::unique_ptr<LogRows> period_rows(const std::string& first,
                                         const std::string& last) override;
    std::int64_t count_period_rows(const std::string& first, const std::string& last) override;

    std::int64_t look_back_start(const std::string& moment) override;
    std::int64_t last_position() override;
    std::unique_ptr<LogRows> rows_from(std::int64_t position, const std::string& limit) override;
    std::vector<NodeStart> starts_after(std::int64_t position,
                                        const std::vector<std::string>& nodes) override;
    std::unique_ptr<LogRows> unread_odd_times(std::int64_t position,
                                              const std::string& limit) override;

private:
    std::optional<SQLite::Database> owned_;  // before database_, which may refer to it
    SQLite::Database& database_;
};

}  // namespace pellory
