// quorvane-retention-bench: how long the steps of one retention pass take on a large Log.db.
//
// Makes a fresh Log.db at --db (an existing file there is replaced) with --rows rows (default
// 1,000,000) shaped as the service writes them, their times spread evenly over the last 60
// days in rowid order, then runs one pass with --keep-days (default 30) as the store's writer
// does: each step opens the file, keeps the journal file, runs the step in one transaction
// and closes. Prints the time of the steps that removed 1,000 rows and of those that removed
// none (each step's open and close included), the whole pass, and the file's size before and
// after (it does not shrink).
//
// Then, on the file filled afresh, the event store itself: rows queued at --rate per second,
// and how long each waits until it is committed, first for 10 s without retention, then while
// the store's own pass (set_keep_days) runs over the file, until its entry says it has ended.
// Ends with one line "RESULT key=value ...".

#include <SQLiteCpp/SQLiteCpp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logformat/log_actions.h"
#include "logformat/log_table.h"
#include "logformat/log_time.h"
#include "service/store/event_store.h"
#include "service/store/log_retention.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const usage_text =
    "usage: quorvane-retention-bench --db FILE [--rows N] [--keep-days N] [--rate ROWS_PER_S]\n";

constexpr long kSpreadDays = 60;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// "p50 a, p99 b, max c ms (n <what>)" of `times`, in milliseconds.
std::string summary(std::vector<double> times, const char* what) {
    if (times.empty()) return std::string("no ") + what;
    std::sort(times.begin(), times.end());
    const auto at = [&](double share) {
        return times[std::min(times.size() - 1, static_cast<std::size_t>(share * times.size()))];
    };
    char text[160];
    std::snprintf(text, sizeof text, "p50 %.2f, p99 %.2f, max %.2f ms (%zu %s)", at(0.5), at(0.99),
                  times.back(), times.size(), what);
    return text;
}

// Whether the event log file holds a line containing `text`.
bool logged(const std::filesystem::path& event_log, const std::string& text) {
    std::ifstream input(event_log);
    for (std::string line; std::getline(input, line);) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Queues a row every 1/`rate` s into `store` until `done()` holds (checked between rows) and
// returns how long each row waited for its commit, in milliseconds.
template <typename Done>
std::vector<double> commit_waits(EventStore& store, double rate, Done done) {
    std::mutex mutex;
    std::deque<std::pair<std::uint64_t, Clock::time_point>> pending;
    std::vector<double> waits;
    store.set_commit_listener([&] {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        while (!pending.empty() && store.is_written(pending.front().first)) {
            waits.push_back(milliseconds(now - pending.front().second));
            pending.pop_front();
        }
    });
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = Clock::now();
    for (long i = 0; !done(); ++i) {
        std::this_thread::sleep_until(next);
        next += period;
        std::lock_guard lock(mutex);
        const auto queued = Clock::now();
        const std::uint64_t number =
            store.append("10.2.0." + std::to_string(i % 256), "bench", LogAction::KeepAlive, 1);
        pending.emplace_back(number, queued);
    }
    store.flush(std::chrono::minutes(1));
    store.set_commit_listener({});
    return waits;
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
    double rate = 100;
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
        } else if (arg == "--rate") {
            rate = std::stod(argv[++i]);
        } else if (arg == "--keep-days") {
            keep_days = std::stoul(argv[++i]);
        } else {
            std::cerr << usage_text;
            return 2;
        }
    }
    if (path.empty() || rows <= 0 || rate <= 0) {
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
              << "steps removing 1000 rows: " << summary(full_steps, "steps") << "\n"
              << "steps removing none:      " << summary(empty_steps, "steps") << "\n"
              << "other steps:              " << summary(other_steps, "steps") << "\n"
              << "whole pass: " << pass_ms << " ms\n"
              << "file: " << size_before << " bytes before, " << size_after << " after\n";
    // The store itself: rows queued at a steady rate, without and then with a pass running.
    std::cout << "filling " << path << " afresh for the event store ..." << std::endl;
    fill(path, rows);
    const std::filesystem::path event_log = path.string() + ".events";
    std::filesystem::remove(event_log);
    setenv("QUORVANE_EVENT_LOG", event_log.c_str(), 1);
    EventStore store;
    store.set_event_source("bench");
    store.open([&path] { return path; });
    const auto quiet_until = Clock::now() + std::chrono::seconds(10);
    const std::vector<double> quiet =
        commit_waits(store, rate, [&] { return Clock::now() >= quiet_until; });
    const auto store_pass_start = Clock::now();
    store.set_keep_days(static_cast<std::uint32_t>(keep_days));
    const std::vector<double> during =
        commit_waits(store, rate, [&] { return logged(event_log, "were removed from Log.db"); });
    const double store_pass_ms = milliseconds(Clock::now() - store_pass_start);
    store.close(std::chrono::seconds(10));
    std::cout << "rows queued at " << rate << "/s, wait for their commit:\n"
              << "  without retention (10 s): " << summary(quiet, "rows") << "\n"
              << "  during the store's pass (" << store_pass_ms
              << " ms): " << summary(during, "rows") << "\n";
    std::vector<double> during_sorted = during;
    std::sort(during_sorted.begin(), during_sorted.end());
    std::vector<double> quiet_sorted = quiet;
    std::sort(quiet_sorted.begin(), quiet_sorted.end());

    std::sort(full_steps.begin(), full_steps.end());
    std::cout << "RESULT rows=" << rows << " removed=" << pass.removed() << " full_step_p50_ms="
              << (full_steps.empty() ? 0 : full_steps[full_steps.size() / 2])
              << " full_step_max_ms=" << (full_steps.empty() ? 0 : full_steps.back())
              << " pass_ms=" << pass_ms << " bytes_before=" << size_before
              << " bytes_after=" << size_after
              << " quiet_wait_max_ms=" << (quiet_sorted.empty() ? 0 : quiet_sorted.back())
              << " pass_wait_max_ms=" << (during_sorted.empty() ? 0 : during_sorted.back())
              << std::endl;
    return 0;
}
