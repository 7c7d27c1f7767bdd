// Pellory reading a site's database against reading a Log.db with the same rows, one run
// each, in a throwaway PostgreSQL 15 cluster on this machine:
//
//   15. rows per second of the CSV report of a period holding every row of a log of
//       `report_rows` rows (10^6 unless told otherwise), from the site and from the Log.db,
//       in this process; the two files compared byte for byte;
//   16. peak resident memory of "pellory usage" (the program, as a process of its own, JSON
//       document) over 90 days of 2,000 clients, from the site and from the Log.db.
//
//   pellory-site-reports-bench PELLORY_PROGRAM [report_rows] [folder]
//
// Prints one table line per row, "| # | measure | site | Log.db | ratio | target | met |".
// Without a folder it works in a fresh temporary one and removes it at the end.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logformat/log_actions.h"
#include "logformat/log_table.h"
#include "logformat/log_time.h"
#include "reporttool/core/log_database.h"
#include "reporttool/core/report_writers.h"
#include "reporttool/core/site_log_source.h"
#include "tests/support/postgres_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One row of the generated traffic.
struct Row {
    std::string client_ip;
    std::string client_name;
    std::string time;
    std::string_view action;
    int total_clients;
};

// `days` days from 2024-01-01 on: each day every one of `clients` clients signs in, in turn
// from 07:00 on, and later signs out in the same turn (a few by a lapsed keep-alive), so the
// site's count climbs to `clients` and falls to 0 each day. Rows in time order.
std::vector<Row> make_traffic(long days, long clients) {
    std::vector<Row> rows;
    rows.reserve(static_cast<std::size_t>(days * clients * 2));
    const std::int64_t first_day = logformat::LogTime{2024, 1, 1, 0, 0, 0}.wall_seconds();
    const std::int64_t step = std::max<std::int64_t>(1, 5 * 3600 / clients);
    char ip[32], name[32];
    for (long day = 0; day < days; ++day) {
        const std::int64_t morning = first_day + day * 86400 + 7 * 3600;
        for (int half = 0; half < 2; ++half) {
            for (long client = 0; client < clients; ++client) {
                std::snprintf(ip, sizeof ip, "10.%ld.%ld.%ld", client / 62500, client / 250 % 250,
                              client % 250);
                std::snprintf(name, sizeof name, "WORKSTATION-%05ld", client);
                const std::int64_t when = morning + half * 6 * 3600 + client * step;
                const bool in = half == 0;
                rows.push_back({ip, name, logformat::LogTime::from_wall_seconds(when).text(),
                                in                ? logformat::kSignInSuccess
                                : client % 9 == 4 ? logformat::kSignOutKeepAliveError
                                                  : logformat::kSignOutSuccess,
                                static_cast<int>(in ? client + 1 : clients - client - 1)});
            }
        }
    }
    return rows;
}

void make_log_db(const fs::path& path, const std::vector<Row>& rows) {
    SQLite::Database database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    database.exec("PRAGMA journal_mode=OFF");
    database.exec("PRAGMA synchronous=OFF");
    database.exec(logformat::create_table_if_missing_sql());
    SQLite::Transaction transaction(database);
    SQLite::Statement insert(database, logformat::insert_row_sql());
    for (const Row& row : rows) {
        insert.bind(1, row.client_ip);
        insert.bind(2, row.client_name);
        insert.bind(3, row.time);
        insert.bind(4, std::string(row.action));
        insert.bind(5, row.total_clients);
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Connection connect(const std::string& connection_string) {
    Connection connection(PQconnectdb(connection_string.c_str()), PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("connect: ") + PQerrorMessage(connection.get()));
    }
    return connection;
}

void exec(PGconn* connection, const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection, sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_IN) {
        throw std::runtime_error(sql.substr(0, 40) + ": " + PQerrorMessage(connection));
    }
}

// A new database `name` with the site schema, its table log holding `rows` of one node
// (COPY in text form: the addresses and names are plain ASCII, valid bytea input as they are).
void make_site(const test_support::PostgresCluster& cluster, const std::string& name,
               const std::vector<Row>& rows) {
    exec(connect(cluster.connection_string()).get(), "CREATE DATABASE " + name);
    const Connection site = connect(cluster.connection_string(name));
    std::ifstream schema_file(PELLORY_SITE_SCHEMA_PATH);
    std::stringstream schema;
    schema << schema_file.rdbuf();
    exec(site.get(), schema.str());
    exec(site.get(),
         "COPY log (client_ip, client_name, time, action, total_clients, node, sequence) FROM "
         "STDIN");
    std::string chunk;
    long sequence = 0;
    for (const Row& row : rows) {
        chunk += row.client_ip + '\t' + row.client_name + '\t' + row.time + '\t' +
                 std::string(row.action) + '\t' + std::to_string(row.total_clients) + "\tnode1\t" +
                 std::to_string(++sequence) + '\n';
        if (chunk.size() > (1 << 20)) {
            PQputCopyData(site.get(), chunk.data(), static_cast<int>(chunk.size()));
            chunk.clear();
        }
    }
    PQputCopyData(site.get(), chunk.data(), static_cast<int>(chunk.size()));
    if (PQputCopyEnd(site.get(), nullptr) != 1) throw std::runtime_error("COPY end failed");
    std::unique_ptr<PGresult, decltype(&PQclear)> done(PQgetResult(site.get()), PQclear);
    if (PQresultStatus(done.get()) != PGRES_COMMAND_OK) {
        throw std::runtime_error(std::string("COPY: ") + PQerrorMessage(site.get()));
    }
    exec(site.get(), "ANALYZE log");
}

double seconds_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ProcessRun {
    double seconds = 0;
    long peak_kib = 0;
    int exit_code = -1;
};

