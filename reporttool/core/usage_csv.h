#pragma once
// One table of the usage analysis as a CSV file: 8-bit text with "\r\n" line ends, a line of
// labels, then one line per entry (the columns of usage_columns.h), written through the row
// report's cell writer.

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "reporttool/core/period_dates.h"
#include "reporttool/core/usage_report.h"

namespace pellory {

enum class UsageTable {
    kSessions,  // "sessions": one line per session, in the order they ended, open ones last
    kClients,   // "clients": one line per client
    kDaily,     // "daily": one line per day: peak, its moment and the day's counts
    kHourly,    // "hourly": one line per day with the most signed in of each hour
    kNow,       // "now": the sessions open at the chosen moment
};

// The table named `name` as above; nullopt for any other name.
std::optional<UsageTable> UsageTableNamed(std::string_view name);

// Analyses the period (AnalyseUsage with `options`; its on_session is replaced) and writes
// `table` to `target` (created or emptied first). The sessions table is written while the rows
// are read, so memory stays flat. Throws ReportTargetIsLogError when the target is the log
// itself (OpenReportFile; nothing is then opened for writing), ReportFileError when the target
// cannot be opened or written, PeriodError and SQLite::Exception as AnalyseUsage; the target then
// keeps the lines written before the failure.
// Caller's thread; `database` is borrowed.
void WriteUsageCsv(SQLite::Database& database, const PickerValue& start, const PickerValue& finish,
                   UsageOptions options, UsageTable table, const std::filesystem::path& target);

}  // namespace pellory
