#include "reporttool/cli/usage_command.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "reporttool/cli/command_options.h"
#include "reporttool/core/usage_csv.h"
#include "reporttool/core/usage_html.h"
#include "reporttool/core/usage_json.h"

namespace pellory {

namespace {

constexpr std::string_view kHelp =
    R"(Usage: pellory usage --log FILE --from YYYY-MM-DD --to YYYY-MM-DD --format html|csv|json
                     --output FILE [--at "YYYY-MM-DD HH:MM:SS"] [--table TABLE]
                     [--encoding iso-8859-1|utf-8]
       pellory usage --site CONNINFO --from ...   (the same, over a site's nodes)
       pellory usage --help

Tells from a Log.db who was signed in when and for how long, how many at once at the peak,
and who was signed in at a moment, for a period of whole days.

  --log FILE        the Log.db to read; it is opened read-only and never changed
  --site CONNINFO   instead of --log: the site's PostgreSQL database (libpq connection string,
                    password in ~/.pgpass); the sessions of every node, the site's count, and
                    each node's sessions, restarts and lost sessions
  --from DATE       first day of the period, YYYY-MM-DD (from 00:00:00)
  --to DATE         last day of the period, YYYY-MM-DD (up to 23:59:59); not before --from
  --format FORMAT   html (one page with a chart, for reading and printing), csv (one table)
                    or json (everything, for other tools)
  --output FILE     the report file; created, or replaced if it exists
  --at MOMENT       who was signed in at this local time, "YYYY-MM-DD HH:MM:SS"; default now
  --table TABLE     with csv: sessions (the default), clients, daily, hourly, now, or nodes
                    (each node of a site, with --site)
  --encoding NAME   with csv: iso-8859-1 (the default; any character beyond it written as
                    '?') or utf-8 (every character kept, behind a byte-order mark)
  --help            shows this text

Sessions still open at the end of the period are shown as open, with their time so far.
Prints nothing and exits 0 on success. On failure prints one line on standard error and exits
1 (the report could not be made) or 2 (the command line cannot be used); the report's file is
then left empty.
)";

void make_usage_report(int argc, char** argv) {
    const cli::ParsedOptions options =
        cli::ParseOptions(argc, argv,
                          {"--log", "--site", "--from", "--to", "--format", "--output", "--at",
                           "--table", "--encoding"},
                          "pellory usage");
    if (options.help) {
        std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
        return;
    }
    cli::RequireOptions(options, {"--from", "--to", "--format", "--output"}, "pellory usage");
    const PickerValue start = cli::ParseDay("--from", options["--from"]);
    const PickerValue finish = cli::ParseDay("--to", options["--to"]);
    const std::string& format = options["--format"];
    if (format != "html" && format != "csv" && format != "json") {
        cli::Fail("--format must be html, csv or json, not '" + format + "'", cli::kExitUsage);
    }
    const CsvEncoding encoding = cli::ParseCsvEncoding(options["--encoding"], format);
    std::optional<UsageTable> table = UsageTable::kSessions;
    if (const std::string& name = options["--table"]; !name.empty()) {
        if (format != "csv") {
            cli::Fail("--table chooses the table of a csv report; html and json hold every table",
                      cli::kExitUsage);
        }
        table = UsageTableNamed(name);
        if (!table) {
            cli::Fail("--table must be sessions, clients, daily, hourly, now or nodes, not '" +
                          name + "'",
                      cli::kExitUsage);
        }
    }
    UsageOptions usage;
    if (const std::string& at = options["--at"]; !at.empty()) {
        usage.at = logformat::parse_log_time(at);
        if (!usage.at) {
            cli::Fail(
                "--at must be a moment written \"YYYY-MM-DD HH:MM:SS\", such as \"2024-03-05 "
                "09:30:00\", not '" +
                    at + "'",
                cli::kExitUsage);
        }
    }
    cli::RequireOrderedPeriod(start, finish, options["--from"], options["--to"]);

    const std::string& output = options["--output"];
    cli::ChosenSource log(options, "pellory usage");
    cli::WriteReport(
        [&] {
            if (format == "csv") {
                WriteUsageCsv(log.source(), start, finish, usage, *table, output, encoding);
            } else if (format == "json") {
                WriteUsageJson(log.source(), start, finish, usage, output);
            } else {
                WriteUsageHtml(log.source(), start, finish, usage, log.name(), output);
            }
        },
        log.name(), output);
}

}  // namespace

int run_usage_command(int argc, char** argv) {
    return cli::RunCommand([&] { make_usage_report(argc, argv); });
}

}  // namespace pellory
