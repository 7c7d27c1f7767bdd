// quorvane-retention-bench: how long the steps of one retention pass take on a large Log.db.
//
// Makes a fresh Log.db at --db (an existing file there is replaced) with --rows rows (default
// 1,000,000) shaped as the service writes them, their times spread evenly over the last 60
// days in rowid order, then runs one pass with --keep-days (default 30) as the store's writer
// does: each step opens the file, keeps the journal file, runs the step in one transaction
// and closes. Prints the time of the steps that removed 1,000 rows and of those that removed
// none (each step's open and close included), the whole pass, and the file's size before and
// after (it does not shrink). Ends with one line "RESULT key=value ...".

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "logformat/log_actions.h"
#include "logformat/log_table.h"
#include "logformat/log_time.h"
#include "service/state/log_retention.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const usage_text =
    "usage: quorvane-retention-bench --db FILE [--rows N] [--keep-days N]\n";

constexpr long kSpreadDays = 60;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// "p50 a, p99 b, max c ms (n steps)" of `times`, in milliseconds.
std::string summary(std::vector<double> times) {
    if (times.empty()) return "no steps";
    std::sort(times.begin(), times.end());
    const auto at = [&](double share) {
        return times[std::min(times.size() - 1, static_cast<std::size_t>(share * times.size()))];
    };
    char text[160];
    std::snprintf(text, sizeof text, "p50 %.2f, p99 %.2f, max %.2f ms (%zu steps)", at(0.5),
                  at(0.99), times.back(), times.size());
    return text;
}

void fill(const std::filesystem::path& path, long rows) {
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-journal");
    SQLite::Database database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    database.exec(logformat::create_table_if_missing_sql());
    SQLite::Transaction transaction(database);
    SQLite::Statement insert(database, logformat::insert_row_sql());
    const std::time_t now = std::time(nullptr);
    const std::int64_t spread = kSpreadDays * 86400;
    for (long i = 0; i < rows; ++i) {
        const std::time_t when = now - spread + static_cast<std::time_t>(spread * i / rows);
        insert.bind(1, "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
        insert.bind(2, "bench-" + std::to_string(i));
        insert.bind(3, logformat::local_log_time(when).text());
        insert.bind(4, std::string(logformat::kSignInSuccess));
        insert.bind(5, static_cast<int>(i % 1000));
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path path;
    long rows = 1000000;
    unsigned long keep_days = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::cerr << usage_text;
            return 2;
        }
        if (arg == "--db") {
            path = argv[++i];
        } else if (arg == "--rows") {
            rows = std::stol(argv[++i]);
        } else if (arg == "--keep-days") {
            keep_days = std::stoul(argv[++i]);
        } else {
            std::cerr << usage_text;
            return 2;
        }
    }
    if (path.empty() || rows <= 0) {
        std::cerr << usage_text;
        return 2;
    }

    std::cout << "filling " << path << " with " << rows << " rows over " << kSpreadDays
              << " days ..." << std::endl;
    fill(path, rows);
    const auto size_before = std::filesystem::file_size(path);

    RetentionPass pass(retention_cutoff(std::time(nullptr), static_cast<std::uint32_t>(keep_days)));
    std::vector<double> full_steps;   // removed a whole window of rows
    std::vector<double> empty_steps;  // removed nothing
    std::vector<double> other_steps;
    const auto pass_start = Clock::now();
    for (bool finished = false; !finished;) {
        const std::uint64_t removed_before = pass.removed();
        const auto start = Clock::now();
        {
            SQLite::Database database(path.string(), SQLite::OPEN_READWRITE, 100);
            database.exec("PRAGMA journal_mode=PERSIST");
            finished = pass.step(database);
        }
        const double took = milliseconds(Clock::now() - start);
        const std::uint64_t removed = pass.removed() - removed_before;
        if (removed == static_cast<std::uint64_t>(RetentionPass::kWindowRows)) {
            full_steps.push_back(took);
        } else if (removed == 0) {
            empty_steps.push_back(took);
        } else {
            other_steps.push_back(took);
        }
    }
    const double pass_ms = milliseconds(Clock::now() - pass_start);
    const auto size_after = std::filesystem::file_size(path);

    std::cout << "cut-off " << pass.cutoff() << ": removed " << pass.removed() << " of " << rows
              << " rows; oldest kept " << pass.oldest_kept().value_or("(none)") << "\n"
              << "steps removing 1000 rows: " << summary(full_steps) << "\n"
              << "steps removing none:      " << summary(empty_steps) << "\n"
              << "other steps:              " << summary(other_steps) << "\n"
              << "whole pass: " << pass_ms << " ms\n"
              << "file: " << size_before << " bytes before, " << size_after << " after\n";
    std::sort(full_steps.begin(), full_steps.end());
    std::cout << "RESULT rows=" << rows << " removed=" << pass.removed() << " full_step_p50_ms="
              << (full_steps.empty() ? 0 : full_steps[full_steps.size() / 2])
              << " full_step_max_ms=" << (full_steps.empty() ? 0 : full_steps.back())
              << " pass_ms=" << pass_ms << " bytes_before=" << size_before
              << " bytes_after=" << size_after << std::endl;
    return 0;
}
