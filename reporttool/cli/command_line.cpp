#include "reporttool/cli/command_line.h"

#include <SQLiteCpp/Exception.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "reporttool/cli/usage_command.h"
#include "reporttool/core/report_writers.h"

namespace pellory {

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

constexpr std::string_view kHelp =
    R"(Usage: pellory --log FILE --from YYYY-MM-DD --to YYYY-MM-DD --format csv|xml --output FILE
       pellory --help
       pellory usage ...      (who was signed in when: see pellory usage --help)
       pellory                (without arguments: opens the report dialog)

Writes the event rows of a period of whole days from a Log.db into a report file, without
opening a window.

  --log FILE        the Log.db to read; it is opened read-only and never changed
  --from DATE       first day of the period, YYYY-MM-DD (from 00:00:00)
  --to DATE         last day of the period, YYYY-MM-DD (up to 23:59:59); not before --from
  --format FORMAT   csv (comma-separated text) or xml (XML Spreadsheet 2003)
  --output FILE     the report file; created, or replaced if it exists
  --help            shows this text

Dates from 1900 to 1969 cannot be used; an earlier start date means the start of 1970.
Prints nothing and exits 0 on success. On failure prints one line on standard error and exits
1 (the report could not be made) or 2 (the command line cannot be used).
)";

// A failure that ends the command: the line to print and the exit code.
struct CommandError {
    std::string message;
    int exit_code;
};

[[noreturn]] void fail(std::string message, int exit_code) {
    throw CommandError{std::move(message), exit_code};
}

struct Options {
    std::string log;
    std::string from;
    std::string to;
    std::string format;
    std::string output;
    bool help = false;
};

Options parse_options(int argc, char** argv) {
    Options options;
    const std::map<std::string_view, std::string Options::*> valued = {
        {"--log", &Options::log},       {"--from", &Options::from},     {"--to", &Options::to},
        {"--format", &Options::format}, {"--output", &Options::output},
    };
    std::map<std::string_view, bool> seen;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            continue;
        }
        std::string_view name = argument;
        std::optional<std::string_view> value;
        if (const auto equals = argument.find('='); equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        const auto option = valued.find(name);
        if (option == valued.end()) {
            fail("unknown argument '" + std::string(argument) + "'; see pellory --help",
                 kExitUsage);
        }
        if (!value) {
            if (i + 1 >= argc) fail(std::string(name) + " needs a value", kExitUsage);
            value = argv[++i];
        }
        if (seen[name]) fail(std::string(name) + " is given more than once", kExitUsage);
        seen[name] = true;
        options.*(option->second) = std::string(*value);
    }
    return options;
}

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// A day given as YYYY-MM-DD, as a picker value with time of day 00:00:00.
PickerValue parse_date(std::string_view option, const std::string& text) {
    const auto malformed = [&]() {
        fail(std::string(option) + " must be a date written YYYY-MM-DD, such as 2024-03-05, not '" +
                 text + "'",
             kExitUsage);
    };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') malformed();
    int fields[3] = {};
    const std::size_t starts[3] = {0, 5, 8};
    const std::size_t lengths[3] = {4, 2, 2};
    for (int f = 0; f < 3; ++f) {
        for (std::size_t i = starts[f]; i < starts[f] + lengths[f]; ++i) {
            if (text[i] < '0' || text[i] > '9') malformed();
            fields[f] = fields[f] * 10 + (text[i] - '0');
        }
    }
    PickerValue value;
    value.year = fields[0];
    value.month = fields[1];
    value.day = fields[2];
    if (value.month < 1 || value.month > 12 || value.day < 1 ||
        value.day > days_in_month(value.year, value.month)) {
        fail(std::string(option) + " names a day that does not exist: " + text, kExitUsage);
    }
    return value;
}

bool before(const PickerValue& a, const PickerValue& b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.month != b.month) return a.month < b.month;
    return a.day < b.day;
}

void require(const std::string& value, std::string_view option) {
    if (value.empty()) {
        fail("missing " + std::string(option) + "; see pellory --help", kExitUsage);
    }
}

void make_report(const Options& options) {
    for (auto [value, name] : {std::pair{&options.log, "--log"},
                               {&options.from, "--from"},
                               {&options.to, "--to"},
                               {&options.format, "--format"},
                               {&options.output, "--output"}}) {
        require(*value, name);
    }
    const PickerValue start = parse_date("--from", options.from);
    const PickerValue finish = parse_date("--to", options.to);
    if (options.format != "csv" && options.format != "xml") {
        fail("--format must be csv or xml, not '" + options.format + "'", kExitUsage);
    }
    if (before(finish, start)) {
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

    const std::filesystem::path log_path = options.log;
    std::error_code error_code;
    if (!std::filesystem::exists(log_path, error_code)) {
        fail("the log database " + options.log + " does not exist", kExitFailure);
    }
    if (std::filesystem::is_directory(log_path, error_code)) {
        fail("cannot open the log database " + options.log + ": it is a folder, not a file",
             kExitFailure);
    }
    std::optional<SQLite::Database> database;
    try {
        database.emplace(OpenLogReadOnly(log_path));
    } catch (const SQLite::Exception& error) {
        fail("cannot open the log database " + options.log + ": " + error.what(), kExitFailure);
    }
    try {
        CheckLogTable(*database);
    } catch (const SQLite::Exception& error) {
        fail(options.log + " is not a Log.db with the event table: " + error.what(), kExitFailure);
    }

    try {
        if (options.format == "csv") {
            WriteCsvReport(*database, start, finish, options.output);
        } else {
            WriteXmlReport(*database, start, finish, options.output);
        }
    } catch (const ReportFileError& error) {
        fail("cannot write the report to " + options.output + ": " + error.what(), kExitFailure);
    } catch (const SQLite::Exception& error) {
        fail("reading " + options.log + " failed: " + error.what(), kExitFailure);
    }
}

}  // namespace

void print_command_line_help() {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
}

int run_command_line(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "usage") {
        return run_usage_command(argc - 1, argv + 1);
    }
    try {
        const Options options = parse_options(argc, argv);
        if (options.help) {
            print_command_line_help();
            return 0;
        }
        make_report(options);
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
