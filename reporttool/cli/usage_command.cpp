#include "reporttool/cli/usage_command.h"

#include <SQLiteCpp/Exception.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "reporttool/core/usage_csv.h"
#include "reporttool/core/usage_html.h"
#include "reporttool/core/usage_json.h"
#include "reporttool/core/usage_target.h"

namespace pellory {

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

constexpr std::string_view kHelp =
    R"(Usage: pellory usage --log FILE --from YYYY-MM-DD --to YYYY-MM-DD --format html|csv|json
                     --output FILE [--at "YYYY-MM-DD HH:MM:SS"] [--table TABLE]
       pellory usage --help

Tells from a Log.db who was signed in when and for how long, how many at once at the peak,
and who was signed in at a moment, for a period of whole days.

  --log FILE        the Log.db to read; it is opened read-only and never changed
  --from DATE       first day of the period, YYYY-MM-DD (from 00:00:00)
  --to DATE         last day of the period, YYYY-MM-DD (up to 23:59:59); not before --from
  --format FORMAT   html (one page with a chart, for reading and printing), csv (one table)
                    or json (everything, for other tools)
  --output FILE     the report file; created, or replaced if it exists
  --at MOMENT       who was signed in at this local time, "YYYY-MM-DD HH:MM:SS"; default now
  --table TABLE     with csv: sessions (the default), clients, daily, hourly or now
  --help            shows this text

Sessions still open at the end of the period are shown as open, with their time so far.
Prints nothing and exits 0 on success. On failure prints one line on standard error and exits
1 (the report could not be made) or 2 (the command line cannot be used).
)";

struct CommandError {
    std::string message;
    int exit_code;
};

[[noreturn]] void fail(std::string message, int exit_code) {
    throw CommandError{std::move(message), exit_code};
}

struct Options {
    std::string log, from, to, format, output, at, table;
    bool help = false;
};

Options parse_options(int argc, char** argv) {
    Options options;
    const std::map<std::string_view, std::string Options::*> valued = {
        {"--log", &Options::log},       {"--from", &Options::from},     {"--to", &Options::to},
        {"--format", &Options::format}, {"--output", &Options::output}, {"--at", &Options::at},
        {"--table", &Options::table},
    };
    std::map<std::string_view, bool> seen;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::string_view name = argument.substr(0, equals);
        const auto option = valued.find(name);
        if (option == valued.end()) {
            fail("unknown argument '" + std::string(argument) + "'; see pellory usage --help",
                 kExitUsage);
        }
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            fail(std::string(name) + " needs a value", kExitUsage);
        }
        if (std::exchange(seen[name], true)) {
            fail(std::string(name) + " is given more than once", kExitUsage);
        }
        options.*(option->second) = std::string(value);
    }
    return options;
}

// A day given as YYYY-MM-DD, as a picker value with time of day 00:00:00.
PickerValue parse_day(std::string_view option, const std::string& text) {
    const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                        text.find_first_not_of("0123456789-") == std::string::npos;
    if (!shaped) {
        fail(std::string(option) + " must be a date written YYYY-MM-DD, such as 2024-03-05, not '" +
                 text + "'",
             kExitUsage);
    }
    const std::optional<LogTime> day = ParseLogTime(text + " 00:00:00");
    if (!day) fail(std::string(option) + " names a day that does not exist: " + text, kExitUsage);
    return PickerValue{day->year, day->month, day->day, 0, 0, 0};
}

std::optional<SQLite::Database> open_checked_log(const std::string& log) {
    std::error_code error_code;
    if (!std::filesystem::exists(log, error_code)) {
        fail("the log database " + log + " does not exist", kExitFailure);
    }
    if (std::filesystem::is_directory(log, error_code)) {
        fail("cannot open the log database " + log + ": it is a folder, not a file", kExitFailure);
    }
    std::optional<SQLite::Database> database;
    try {
        database.emplace(OpenLogReadOnly(log));
    } catch (const SQLite::Exception& error) {
        fail("cannot open the log database " + log + ": " + error.what(), kExitFailure);
    }
    try {
        CheckLogTable(*database);
    } catch (const SQLite::Exception& error) {
        fail(log + " is not a Log.db with the event table: " + error.what(), kExitFailure);
    }
    return database;
}

void make_usage_report(const Options& options) {
    for (auto [value, name] : {std::pair{&options.log, "--log"},
                               {&options.from, "--from"},
                               {&options.to, "--to"},
                               {&options.format, "--format"},
                               {&options.output, "--output"}}) {
        if (value->empty())
            fail("missing " + std::string(name) + "; see pellory usage --help", kExitUsage);
    }
    const PickerValue start = parse_day("--from", options.from);
    const PickerValue finish = parse_day("--to", options.to);
    if (options.format != "html" && options.format != "csv" && options.format != "json") {
        fail("--format must be html, csv or json, not '" + options.format + "'", kExitUsage);
    }
    std::optional<UsageTable> table = UsageTable::kSessions;
    if (!options.table.empty()) {
        if (options.format != "csv") {
            fail("--table chooses the table of a csv report; html and json hold every table",
                 kExitUsage);
        }
        table = UsageTableNamed(options.table);
        if (!table) {
            fail("--table must be sessions, clients, daily, hourly or now, not '" + options.table +
                     "'",
                 kExitUsage);
        }
    }
    UsageOptions usage;
    if (!options.at.empty()) {
        usage.at = ParseLogTime(options.at);
        if (!usage.at) {
            fail(
                "--at must be a moment written \"YYYY-MM-DD HH:MM:SS\", such as \"2024-03-05 "
                "09:30:00\", not '" +
                    options.at + "'",
                kExitUsage);
        }
    }
    if (std::tie(finish.year, finish.month, finish.day) <
        std::tie(start.year, start.month, start.day)) {
        fail("the finish date " + options.to + " lies before the start date " + options.from,
             kExitUsage);
    }
    // The period rule, checked before anything is opened or written.
    for (auto [value, name] : {std::pair{&start, "--from"}, {&finish, "--to"}}) {
        try {
            PeriodBoundDate(*value);
        } catch (const PeriodError& error) {
            fail(std::string(name) + ": " + error.what(), kExitUsage);
        }
    }

    std::optional<SQLite::Database> database = open_checked_log(options.log);
    if (IsLogFile(*database, options.output)) {
        fail("--output " + options.output +
                 " is the log database itself; writing the report there would destroy the log. "
                 "Choose another file.",
             kExitUsage);
    }
    try {
        if (options.format == "csv") {
            WriteUsageCsv(*database, start, finish, usage, *table, options.output);
        } else if (options.format == "json") {
            WriteUsageJson(*database, start, finish, usage, options.output);
        } else {
            WriteUsageHtml(*database, start, finish, usage, options.log, options.output);
        }
    } catch (const ReportFileError& error) {
        fail("cannot write the report to " + options.output + ": " + error.what(), kExitFailure);
    } catch (const SQLite::Exception& error) {
        fail("reading " + options.log + " failed: " + error.what(), kExitFailure);
    }
}

}  // namespace

int run_usage_command(int argc, char** argv) {
    try {
        const Options options = parse_options(argc, argv);
        if (options.help) {
            std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
            return 0;
        }
        make_usage_report(options);
        return 0;
    } catch (const CommandError& error) {
        std::fprintf(stderr, "pellory: %s\n", error.message.c_str());
        return error.exit_code;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pellory: %s\n", error.what());
        return kExitFailure;
    }
}

}  // namespace pellory
