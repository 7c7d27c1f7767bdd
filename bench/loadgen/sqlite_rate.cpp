// quorvane-sqlite-rate: how many one-row transactions SQLite itself commits per second on a
// given disk, into a table shaped like LOG (five columns, no key, no index), with the
// service's open flags and SQLite's default journal and synchronous settings.
//
//   --mode kept    one connection and one prepared statement for the whole run: SQLite's own
//                  rate for one-row transactions, the yardstick for the service's rows.
//   --mode reopen  open, prepare, insert, finalise and close for every row, as the service
//                  does for each append: the cost of that design on the same disk.
//
// The database file is created fresh (an existing file at --db is replaced). Prints a short
// report and one line "RESULT key=value ...".

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "logformat/log_actions.h"
#include "logformat/log_table.h"
#include "logformat/log_time.h"

namespace {

const char* const usage_text =
    "usage: quorvane-sqlite-rate --db FILE [--rows N] [--mode kept|reopen]\n";

const int open_flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;

// A row like the ones the service writes for a sign-in.
void bind_row(SQLite::Statement& insert, long index) {
    insert.bind(1, "10.0." + std::to_string(index / 256 % 256) + "." + std::to_string(index % 256));
    insert.bind(2, "bench-" + std::to_string(index));
    insert.bind(3, logformat::local_log_time(std::time(nullptr)).text());
    insert.bind(4, std::string(logformat::kSignInSuccess));
    insert.bind(5, static_cast<int>(index % 1000));
}

}  // namespace

int main(int argc, char** argv) {
    std::string db_path;
    long rows = 2000;
    std::string mode = "kept";
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "quorvane-sqlite-rate: " << flag << " needs a value\n" << usage_text;
            return 1;
        }
        std::string value = argv[++i];
        if (flag == "--db")
            db_path = value;
        else if (flag == "--rows")
            rows = std::strtol(value.c_str(), nullptr, 10);
        else if (flag == "--mode")
            mode = value;
        else {
            std::cerr << "quorvane-sqlite-rate: unknown option \"" << flag << "\"\n" << usage_text;
            return 1;
        }
    }
    if (db_path.empty() || rows <= 0 || (mode != "kept" && mode != "reopen")) {
        std::cerr << "quorvane-sqlite-rate: --db is required, --rows must be positive and "
                     "--mode kept or reopen\n"
                  << usage_text;
        return 1;
    }
    try {
        std::filesystem::remove(db_path);
        std::filesystem::remove(db_path + "-journal");
        {
            SQLite::Database db(db_path, open_flags, 0);
            db.exec(logformat::create_table_if_missing_sql());
        }
        auto start = std::chrono::steady_clock::now();
        if (mode == "kept") {
            SQLite::Database db(db_path, open_flags, 0);
            SQLite::Statement insert(db, logformat::insert_row_sql());
            for (long i = 0; i < rows; ++i) {
                bind_row(insert, i);
                insert.exec();  // autocommit: one transaction, one row
                insert.reset();
            }
        } else {
            for (long i = 0; i < rows; ++i) {
                SQLite::Database db(db_path, open_flags, 0);
                SQLite::Statement insert(db, logformat::insert_row_sql());
                bind_row(insert, i);
                insert.exec();
            }
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        SQLite::Database check(db_path, SQLite::OPEN_READONLY);
        long stored = check.execAndGet("SELECT count(*) FROM LOG").getInt();
        double per_second = stored / seconds;
        std::printf("sqlite (%s): %ld one-row transactions in %.3f s: %.1f rows/s, %.3f ms each\n",
                    mode.c_str(), stored, seconds, per_second, 1000.0 * seconds / stored);
        std::printf("RESULT mode=%s rows=%ld seconds=%.6f rows_per_s=%.1f\n", mode.c_str(), stored,
                    seconds, per_second);
        return stored == rows ? 0 : 3;
    } catch (const std::exception& e) {
        std::cerr << "quorvane-sqlite-rate: " << e.what() << "\n";
        return 2;
    }
}
