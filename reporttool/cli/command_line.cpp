#include "reporttool/cli/command_line.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "reporttool/cli/command_options.h"
#include "reporttool/cli/usage_command.h"
#include "reporttool/core/report_writers.h"

namespace pellory {

namespace {

constexpr std::string_view kHelp =
    R"(Usage: pellory --log FILE --from YYYY-MM-DD --to YYYY-MM-DD --format csv|xml --output FILE
                      [--encoding iso-8859-1|utf-8]
       pellory --site CONNINFO --from ... (the same, from the site's database)
       pellory --help
       pellory usage ...      (who was signed in when: see pellory usage --help)
       pellory                (without arguments: opens the report dialog)

Writes the event rows of a period of whole days from a Log.db, or from the database that
several Quorvane nodes of a site share, into a report file, without opening a window.

  --log FILE        the Log.db to read; it is opened read-only and never changed
  --site CONNINFO   instead of --log: the site's PostgreSQL database, as a libpq connection
                    string such as "host=pg1 dbname=quorvane user=quorvane_report"; read in
                    one read-only transaction. Keep its password in ~/.pgpass (or PGPASSFILE),
                    not in the string, which other users of the machine can see
  --from DATE       first day of the period, YYYY-MM-DD (from 00:00:00)
  --to DATE         last day of the period, YYYY-MM-DD (up to 23:59:59); not before --from
  --format FORMAT   csv (comma-separated text) or xml (XML Spreadsheet 2003)
  --output FILE     the report file; created, or emptied and rewritten if it exists (it
                    keeps its owner, permissions and links); never the --log file itself
  --encoding NAME   with csv: iso-8859-1 (the default: one byte per character, any character
                    beyond it written as '?') or utf-8 (every character kept, behind a
                    byte-order mark so that spreadsheet programs read it as UTF-8)
  --help            shows this text

Dates from 1900 to 1969 cannot be used; an earlier start date means the start of 1970.
Prints nothing and exits 0 on success. On failure prints one line on standard error and exits
1 (the report could not be made) or 2 (the command line cannot be used). When a report fails,
its file is left empty.
)";

void make_report(int argc, char** argv) {
    const cli::ParsedOptions options = cli::ParseOptions(
        argc, argv, {"--log", "--site", "--from", "--to", "--format", "--output", "--encoding"},
        "pellory");
    if (options.help) {
        print_command_line_help();
        return;
    }
    cli::RequireOptions(options, {"--from", "--to", "--format", "--output"}, "pellory");
    const PickerValue start = cli::ParseDay("--from", options["--from"]);
    const PickerValue finish = cli::ParseDay("--to", options["--to"]);
    const std::string& format = options["--format"];
    if (format != "csv" && format != "xml") {
        cli::Fail("--format must be csv or xml, not '" + format + "'", cli::kExitUsage);
    }
    const CsvEncoding encoding = cli::ParseCsvEncoding(options["--encoding"], format);
    cli::RequireOrderedPeriod(start, finish, options["--from"], options["--to"]);

    const std::string& output = options["--output"];
    cli::ChosenSource log(options, "pellory");
    cli::WriteReport(
        [&] {
            if (format == "csv") {
                WriteCsvReport(log.source(), start, finish, output, encoding);
            } else {
                WriteXmlReport(log.source(), start, finish, output);
            }
        },
        log.name(), output);
}

}  // namespace

void print_command_line_help() {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
}

int run_command_line(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "usage") {
        return run_usage_command(argc - 1, argv + 1);
    }
    return cli::RunCommand([&] { make_report(argc, argv); });
}

}  // namespace pellory
