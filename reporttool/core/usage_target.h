#pragma once
// The file a usage report is written to, which must never be the log it reads: opening a
// report file empties it.

#include <SQLiteCpp/Database.h>

#include <cstdio>
#include <filesystem>

namespace pellory {

// Whether `target` is the file that `database` has open (same device and inode, so also
// through a symbolic or hard link). False when `target` does not exist. Never throws.
bool IsLogFile(SQLite::Database& database, const std::filesystem::path& target);

// OpenReportFile for a usage report, after refusing the log itself: throws ReportFileError
// (EINVAL, "the report file is the log database itself") before anything is emptied, and as
// OpenReportFile otherwise. The caller owns the file.
std::FILE* OpenUsageReportFile(SQLite::Database& database, const std::filesystem::path& target);

}  // namespace pellory