// Runs `program` with `arguments` in a child and returns its wall time, peak resident memory
// and exit. A process's peak counts the pages of the process it was started from (the kernel
// keeps the larger high-water mark across exec), so the program is started by a small helper:
// this program again, in its --measure mode, which forks it and reports through `report`.
ProcessRun run_process(const std::string& self, const std::string& program,
                       const std::vector<std::string>& arguments, const fs::path& report) {
    std::vector<std::string> helper = {self, "--measure", report.string(), program};
    helper.insert(helper.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : helper) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + self);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ProcessRun run;
    std::ifstream figures(report);
    if (!(figures >> run.seconds >> run.peak_kib >> run.exit_code)) {
        throw std::runtime_error("the measuring helper reported nothing");
    }
    return run;
}

// --measure REPORT PROGRAM ARGS...: runs PROGRAM and writes "seconds peak_kib exit" to REPORT.
int measure(int argc, char** argv) {
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    std::ofstream(argv[2]) << std::chrono::duration<double>(Clock::now() - start).count() << ' '
                           << usage.ru_maxrss << ' '
                           << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << '\n';
    return argc > 3 ? 0 : 2;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc > 3 && std::string_view(argv[1]) == "--measure") return measure(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: pellory-site-reports-bench PELLORY_PROGRAM [rows] [folder]\n");
        return 2;
    }
    const std::string pellory = argv[1];
    const long report_rows = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000000;
    fs::path folder;
    bool remove_folder = false;
    if (argc > 3) {
        folder = argv[3];
        fs::create_directories(folder);
    } else {
        std::string pattern = fs::temp_directory_path() / "pellory-site-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        remove_folder = true;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    test_support::PostgresCluster cluster;

    // 15. The CSV report of every row.
    constexpr long kClients = 2000;
    const std::vector<Row> report_traffic =
        make_traffic(std::max(1L, report_rows / (2 * kClients)), kClients);
    const long rows = static_cast<long>(report_traffic.size());
    make_log_db(folder / "report.db", report_traffic);
    make_site(cluster, "report_site", report_traffic);
    const pellory::PickerValue first{2024, 1, 1, 0, 0, 0};
    const logformat::LogTime last_day = logformat::LogTime::from_wall_seconds(
        logformat::LogTime{2024, 1, 1, 0, 0, 0}.wall_seconds() +
        (rows / (2 * kClients) - 1) * 86400);
    const pellory::PickerValue last{last_day.year, last_day.month, last_day.day, 0, 0, 0};
    SQLite::Database log = pellory::OpenLogReadOnly(folder / "report.db");
    const double log_seconds =
        seconds_of([&] { pellory::WriteCsvReport(log, first, last, folder / "from_log.csv"); });
    const double site_seconds = seconds_of([&] {
        pellory::SiteLogSource site(cluster.connection_string("report_site", "quorvane_report"));
        pellory::WriteCsvReport(site, first, last, folder / "from_site.csv");
    });
    const bool same = read_bytes(folder / "from_log.csv") == read_bytes(folder / "from_site.csv");
    const double log_rate = static_cast<double>(rows) / log_seconds;
    const double site_rate = static_cast<double>(rows) / site_seconds;
    std::printf(
        "| 15 | CSV report of a period of %ld rows, rows/s (files equal: %s) | %.0f (%.2f s) | "
        "%.0f (%.2f s) | %.2f | ≥ 0.5 | %s |\n",
        rows, same ? "yes" : "NO", site_rate, site_seconds, log_rate, log_seconds,
        site_rate / log_rate, site_rate / log_rate >= 0.5 && same ? "yes" : "no");
    std::fflush(stdout);

    // 16. pellory usage over 90 days of 2,000 clients, peak memory of the program.
    const std::vector<Row> usage_traffic = make_traffic(90, kClients);
    make_log_db(folder / "usage.db", usage_traffic);
    make_site(cluster, "usage_site", usage_traffic);
    const std::vector<std::string> period = {"--from",     "2024-01-01",         "--to",
                                             "2024-03-30", "--format",           "json",
                                             "--at",       "2024-03-30 09:00:00"};
    auto with = [&](std::vector<std::string> source, const std::string& output) {
        std::vector<std::string> arguments = {"usage"};
        arguments.insert(arguments.end(), source.begin(), source.end());
        arguments.insert(arguments.end(), period.begin(), period.end());
        arguments.insert(arguments.end(), {"--output", (folder / output).string()});
        return arguments;
    };
    const std::string self = fs::canonical("/proc/self/exe").string();
    const ProcessRun from_log = run_process(
        self, pellory, with({"--log", (folder / "usage.db").string()}, "usage_log.json"),
        folder / "measure_log.txt");
    const ProcessRun from_site =
        run_process(self, pellory,
                    with({"--site", cluster.connection_string("usage_site", "quorvane_report")},
                         "usage_site.json"),
                    folder / "measure_site.txt");
    const double ratio =
        static_cast<double>(from_site.peak_kib) / static_cast<double>(from_log.peak_kib);
    std::printf(
        "| 16 | pellory usage, 90 days of %ld clients (%zu rows), peak RSS MiB (exit %d/%d) | "
        "%.1f (%.2f s) | %.1f (%.2f s) | %.2f | ≤ 1.2 | %s |\n",
        kClients, usage_traffic.size(), from_site.exit_code, from_log.exit_code,
        static_cast<double>(from_site.peak_kib) / 1024, from_site.seconds,
        static_cast<double>(from_log.peak_kib) / 1024, from_log.seconds, ratio,
        ratio <= 1.2 && from_site.exit_code == 0 && from_log.exit_code == 0 ? "yes" : "no");

    if (remove_folder) fs::remove_all(folder);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "pellory-site-reports-bench: %s\n", error.what());
    return 1;
}
