#pragma once
// Pellory without a window: writes one report for scheduled jobs.
//
//   pellory --log FILE --from YYYY-MM-DD --to YYYY-MM-DD --format csv|xml --output FILE
//           [--encoding iso-8859-1|utf-8]
//   pellory --site CONNINFO ... (the same options; the rows of a site's database)
//   pellory --help
//   pellory usage ...   (the usage report: reporttool/cli/usage_command.h)
//
// Options may also be written as --name=value.

namespace pellory {

// Runs the command line above. Returns the process exit code: 0 when the report was written
// (nothing is printed) or the help was shown; 2 for a command line that cannot be used
// (unknown or missing option, malformed date or format, a date the period rule refuses, a
// finish before the start, an encoding with xml or of another name, an output that is the log
// file itself, --log with --site or neither, a connection string that cannot be read), 1 when
// the report could not be made (database missing, unreadable or not a Log.db, a change the
// service left unfinished in the log, a site database that cannot be reached, that refuses the
// user or lacks the table log or its columns, output not writable, a database failure while
// reading). Every failure
// prints one line on standard error, beginning with "pellory: ". Nothing is written to the
// output file before the command line and the database have been checked, and the log is
// never written. Main thread.
int run_command_line(int argc, char** argv);

// Writes the help text (what the options mean) to standard output.
void print_command_line_help();

}  // namespace pellory
