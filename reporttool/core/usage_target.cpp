#include "reporttool/core/usage_target.h"

#include <sqlite3.h>

#include <cerrno>

#include "reporttool/core/report_output.h"
#include "reporttool/core/report_writers.h"

namespace pellory {

bool IsLogFile(SQLite::Database& database, const std::filesystem::path& target) {
    const char* log = sqlite3_db_filename(database.getHandle(), "main");
    if (log == nullptr || *log == '\0') return false;
    std::error_code error;
    return std::filesystem::equivalent(target, log, error) && !error;
}

std::FILE* OpenUsageReportFile(SQLite::Database& database, const std::filesystem::path& target) {
    if (IsLogFile(database, target)) {
        throw ReportFileError("the report file is the log database itself", EINVAL);
    }
    return OpenReportFile(target);
}

}  // namespace pellory
