#pragma once
// One table of the usage analysis as a CSV file: text with "\r\n" line ends (ISO-8859-1, or
// UTF-8 behind a byte-order mark), a line of labels, then one line per entry (the columns of
// usage_columns.h), written through the row report's cell writer.

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "reporttool/core/csv_field.h"
#include "reporttool/core/period_dates.h"
#include "reporttool/core/sqlite_log_source.h"
#include "reporttool/core/usage_report.h"

namespace pellory {

enum class UsageTable {
    kSessions,  // "sessions": one line per session, in the order they ended, open ones last
    kClients,   // "clients": one line per client
    kDaily,     // "daily": one line per day: peak, its moment and the day's counts
    kHourly,    // "hourly": one line per day with the most signed in of each hour
    kNow,       // "now": the sessions open at the chosen moment
    kNodes,     // "nodes": one line per node of a site's database (none for a Log.db)
};

// The table named `name` as above; nullopt for any other name.
std::optional<UsageTable> UsageTableNamed(std::string_view name);

// Analyses the period (AnalyseUsage with `options`; its on_session is replaced) and writes
// `table` to `target` (created or emptied first). The sessions table is written while the rows
// are read, so memory stays flat. Throws ReportTargetIsLogError when the target is the log
// itself (OpenReportFile; nothing is then opened for writing), ReportFileError when the target
// cannot be opened or written, PeriodError and the source's failures as AnalyseUsage; the target is
// then emptied again (a pipe or a device keeps what reached it). The file is written in
// `encoding` (csv_field.h). Caller's thread; `source` is borrowed.
void WriteUsageCsv(LogSource& source, const PickerValue& start, const PickerValue& finish,
                   UsageOptions options, UsageTable table, const std::filesystem::path& target,
                   CsvEncoding encoding = CsvEncoding::kLatin1);
// The same from a Log.db.
inline void WriteUsageCsv(SQLite::Database& database, const PickerValue& start,
                          const PickerValue& finish, UsageOptions options, UsageTable table,
                          const std::filesystem::path& target,
                          CsvEncoding encoding = CsvEncoding::kLatin1) {
    SqliteLogSource source(database);
    WriteUsageCsv(source, start, finish, std::move(options), table, target, encoding);
}

}  // namespace pellory
