#pragma once
// The whole usage analysis as one JSON document (UTF-8), for other tools:
//
//   {"period": {"from": "YYYY-MM-DD", "to": "YYYY-MM-DD"},
//    "sessions": [{"client_ip", "client_name", "signed_in", "signed_out" (null while open),
//                  "seconds", "end_reason" (null while open), "began_before_period",
//                  "restarted_at" (null unless a restart after a crash ended it)}, ...],
//    "concurrency": [{"time", "clients"}, ...],
//    "days": [{"date", "peak", "peak_time", "sign_ins", "refusals", "unknown_commands",
//              "failed_handshakes", "hours": [24 numbers, null where not seen]}, ...],
//    "clients": [{"client_ip", "client_name", "sessions", "seconds", "longest_seconds",
//                 "refusals", "keep_alive_drops", "network_drops", "unknown_commands",
//                 "failed_handshakes"}, ...],
//    "nodes": [{"node", "sessions", "starts", "crashes", "lost_sessions"}, ...] (from a
//              site's database only),
//    "now": "...", "at": "...",
//    "signed_in_at": [{"client_ip", "client_name", "signed_in", "seconds"}, ...],
//    "rows_read": N, "rows_with_bad_time": N}
//
// The members of sessions, days, clients, nodes and signed_in_at are the columns of
// usage_columns.h.
// Times are the log's local wall-clock texts "YYYY-MM-DD HH:MM:SS"; durations are seconds.
// Stored text is decoded as the reports always do (bytes that are not UTF-8 as Latin-1).
//
// How the numbers come about (usage_analysis.h):
// - peak, hours and concurrency are the service's own count of signed-in clients
//   (total_clients) after each row; a row whose count is NULL counts the sessions open after
//   it, and after a "Service_Stopped" row nobody is signed in;
// - a number that ended at the first second of a day, an hour or a chart step does not count
//   for it; the chart's last point is the period's last second (or "now"), with the number
//   then;
// - after a crash (a "Service_Started" row with no "Service_Stopped" row before it) the
//   sessions open at the crash end at the last row the crashed service wrote, with the
//   end_reason "service restarted" and the restart's time in restarted_at; the time the
//   service was down is nobody's signed-in time and counts toward no peak.

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <utility>

#include "reporttool/core/period_dates.h"
#include "reporttool/core/sqlite_log_source.h"
#include "reporttool/core/usage_report.h"

namespace pellory {

// Analyses the period (AnalyseUsage with `options`; its on_session is replaced) and writes the
// document to `target` (created or emptied first); sessions are written while the rows are
// read. Throws ReportTargetIsLogError, ReportFileError, PeriodError and the source's failures as
// WriteUsageCsv; the target is then emptied again (a pipe or a device keeps what reached it).
// Caller's thread; `source` is borrowed.
void WriteUsageJson(LogSource& source, const PickerValue& start, const PickerValue& finish,
                    UsageOptions options, const std::filesystem::path& target);
// The same from a Log.db.
inline void WriteUsageJson(SQLite::Database& database, const PickerValue& start,
                           const PickerValue& finish, UsageOptions options,
                           const std::filesystem::path& target) {
    SqliteLogSource source(database);
    WriteUsageJson(source, start, finish, std::move(options), target);
}

}  // namespace pellory
