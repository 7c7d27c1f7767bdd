#include "reporttool/core/log_database.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "reporttool/core/period_query.h"

namespace pellory {

namespace {

// Busy timeout of a report's connection: long enough to outlast one append of the service.
constexpr int kReportBusyTimeoutMs = 5000;

}  // namespace

SQLite::Database OpenLogReadOnly(const std::filesystem::path& path) {
    // A report's connection is used by one thread at a time, so SQLite need not lock it on
    // every call (a lock per column read shows in a report's profile).
    return SQLite::Database(path.string(), SQLite::OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            kReportBusyTimeoutMs);
}

void CheckLogTable(SQLite::Database& database) {
    // Preparing reads the schema: it fails for a file that is not a database and for a
    // database without the table or its columns. Nothing is stepped.
    SQLite::Statement probe(database, PeriodQuery::kSelect);
}

bool IsUnfinishedLogChange(const SQLite::Exception& error) {
    return error.getExtendedErrorCode() == SQLITE_READONLY_ROLLBACK;
}

std::string LogErrorText(const SQLite::Exception& error) {
    if (!IsUnfinishedLogChange(error)) return error.what();
    return "The log holds a change that the Quorvane service began and did not finish: the "
           "service was stopped in the middle of writing. Only the service can complete the "
           "recovery of the log. Start the Quorvane service that writes this log, then make the "
           "report again. (SQLite: " +
           std::string(error.what()) + ")";
}

std::string_view TextOf(const SQLite::Column& column) {
    const char* text = column.getText();
    return {text, static_cast<std::size_t>(column.getBytes())};
}

ReadSnapshot::ReadSnapshot(SQLite::Database& database) : database_(database) {
    if (sqlite3_get_autocommit(database_.getHandle()) != 0) {
        database_.exec("BEGIN");
        began_ = true;
    }
}

ReadSnapshot::~ReadSnapshot() {
    if (began_) sqlite3_exec(database_.getHandle(), "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace pellory
