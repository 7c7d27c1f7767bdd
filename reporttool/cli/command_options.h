#pragma once
// What Pellory's two commands without a window share: reading "--name value" options, the
// day of a period as written on a command line, opening the log to report on, turning a
// report's failures into one line and an exit code, and running a command with that contract.

#include <SQLiteCpp/Database.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "reporttool/core/csv_field.h"
#include "reporttool/core/log_source.h"
#include "reporttool/core/period_dates.h"

namespace pellory::cli {

// Exit codes: the command line cannot be used; the report could not be made.
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// A failure that ends a command: the line to print (without "pellory: ") and the exit code.
struct CommandError {
    std::string message;
    int exit_code;
};

// Throws CommandError{message, exit_code}.
[[noreturn]] void Fail(std::string message, int exit_code);

// Options given as "--name value" or "--name=value", each at most once; "--help" or "-h"
// anywhere asks for the help text.
struct ParsedOptions {
    std::map<std::string, std::string, std::less<>> values;
    bool help = false;

    // The value of `name`, empty when it was not given.
    const std::string& operator[](std::string_view name) const;
};

// Reads argv[1..argc) against the option names accepted (each with its leading "--").
// `help_command` names the command in messages ("pellory" or "pellory usage"). Throws
// CommandError (kExitUsage) for an unknown argument, a missing value or a repeated option.
ParsedOptions ParseOptions(int argc, char** argv, std::initializer_list<std::string_view> names,
                           std::string_view help_command);

// Throws CommandError (kExitUsage) naming the first of `names` that was not given.
void RequireOptions(const ParsedOptions& options, std::initializer_list<std::string_view> names,
                    std::string_view help_command);

// The day `text` of option `option`, written YYYY-MM-DD, as a picker value at 00:00:00, after
// the period rule (PeriodBoundDate) has accepted it. Throws CommandError (kExitUsage) saying
// what is wrong with the writing or with the day.
PickerValue ParseDay(std::string_view option, const std::string& text);

// The encoding of a csv report that `--encoding` asks for (`text`, empty when not given:
// ISO-8859-1). Throws CommandError (kExitUsage) for a name other than iso-8859-1 and utf-8,
// and for an encoding given with a `format` other than csv.
CsvEncoding ParseCsvEncoding(const std::string& text, const std::string& format);

// Throws CommandError (kExitUsage) when the finish day lies before the start day.
void RequireOrderedPeriod(const PickerValue& start, const PickerValue& finish,
                          const std::string& from_text, const std::string& to_text);

// The rows a command reads: a Log.db (--log FILE) or a site's database (--site CONNINFO).
class ChosenSource {
public:
    // Opens what `options` name: exactly one of --log and --site. Throws CommandError:
    // kExitUsage when neither or both are given or the connection string cannot be read,
    // kExitFailure when the log or the site's database cannot be read (OpenCheckedLog, and
    // the site's SiteDatabaseError in one line).
    ChosenSource(const ParsedOptions& options, std::string_view help_command);

    LogSource& source() { return *source_; }
    // The source as messages and the usage page name it: the Log.db's path, or the site's
    // database with its host, port and name.
    const std::string& name() const { return name_; }

private:
    std::optional<SQLite::Database> database_;
    std::unique_ptr<LogSource> source_;
    std::string name_;
};

// Opens the log at `log` read-only and checks that it holds the event table. Throws
// CommandError (kExitFailure) for a log that is missing, a folder, not a database, without the
// table, or left with a change the service did not finish (with what to do about it).
SQLite::Database OpenCheckedLog(const std::string& log);

// Runs `write`, which writes a report read from `log` (a source's name) into `output`, and
// turns its failures into CommandError: an output that is the log itself (kExitUsage), an
// output that cannot be written or a database failure while reading (kExitFailure).
void WriteReport(const std::function<void()>& write, const std::string& log,
                 const std::string& output);

// Runs `command`; a CommandError or any other exception becomes one line "pellory: ..." on
// standard error and its exit code (kExitFailure for other exceptions). Returns the exit code.
int RunCommand(const std::function<void()>& command);

}  // namespace pellory::cli
