#pragma once
// The usage analysis as one self-contained HTML page (UTF-8): no script, no outside link, the
// chart drawn as inline SVG, styles for screen and print. It opens in any browser, and it is
// also well-formed XML.
//
// Sections, in order: the concurrency chart, the daily peaks with the day's counts, the most
// signed in by day and hour, who was signed in at the chosen moment, the clients, and the
// sessions (in the order they ended, open ones last), each table with the columns of
// usage_columns.h; then a footnote on how the numbers come about (usage_analysis.h).
//
// The chart is an <svg class="concurrency"> whose inner plot <svg class="plot"> uses the data
// as coordinates: x is seconds since the period's start, y is minus the number of clients. Its
// <polyline> runs through the chart's points as steps: for each point after the first, first
// (x of the point, y of the point before), then (x of the point, y of the point).

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <string>
#include <utility>

#include "reporttool/core/period_dates.h"
#include "reporttool/core/sqlite_log_source.h"
#include "reporttool/core/usage_report.h"

namespace pellory {

// Analyses the period (AnalyseUsage with `options`; its on_session is replaced) and writes the
// page to `target` (created or emptied first). `log_name` is the log as the page names it.
// Sessions are kept in an anonymous temporary file until the summary above them is written, so
// memory stays flat. Throws ReportFileError (also when the temporary file cannot be made),
// ReportTargetIsLogError, PeriodError and the source's failures as WriteUsageCsv; the target is
// then emptied again (a pipe or a device keeps what reached it). Caller's thread; `source` is
// borrowed.
void WriteUsageHtml(LogSource& source, const PickerValue& start, const PickerValue& finish,
                    UsageOptions options, const std::string& log_name,
                    const std::filesystem::path& target);
// The same from a Log.db.
inline void WriteUsageHtml(SQLite::Database& database, const PickerValue& start,
                           const PickerValue& finish, UsageOptions options,
                           const std::string& log_name, const std::filesystem::path& target) {
    SqliteLogSource source(database);
    WriteUsageHtml(source, start, finish, std::move(options), log_name, target);
}

}  // namespace pellory
