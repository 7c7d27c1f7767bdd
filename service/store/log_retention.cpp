#include "service/store/log_retention.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <utility>

#include "logformat/log_table.h"
#include "logformat/log_time.h"

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

}  // namespace

std::string retention_cutoff(std::time_t now, std::uint32_t keep_days) {
    logformat::LogTime midnight = logformat::local_log_time(now);
    midnight.hour = midnight.minute = midnight.second = 0;
    return logformat::LogTime::from_wall_seconds(
               midnight.wall_seconds() - static_cast<std::int64_t>(keep_days) * kSecondsPerDay)
        .text();
}

RetentionPass::RetentionPass(std::string cutoff) : cutoff_(std::move(cutoff)) {}

bool RetentionPass::step(SQLite::Database& database) {
    const std::string table(logformat::kTableName);
    const std::string time(logformat::kTime);
    if (!bounds_known_) {
        if (!database.tableExists(table)) return true;
        // Both ends are found through the table's b-tree, without reading the rows between.
        SQLite::Statement bounds(database, "SELECT min(rowid), max(rowid) FROM " + table);
        bounds.executeStep();
        if (bounds.getColumn(0).isNull()) return true;  // an empty table
        next_rowid_ = bounds.getColumn(0).getInt64();
        last_rowid_ = bounds.getColumn(1).getInt64();
        bounds_known_ = true;
        return false;
    }

    SQLite::Transaction transaction(database);
    // The window ends at its kWindowRows-th row, found through the rowid b-tree alone, or
    // at the pass's last row when fewer rows are left.
    SQLite::Statement window_end(database, "SELECT rowid FROM " + table +
                                               " WHERE rowid >= ?1 AND rowid <= ?2 ORDER BY "
                                               "rowid LIMIT 1 OFFSET " +
                                               std::to_string(kWindowRows - 1));
    window_end.bind(1, next_rowid_);
    window_end.bind(2, last_rowid_);
    const std::int64_t end =
        window_end.executeStep() ? window_end.getColumn(0).getInt64() : last_rowid_;
    window_end.reset();
    // Rows whose time is a time text at all: only these can be placed before the cut-off.
    const std::string timed = " WHERE rowid >= ?1 AND rowid <= ?2 AND " + time + " GLOB '" +
                              std::string(logformat::kTimeTextGlob) + "'";
    SQLite::Statement remove(database, "DELETE FROM " + table + timed + " AND " + time + " < ?3");
    remove.bind(1, next_rowid_);
    remove.bind(2, end);
    remove.bind(3, cutoff_);
    const int removed = remove.exec();
    SQLite::Statement oldest(database, "SELECT min(" + time + ") FROM " + table + timed);
    oldest.bind(1, next_rowid_);
    oldest.bind(2, end);
    oldest.executeStep();
    std::optional<std::string> window_oldest;
    if (!oldest.getColumn(0).isNull()) window_oldest = oldest.getColumn(0).getString();
    transaction.commit();

    // Only once the step is in the file does the pass move on.
    removed_ += static_cast<std::uint64_t>(removed);
    if (window_oldest && (!oldest_kept_ || *window_oldest < *oldest_kept_)) {
        oldest_kept_ = std::move(window_oldest);
    }
    if (end >= last_rowid_) return true;
    next_rowid_ = end + 1;  // below last_rowid_, so it cannot overflow
    return false;
}
