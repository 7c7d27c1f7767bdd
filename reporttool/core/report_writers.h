#pragma once
// Pellory's report core: the period query over LOG and the two report writers. No widgets:
// the dialog and the command line choose the file and show the errors.

#include <SQLiteCpp/Database.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace pellory {

// The value of a date picker: the chosen calendar date and the time of day the dialog was
// constructed at. Only the date takes part in the period; the time of day is carried along.
struct PickerValue {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// A period bound that cannot be turned into a day of the table: a date in 1900-1969, fields
// out of range, or a date the C library cannot represent. what() names the date and the
// reason; code() is "E_FAIL" or "E_INVALIDARG".
class PeriodError : public std::runtime_error {
public:
    PeriodError(const std::string& message, std::string code)
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// The report file cannot be opened for writing. what() is the C library's text for the
// error number (strerror), error_number() the number itself.
class ReportFileError : public std::runtime_error {
public:
    ReportFileError(const std::string& message, int error_number)
        : std::runtime_error(message), error_number_(error_number) {}
    int error_number() const noexcept { return error_number_; }

private:
    int error_number_;
};

// The local time used for the XML creation stamp; tests pass a fixed one.
using ReportClock = std::function<std::time_t()>;
std::time_t current_time();

// Opens a Log.db read-only (never creates it) with a busy timeout of a few seconds, so that a
// report waits for the service's append instead of failing. Throws SQLite::Exception.
SQLite::Database OpenLogReadOnly(const std::filesystem::path& path);

// Makes sure that `database` is a Log.db the reports can read: a SQLite database with a table
// LOG holding the columns the period query selects. Reads only the schema. Throws
// SQLite::Exception with SQLite's message otherwise ("file is not a database", "no such
// table: Log", "no such column: ...").
void CheckLogTable(SQLite::Database& database);

// The bound date of a picker value, "YYYY-MM-DD": the value's fields read as local time (the
// C library decides daylight saving), turned into calendar time and back into the local date.
// A year before 1900 stands for calendar time 0, that is the local date of 1970-01-01 00:00:00
// UTC. Throws PeriodError "E_FAIL" for a year from 1900 to 1969 or fields out of range, and
// "E_INVALIDARG" when the C library cannot represent the time or its date lies after
// 9999-12-31 (the period is selected by comparing four-digit years as text). Reads the TZ
// setting; any thread as long as nobody changes TZ meanwhile.
std::string PeriodBoundDate(const PickerValue& value);

// The date as reports show it: day, month and year without leading zeros, "5.3.2024".
std::string DisplayDate(const PickerValue& value);

// Write the rows of the whole days from start to finish to `target` (created or emptied).
// Throw ReportFileError when the target cannot be opened or written, PeriodError when a bound
// cannot be converted, SQLite::Exception for database failures; what the target holds then
// follows the writer's rules (CSV: the lines written before the failure; XML: empty).
//
// The CSV writer streams straight into the target. The XML writer empties the target, streams
// the document into a temporary file beside it and renames that over the target at the end,
// so a reader never sees half a document and memory stays flat; it runs the period query
// twice in one read transaction (first counting the rows, whose number the document declares
// before the rows). Both run on the caller's thread; `database` is borrowed and must not be
// used by another thread meanwhile.
void WriteCsvReport(SQLite::Database& database, PickerValue start, PickerValue finish,
                    const std::filesystem::path& target);
void WriteXmlReport(SQLite::Database& database, PickerValue start, PickerValue finish,
                    const std::filesystem::path& target, const ReportClock& clock = current_time);

}  // namespace pellory
