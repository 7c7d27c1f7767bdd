#pragma once
// The whole usage analysis as one JSON document (UTF-8), for other tools:
//
//   {"period": {"from": "YYYY-MM-DD", "to": "YYYY-MM-DD"},
//    "sessions": [{"client_ip", "client_name", "signed_in", "signed_out" (null while open),
//                  "seconds", "end_reason" (null while open), "began_before_period"}, ...],
//    "concurrency": [{"time", "clients"}, ...],
//    "days": [{"date", "peak", "peak_time", "hours": [24 numbers, null where not seen],
//              "sign_ins", "refusals", "unknown_commands", "failed_handshakes"}, ...],
//    "clients": [{"client_ip", "client_name", "sessions", "seconds", "longest_seconds",
//                 "refusals", "keep_alive_drops", "network_drops", "unknown_commands",
//                 "failed_handshakes"}, ...],
//    "now": "...", "at": "...",
//    "signed_in_at": [{"client_ip", "client_name", "signed_in", "seconds"}, ...],
//    "rows_read": N, "rows_with_bad_time": N}
//
// Times are the log's local wall-clock texts "YYYY-MM-DD HH:MM:SS"; durations are seconds.
// Stored text is decoded as the reports always do (bytes that are not UTF-8 as Latin-1).

#include <SQLiteCpp/Database.h>

#include <filesystem>

#include "reporttool/core/usage_analysis.h"

namespace pellory {

// Analyses the period (AnalyseUsage with `options`; its on_session is replaced) and writes the
// document to `target` (created or emptied first); sessions are written while the rows are
// read. Throws ReportTargetIsLogError, ReportFileError, PeriodError and SQLite::Exception as
// WriteUsageCsv; the target is then emptied again (a pipe or a device keeps what reached it).
// Caller's thread; `database` is borrowed.
void WriteUsageJson(SQLite::Database& database, const PickerValue& start, const PickerValue& finish,
                    UsageOptions options, const std::filesystem::path& target);

}  // namespace pellory
