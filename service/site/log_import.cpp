#include "service/site/log_import.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <limits>
#include <stdexcept>

#include "logformat/log_table.h"
#include "service/site/site_log_rows.h"
#include "service/site/site_schema_setup.h"

namespace {

constexpr int kBatchRows = 1000;
// A node's own rows are numbered from 2^32 on (site_spool.h); imported rows stay below.
constexpr std::int64_t kHighestImportedRowid = (std::int64_t{1} << 32) - 1;

std::string bytes_of(const SQLite::Column& column) {
    return std::string(static_cast<const char*>(column.getBlob()),
                       static_cast<std::size_t>(column.getBytes()));
}

// Why the row cannot go into the site table as it is; empty when it can.
std::string unfit(const SQLite::Statement& row) {
    const std::int64_t rowid = row.getColumn(0).getInt64();
    if (rowid < 1 || rowid > kHighestImportedRowid) return "its rowid is beyond 4294967295";
    for (int column = 1; column <= 5; ++column) {
        if (row.getColumn(column).isNull()) return "a field is NULL";
    }
    const SQLite::Column total = row.getColumn(5);
    if (!total.isInteger() || total.getInt64() < std::numeric_limits<std::int32_t>::min() ||
        total.getInt64() > std::numeric_limits<std::int32_t>::max()) {
        return "total_clients is no whole number a site row can hold";
    }
    return {};
}

}  // namespace

LogImportResult import_log(const std::filesystem::path& log_db, PgConnection& site,
                           const std::string& node) {
    if (!std::filesystem::exists(log_db)) {
        throw std::runtime_error(log_db.string() + " does not exist");
    }
    std::optional<SQLite::Database> database;
    try {
        database.emplace(log_db.string(), SQLite::OPEN_READONLY);
        database->setBusyTimeout(5000);
    } catch (const std::exception& error) {
        throw std::runtime_error(log_db.string() + " cannot be opened: " + error.what());
    }
    ensure_site_schema(site);
    LogImportResult result;
    std::int64_t after = 0;
    for (;;) {
        SiteLogRows batch;
        int taken = 0;
        try {
            std::string columns = "rowid";
            for (const auto& column : logformat::kColumns) {
                columns += ", " + std::string(column.name);
            }
            SQLite::Statement rows(*database, "SELECT " + columns + " FROM " +
                                                  std::string(logformat::kTableName) +
                                                  " WHERE rowid > ? ORDER BY rowid LIMIT " +
                                                  std::to_string(kBatchRows));
            rows.bind(1, after);
            while (rows.executeStep()) {
                ++taken;
                after = rows.getColumn(0).getInt64();
                if (const std::string why = unfit(rows); !why.empty()) {
                    result.left_out.push_back("rowid " + std::to_string(after) + ": " + why);
                    continue;
                }
                batch.add(bytes_of(rows.getColumn(1)), bytes_of(rows.getColumn(2)),
                          bytes_of(rows.getColumn(3)), bytes_of(rows.getColumn(4)),
                          rows.getColumn(5).getInt64(), node, after);
            }
        } catch (const std::exception& error) {
            throw std::runtime_error("the rows of " + log_db.string() +
                                     " cannot be read: " + error.what());
        }
        if (taken == 0) break;
        result.read += taken;
        site.run("BEGIN");
        const std::int64_t added = batch.insert(site);
        site.run("COMMIT");
        result.added += added;
        result.already_there += taken - added;
    }
    result.already_there -= static_cast<std::int64_t>(result.left_out.size());
    return result;
}
