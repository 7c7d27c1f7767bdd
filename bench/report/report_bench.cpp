// Pellory's report writers on a large Log.db: makes a database of N rows (10^6 unless told
// otherwise), writes the CSV and the XML report of a period that holds every row, runs the
// usage analysis of that period (alone, and writing its sessions table and its HTML page), and
// prints rows per second and peak memory of each, beside the time `sqlite3 -csv` takes to
// export the same query from the same file.
//
//   pellory-report-bench [rows] [folder]
//
// Without a folder it works in a fresh temporary one and removes it at the end.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "logformat/log_actions.h"
#include "logformat/log_table.h"
#include "logformat/log_time.h"
#include "reporttool/core/report_writers.h"
#include "reporttool/core/usage_analysis.h"
#include "reporttool/core/usage_csv.h"
#include "reporttool/core/usage_html.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory of this process since the last reset, in KiB (VmHWM).
long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

long current_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Starts a new peak measurement (Linux: writing 5 to clear_refs resets VmHWM to VmRSS).
bool reset_peak_resident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
}

// A year of service traffic of 500 clients, in time order, spread evenly over 2024: in turns,
// every client signs in, then every client signs out (three of five with the sign-out
// command, one by a lapsed keep-alive, one by a network failure); every 50th row is a failed
// handshake instead.
void make_database(const std::filesystem::path& path, long rows) {
    static constexpr std::string_view kSignOuts[] = {
        logformat::kSignOutSuccess, logformat::kSignOutSuccess, logformat::kSignOutSuccess,
        logformat::kSignOutKeepAliveError, logformat::kSignOutNetworkCommunicationError};
    SQLite::Database database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    database.exec("PRAGMA journal_mode=OFF");
    database.exec("PRAGMA synchronous=OFF");
    database.exec(logformat::create_table_if_missing_sql());
    SQLite::Transaction transaction(database);
    SQLite::Statement insert(database, logformat::insert_row_sql());
    const std::time_t year_start = 1704067200;  // 2024-01-01 00:00:00 UTC
    const double step = 366.0 * 86400.0 / static_cast<double>(rows);
    char ip[32], name[32];
    for (long i = 0; i < rows; ++i) {
        const long client = i % 500;
        std::snprintf(ip, sizeof ip, "10.%ld.%ld.%ld", client / 250, client % 250, 10 + i % 7);
        std::snprintf(name, sizeof name, "WORKSTATION-%04ld", client);
        const std::time_t when =
            year_start + static_cast<std::time_t>(static_cast<double>(i) * step);
        insert.bind(1, ip);
        insert.bind(2, name);
        // UTC seconds read as wall-clock seconds: the log's times of a zone without DST.
        insert.bind(3, logformat::LogTime::from_wall_seconds(when).text());
        const bool signing_in = (i / 500) % 2 == 0;
        std::string_view action = signing_in ? logformat::kSignInSuccess : kSignOuts[client % 5];
        if (i % 50 == 49) action = logformat::kHandshakeConnectError;
        insert.bind(4, std::string(action));
        insert.bind(5, static_cast<int>(signing_in ? client + 1 : 499 - client));
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

// One line of figures; `output` empty for a run that writes no file.
void report(const char* what, long rows, double seconds, const std::filesystem::path& output,
            const std::string& memory) {
    const double mib =
        output.empty() ? 0.0 : static_cast<double>(std::filesystem::file_size(output)) / (1 << 20);
    std::printf("%-22s %8.2f s %12.0f rows/s %9.1f MiB out %9.1f MiB/s   %s\n", what, seconds,
                static_cast<double>(rows) / seconds, mib, mib / seconds, memory.c_str());
}

std::string peak_text(long baseline_kib) {
    const long peak = peak_resident_kib();
    char text[96];
    std::snprintf(text, sizeof text, "peak RSS %.1f MiB (+%.1f MiB over %.1f MiB before)",
                  static_cast<double>(peak) / 1024, static_cast<double>(peak - baseline_kib) / 1024,
                  static_cast<double>(baseline_kib) / 1024);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
    std::filesystem::path folder;
    bool remove_folder = false;
    if (argc > 2) {
        folder = argv[2];
        std::filesystem::create_directories(folder);
    } else {
        std::string pattern = std::filesystem::temp_directory_path() / "pellory-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = pattern;
        remove_folder = true;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto database_path = folder / "Log.db";
    std::filesystem::remove(database_path);

    auto start = Clock::now();
    make_database(database_path, rows);
    std::printf("Log.db: %ld rows, %.1f MiB, made in %.2f s (%s)\n", rows,
                static_cast<double>(std::filesystem::file_size(database_path)) / (1 << 20),
                seconds_since(start), database_path.c_str());

    const pellory::PickerValue from{2024, 1, 1, 12, 0, 0};
    const pellory::PickerValue to{2024, 12, 31, 12, 0, 0};
    SQLite::Database database = pellory::OpenLogReadOnly(database_path);
    {
        // Warm the page cache so that every run below reads the file from memory.
        SQLite::Statement count(database, "SELECT count(*) FROM LOG");
        count.executeStep();
    }
    const bool peaks = reset_peak_resident();
    if (!peaks) std::printf("(cannot reset the peak memory counter; peaks are cumulative)\n");

    pellory::UsageOptions usage_options;
    usage_options.now = pellory::LogTime{2025, 1, 1, 0, 0, 0};
    struct Writer {
        const char* name;
        std::filesystem::path output;
        std::function<void(const std::filesystem::path&)> write;
    };
    const Writer writers[] = {
        {"WriteCsvReport", folder / "report.csv",
         [&](const auto& out) { pellory::WriteCsvReport(database, from, to, out); }},
        {"WriteXmlReport", folder / "report.xml",
         [&](const auto& out) { pellory::WriteXmlReport(database, from, to, out); }},
        // The usage analysis of the same period; "now" lies after it, so no row after the
        // period is read.
        {"AnalyseUsage",
         {},
         [&](const auto&) { pellory::AnalyseUsage(database, from, to, usage_options); }},
        {"WriteUsageCsv sessions", folder / "usage.csv",
         [&](const auto& out) {
             pellory::WriteUsageCsv(database, from, to, usage_options,
                                    pellory::UsageTable::kSessions, out);
         }},
        {"WriteUsageHtml", folder / "usage.html",
         [&](const auto& out) {
             pellory::WriteUsageHtml(database, from, to, usage_options, "Log.db", out);
         }},
    };
    for (const Writer& writer : writers) {
        reset_peak_resident();
        const long baseline = current_resident_kib();
        start = Clock::now();
        writer.write(writer.output);
        report(writer.name, rows, seconds_since(start), writer.output, peak_text(baseline));
    }

    // The same query through the sqlite3 shell, for scale.
    const auto shell_output = folder / "sqlite3.csv";
    const std::string command =
        "sqlite3 -csv '" + database_path.string() +
        "' \"SELECT client_name, client_ip, total_clients, action, time FROM Log WHERE "
        "(((Log.time) Between '2024-01-01 00:00:00' And '2024-12-31 23:59:59'))\" > '" +
        shell_output.string() + "'";
    start = Clock::now();
    const int status = std::system(command.c_str());
    const double shell_seconds = seconds_since(start);
    if (status != 0) {
        std::printf("sqlite3 -csv failed (status %d); is the sqlite3 shell installed?\n", status);
    } else {
        rusage children{};
        getrusage(RUSAGE_CHILDREN, &children);
        char memory[64];
        std::snprintf(memory, sizeof memory, "peak RSS %.1f MiB",
                      static_cast<double>(children.ru_maxrss) / 1024);
        report("sqlite3 -csv", rows, shell_seconds, shell_output, memory);
    }

    if (remove_folder) std::filesystem::remove_all(folder);
    return 0;
}
