#pragma once
// Pellory's usage report without a window:
//
//   pellory usage --log FILE --from YYYY-MM-DD --to YYYY-MM-DD --format html|csv|json
//                 --output FILE [--at "YYYY-MM-DD HH:MM:SS"] [--table TABLE]
//   pellory usage --site CONNINFO ... (the same options; the rows of a site's database)
//   pellory usage --help
//
// Options may also be written as --name=value.

namespace pellory {

// Runs the command line above; argv[0] is "usage". Returns the process exit code, as the row
// report's command line does: 0 when the report was written (nothing is printed) or the help
// was shown; 2 for a command line that cannot be used (unknown or missing option, malformed
// date, moment, format or table, a date the period rule refuses, a finish before the start,
// --table with another format than csv, an output that is the log itself, --log with --site or
// neither, a connection string that cannot be read); 1 when the report could not be made
// (database missing, unreadable or not a Log.db, a site database that cannot be reached, that
// refuses the user or lacks the table log or its columns, output not writable, a database
// failure while reading). Every failure prints one line on standard error, beginning
// with "pellory: ". Nothing is written to the output file before the command line and the
// database have been checked. Main thread.
int run_usage_command(int argc, char** argv);

}  // namespace pellory
