#pragma once
// Pellory's two report writers. No widgets: the dialog and the command line choose the file
// and show the errors. The writers read a log opened with OpenLogReadOnly (log_database.h)
// and select its rows by a period of whole days (period_dates.h).

#include <SQLiteCpp/Database.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "reporttool/core/csv_field.h"
#include "reporttool/core/log_database.h"
#include "reporttool/core/period_dates.h"
#include "reporttool/core/sqlite_log_source.h"

namespace pellory {

// The report file cannot be opened for writing, or writing it fails. what() is the C
// library's text for the error number (strerror), error_number() the number itself.
class ReportFileError : public std::runtime_error {
public:
    ReportFileError(const std::string& message, int error_number)
        : std::runtime_error(message), error_number_(error_number) {}
    int error_number() const noexcept { return error_number_; }

private:
    int error_number_;
};

// The chosen report file is the log itself (the same file through any path or link). what()
// names the file and says to choose another one.
class ReportTargetIsLogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The local time used for the XML creation stamp; tests pass a fixed one.
using ReportClock = std::function<std::time_t()>;
// The current time; the clock of the program.
std::time_t current_time();

// Write the rows of the whole days from start to finish to `target`, created or emptied.
//
// Before `target` is opened, a target that is the log's own file is refused with
// ReportTargetIsLogError; nothing is then opened for writing. Otherwise they throw
// ReportFileError when the target cannot be opened or written, PeriodError when a bound
// cannot be converted, the source's exceptions for database failures (SQLite::Exception,
// SiteDatabaseError). After a failure the target is
// emptied again, so that it holds no half report that could pass for a whole one (a pipe or a
// device cannot be emptied: it keeps what reached it, which is nothing when the query fails
// before the first rows).
//
// The CSV report is written in `encoding` (csv_field.h): ISO-8859-1 unless asked otherwise.
//
// Both stream into the target itself, so the target keeps its owner, mode and links, and
// memory stays flat. The XML writer runs the period query twice in one snapshot of the source
// (first counting the rows, whose number the document declares before the rows). Both run on
// the caller's thread; `source` is borrowed and must not be used by another thread
// meanwhile.
void WriteCsvReport(LogSource& source, PickerValue start, PickerValue finish,
                    const std::filesystem::path& target,
                    CsvEncoding encoding = CsvEncoding::kLatin1);
void WriteXmlReport(LogSource& source, PickerValue start, PickerValue finish,
                    const std::filesystem::path& target, const ReportClock& clock = current_time);

// The same from a Log.db.
inline void WriteCsvReport(SQLite::Database& database, PickerValue start, PickerValue finish,
                           const std::filesystem::path& target,
                           CsvEncoding encoding = CsvEncoding::kLatin1) {
    SqliteLogSource source(database);
    WriteCsvReport(source, start, finish, target, encoding);
}
inline void WriteXmlReport(SQLite::Database& database, PickerValue start, PickerValue finish,
                           const std::filesystem::path& target,
                           const ReportClock& clock = current_time) {
    SqliteLogSource source(database);
    WriteXmlReport(source, start, finish, target, clock);
}

}  // namespace pellory
