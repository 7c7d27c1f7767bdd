#include "reporttool/cli/command_options.h"

#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "reporttool/core/log_database.h"
#include "reporttool/core/report_writers.h"
#include "reporttool/core/site_log_source.h"
#include "reporttool/core/sqlite_log_source.h"

namespace pellory::cli {

void Fail(std::string message, int exit_code) {
    throw CommandError{std::move(message), exit_code};
}

const std::string& ParsedOptions::operator[](std::string_view name) const {
    static const std::string kNotGiven;
    const auto found = values.find(name);
    return found == values.end() ? kNotGiven : found->second;
}

ParsedOptions ParseOptions(int argc, char** argv, std::initializer_list<std::string_view> names,
                           std::string_view help_command) {
    ParsedOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::string_view name = argument.substr(0, equals);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            Fail("unknown argument '" + std::string(argument) + "'; see " +
                     std::string(help_command) + " --help",
                 kExitUsage);
        }
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            Fail(std::string(name) + " needs a value", kExitUsage);
        }
        if (!options.values.emplace(std::string(name), std::string(value)).second) {
            Fail(std::string(name) + " is given more than once", kExitUsage);
        }
    }
    return options;
}

void RequireOptions(const ParsedOptions& options, std::initializer_list<std::string_view> names,
                    std::string_view help_command) {
    for (std::string_view name : names) {
        if (options[name].empty()) {
            Fail("missing " + std::string(name) + "; see " + std::string(help_command) + " --help",
                 kExitUsage);
        }
    }
}

PickerValue ParseDay(std::string_view option, const std::string& text) {
    bool written_as_a_day = text.size() == 10;
    for (std::size_t i = 0; written_as_a_day && i < text.size(); ++i) {
        written_as_a_day = i == 4 || i == 7 ? text[i] == '-' : text[i] >= '0' && text[i] <= '9';
    }
    if (!written_as_a_day) {
        Fail(std::string(option) + " must be a date written YYYY-MM-DD, such as 2024-03-05, not '" +
                 text + "'",
             kExitUsage);
    }
    PickerValue value;
    value.year = std::stoi(text.substr(0, 4));
    value.month = std::stoi(text.substr(5, 2));
    value.day = std::stoi(text.substr(8, 2));
    // The period rule, checked before anything is opened or written.
    try {
        PeriodBoundDate(value);
    } catch (const PeriodError& error) {
        Fail(std::string(option) + ": " + error.what(), kExitUsage);
    }
    return value;
}

CsvEncoding ParseCsvEncoding(const std::string& text, const std::string& format) {
    if (text.empty()) return CsvEncoding::kLatin1;
    if (format != "csv") {
        Fail("--encoding chooses the encoding of a csv report; a " + format +
                 " report keeps every character as it is",
             kExitUsage);
    }
    const std::optional<CsvEncoding> encoding = CsvEncodingNamed(text);
    if (!encoding) Fail("--encoding must be iso-8859-1 or utf-8, not '" + text + "'", kExitUsage);
    return *encoding;
}

void RequireOrderedPeriod(const PickerValue& start, const PickerValue& finish,
                          const std::string& from_text, const std::string& to_text) {
    if (FinishBeforeStart(start, finish)) {
        Fail("the finish date " + to_text + " lies before the start date " + from_text, kExitUsage);
    }
}

SQLite::Database OpenCheckedLog(const std::string& log) {
    const std::filesystem::path log_path = log;
    std::error_code error_code;
    if (!std::filesystem::exists(log_path, error_code)) {
        Fail("the log database " + log + " does not exist", kExitFailure);
    }
    if (std::filesystem::is_directory(log_path, error_code)) {
        Fail("cannot open the log database " + log + ": it is a folder, not a file", kExitFailure);
    }
    std::optional<SQLite::Database> database;
    try {
        database.emplace(OpenLogReadOnly(log_path));
    } catch (const SQLite::Exception& error) {
        Fail("cannot open the log database " + log + ": " + error.what(), kExitFailure);
    }
    try {
        CheckLogTable(*database);
    } catch (const SQLite::Exception& error) {
        if (IsUnfinishedLogChange(error)) {
            Fail("cannot read " + log + ": " + LogErrorText(error), kExitFailure);
        }
        Fail(log + " is not a Log.db with the event table: " + error.what(), kExitFailure);
    }
    return std::move(*database);
}

ChosenSource::ChosenSource(const ParsedOptions& options, std::string_view help_command) {
    const std::string& log = options["--log"];
    const std::string& site = options["--site"];
    if (!log.empty() && !site.empty()) {
        Fail(
            "--log and --site cannot be given together: a report reads either a Log.db or the "
            "site's database",
            kExitUsage);
    }
    if (log.empty() && site.empty()) {
        Fail("missing --log or --site; see " + std::string(help_command) + " --help", kExitUsage);
    }
    if (!log.empty()) {
        database_.emplace(OpenCheckedLog(log));
        source_ = std::make_unique<SqliteLogSource>(*database_);
        name_ = log;
        return;
    }
    try {
        auto site_source = std::make_unique<SiteLogSource>(site);
        name_ = "the site database at " + site_source->target();
        source_ = std::move(site_source);
    } catch (const SiteDatabaseError& error) {
        Fail(error.what(), error.kind() == SiteDatabaseError::Kind::kConnectionString
                               ? kExitUsage
                               : kExitFailure);
    }
}

void WriteReport(const std::function<void()>& write, const std::string& log,
                 const std::string& output) {
    try {
        write();
    } catch (const ReportTargetIsLogError& error) {
        Fail(error.what(), kExitUsage);
    } catch (const ReportFileError& error) {
        Fail("cannot write the report to " + output + ": " + error.what(), kExitFailure);
    } catch (const SQLite::Exception& error) {
        Fail("reading " + log + " failed: " + LogErrorText(error), kExitFailure);
    } catch (const SiteDatabaseError& error) {
        Fail(error.what(), kExitFailure);
    }
}

int RunCommand(const std::function<void()>& command) {
    try {
        command();
        return 0;
    } catch (const CommandError& error) {
        std::fprintf(stderr, "pellory: %s\n", error.message.c_str());
        return error.exit_code;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pellory: %s\n", error.what());
        return kExitFailure;
    }
}

}  // namespace pellory::cli
