// Retention of LOG's rows ("KeepDays"): the cut-off, one pass over a Log.db of old, recent
// and odd rows, the setting read from the registry file, and passes that run while new rows
// wait behind a reader's lock and while the report tool reads. Everything goes through a real
// Log.db; rows are checked through a connection of the sqlite3 C library.

#include "service/store/log_retention.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logformat/log_table.h"
#include "logformat/log_time.h"
#include "reporttool/core/log_database.h"
#include "service/store/event_store.h"
#include "tests/service/store/store_test_support.h"
#include "tests/support/eventually.h"

namespace {

using state_test::Sqlite;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::int64_t kDay = 86400;

// The local time text of `seconds_ago` before now.
std::string local_time_ago(std::int64_t seconds_ago) {
    return logformat::local_log_time(std::time(nullptr) - seconds_ago).text();
}

// Sets TZ for the life of the object, and back.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// Calendar time of a UTC date and time.
std::time_t utc(int year, int month, int day, int hour, int minute) {
    return static_cast<std::time_t>(
        logformat::LogTime{year, month, day, hour, minute, 0}.wall_seconds());
}

TEST(RetentionCutoff, IsLocalMidnightKeepDaysBeforeToday) {
    const struct {
        const char* label;
        const char* zone;
        std::time_t now;
        std::uint32_t keep_days;
        const char* cutoff;
    } cases[] = {
        {"one day", "UTC", utc(2026, 12, 17, 9, 30), 1, "2026-12-16 00:00:00"},
        {"just after midnight", "UTC", utc(2026, 12, 17, 0, 0), 30, "2026-11-17 00:00:00"},
        {"over the end of a leap February", "UTC", utc(2028, 3, 1, 12, 0), 1,
         "2028-02-29 00:00:00"},
        {"over a year's end", "UTC", utc(2027, 1, 2, 23, 59), 3, "2026-12-30 00:00:00"},
        // 23:30 UTC on 17 December is already the 18th in Berlin.
        {"the local day, not UTC's", "Europe/Berlin", utc(2026, 12, 17, 23, 30), 1,
         "2026-12-17 00:00:00"},
        // Summer time began on 29 March 2026: wall-clock days, not 86,400 s steps.
        {"across the change to summer time", "Europe/Berlin", utc(2026, 3, 30, 0, 30), 2,
         "2026-03-28 00:00:00"},
        {"more days than any log holds", "UTC", utc(2026, 12, 17, 9, 30), 0xFFFFFFFF, "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TimeZone zone(c.zone);
        const std::string cutoff = retention_cutoff(c.now, c.keep_days);
        EXPECT_EQ(cutoff.rfind(c.cutoff, 0), 0u) << cutoff;
        // Before every time text a log can hold.
        if (c.keep_days == 0xFFFFFFFF) {
            EXPECT_LT(cutoff, "0000-01-01 00:00:00");
        }
    }
}

// Log.db under the fresh root with LOG made as the service makes it, and rows put in; a
// ledger that is not started yet.
class RetentionFile : public store_test::LedgerRoot {
protected:
    void SetUp() override {
        LedgerRoot::SetUp();
        std::filesystem::create_directories(demo_folder());
        db_.emplace(demo_database(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_EQ(db_->exec(logformat::create_table_if_missing_sql()), SQLITE_OK);
        schema_ = db().rows("SELECT sql FROM sqlite_master");
    }
    void TearDown() override {
        db_.reset();
        LedgerRoot::TearDown();
    }
    Sqlite& db() { return *db_; }

    // `count` rows named `name` with the time text `time` (SQL: a quoted text or NULL).
    void put_rows(const std::string& name, const std::string& time, int count = 1) {
        ASSERT_EQ(db().exec("BEGIN"), SQLITE_OK);
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(
                db().exec("INSERT INTO LOG VALUES ('10.0.0." + std::to_string(i % 250) + "', '" +
                          name + "', " + time + ", 'SignIn_Success', " + std::to_string(i) + ")"),
                SQLITE_OK)
                << db().message();
        }
        ASSERT_EQ(db().exec("COMMIT"), SQLITE_OK);
    }
    void put_rows_ago(const std::string& name, std::int64_t seconds_ago, int count = 1) {
        put_rows(name, "'" + local_time_ago(seconds_ago) + "'", count);
    }
    // The number of rows of each name, by name.
    Rows names() {
        return db().rows("SELECT client_name, count(*) FROM LOG GROUP BY 1 ORDER BY 1");
    }

    std::optional<Sqlite> db_;
    Rows schema_;
};

// A pass over rows of every kind: only time texts before the cut-off go; a row whose time
// cannot be placed stays; each step removes at most one window of rows.
TEST_F(RetentionFile, APassRemovesOnlyRowsWhoseTimeIsBeforeTheCutoff) {
    const std::string cutoff = "2026-11-17 00:00:00";
    put_rows("old", "'2026-10-08 13:00:00'", 1500);
    put_rows("last second before", "'2026-11-16 23:59:59'");
    put_rows("at the cut-off", "'2026-11-17 00:00:00'");
    put_rows("kept", "'2026-12-07 08:15:00'", 700);
    put_rows("year 0", "'0000-00-00 00:00:00'");
    put_rows("empty time", "''");
    put_rows("no time", "NULL");
    put_rows("other format", "'16/11/2026 10:00'");
    put_rows("old again", "'2026-10-09 00:00:00'");  // after newer rows (a clock set back)

    SQLite::Database connection(demo_database().string(), SQLite::OPEN_READWRITE);
    RetentionPass pass(cutoff);
    std::vector<std::uint64_t> removed_by_step;
    for (int steps = 0; !pass.step(connection); ++steps) {
        ASSERT_LT(steps, 10) << "the pass does not end";
        removed_by_step.push_back(pass.removed());
    }
    removed_by_step.push_back(pass.removed());
    // The first step only finds LOG's ends; each later one covers 1,000 rowids.
    EXPECT_EQ(removed_by_step, (std::vector<std::uint64_t>{0, 1000, 1501, 1503}));
    ASSERT_TRUE(pass.oldest_kept());
    EXPECT_EQ(*pass.oldest_kept(), cutoff);

    // A time text of zeros (a time the C library could not place) is a time text all the same.
    EXPECT_EQ(names(), (Rows{{"at the cut-off", "1"},
                             {"empty time", "1"},
                             {"kept", "700"},
                             {"no time", "1"},
                             {"other format", "1"}}));
    EXPECT_EQ(db().rows("SELECT sql FROM sqlite_master"), schema_);
    EXPECT_EQ(db().rows("PRAGMA integrity_check"), (Rows{{"ok"}}));
}

// Rows far apart in rowid: each window begins at the next row that exists, so a pass ends
// within one step more than its rows fill windows, however wide the gaps, and removes the old
// rows at either end of them.
TEST_F(RetentionFile, APassOverSparseRowidsEndsAndRemovesTheOldRows) {
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t k2To62 = std::int64_t{1} << 62;
    const struct {
        const char* label;
        std::vector<std::int64_t> old_rowids;   // rows before the cut-off
        std::vector<std::int64_t> kept_rowids;  // rows after it
        int dense_old;                          // and this many old rows at 1000, 1001, ...
        std::uint64_t steps;                    // the bounds step included
    } cases[] = {
        {"a row at 1 and one at 2^62", {1}, {k2To62}, 0, 2},
        {"an old row at 2^62", {k2To62}, {1}, 0, 2},
        {"the lowest and the highest rowid", {kLowest, kHighest}, {0}, 0, 2},
        {"gaps around a full window", {-5, k2To62}, {kHighest - 1}, 1000, 3},
        {"gaps inside the windows", {1, 3000000000}, {k2To62 + 7}, 1500, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(db().exec("DELETE FROM LOG"), SQLITE_OK);
        const auto put = [&](std::int64_t rowid, const char* name, const char* time) {
            ASSERT_EQ(
                db().exec("INSERT INTO LOG (rowid, " + std::string(logformat::kClientIp) + ", " +
                          std::string(logformat::kClientName) + ", " +
                          std::string(logformat::kTime) + ", " + std::string(logformat::kAction) +
                          ", " + std::string(logformat::kTotalClients) + ") VALUES (" +
                          std::to_string(rowid) + ", '10.0.0.1', '" + name + "', '" + time +
                          "', 'SignIn_Success', 1)"),
                SQLITE_OK)
                << db().message();
        };
        ASSERT_EQ(db().exec("BEGIN"), SQLITE_OK);
        for (const std::int64_t rowid : c.old_rowids) put(rowid, "old", "2026-10-08 13:00:00");
        for (const std::int64_t rowid : c.kept_rowids) put(rowid, "kept", "2026-12-07 08:15:00");
        for (int i = 0; i < c.dense_old; ++i) put(1000 + i, "old", "2026-10-08 13:00:00");
        ASSERT_EQ(db().exec("COMMIT"), SQLITE_OK);

        SQLite::Database connection(demo_database().string(), SQLite::OPEN_READWRITE);
        RetentionPass pass("2026-11-17 00:00:00");
        std::uint64_t steps = 1;
        while (!pass.step(connection)) {
            ASSERT_LT(++steps, 10u) << "the pass does not end";
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(pass.removed(), c.old_rowids.size() + static_cast<std::size_t>(c.dense_old));
        EXPECT_EQ(names(), (Rows{{"kept", std::to_string(c.kept_rowids.size())}}));
        ASSERT_TRUE(pass.oldest_kept());
        EXPECT_EQ(*pass.oldest_kept(), "2026-12-07 08:15:00");
    }
}

TEST_F(RetentionFile, APassOverAnEmptyOrMissingTableEndsAtOnce) {
    SQLite::Database connection(demo_database().string(), SQLite::OPEN_READWRITE);
    RetentionPass empty("2026-11-17 00:00:00");
    EXPECT_TRUE(empty.step(connection));
    ASSERT_EQ(db().exec("DROP TABLE LOG"), SQLITE_OK);
    RetentionPass missing("2026-11-17 00:00:00");
    EXPECT_TRUE(missing.step(connection));
    EXPECT_EQ(missing.removed(), 0u);
    EXPECT_FALSE(missing.oldest_kept());
}

// "KeepDays" from the registry file, through the service's start: rows 40 days, 10 days and
// minutes old; only a usable value of 30 removes anything, and then only the 40-day rows.
TEST_F(RetentionFile, TheSettingDecidesWhatTheStartRemoves) {
    const struct {
        const char* label;
        const char* value;  // the line under the instance's key; nullptr: none
        std::uint32_t keep_days;
        bool problem;
    } cases[] = {
        {"absent", nullptr, 0, false},
        {"zero", "\"KeepDays\"=dword:00000000", 0, false},
        {"not a REG_DWORD", "\"KeepDays\"=\"30\"", 0, true},
        {"thirty days", "\"KeepDays\"=dword:0000001e", 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_ledger();
        context().reset_for_tests();
        std::filesystem::remove(event_log());
        ASSERT_EQ(db().exec("DELETE FROM LOG"), SQLITE_OK);
        put_rows_ago("40 days", 40 * kDay, 3);
        put_rows_ago("10 days", 10 * kDay, 2);
        put_rows_ago("minutes", 5 * 60, 2);
        write_registry(std::string("[HKEY_LOCAL_MACHINE\\Software\\Demo]\n") +
                       (c.value != nullptr ? std::string(c.value) + "\n" : std::string()));

        start();
        EXPECT_EQ(store().keep_days(), c.keep_days);
        EXPECT_EQ(context().keep_days_problem().has_value(), c.problem);
        if (c.keep_days == 0) {
            // No pass is wanted at all: after a batch, every row is still there.
            store().append("", "", LogAction::Service_Started, 0);
            ASSERT_TRUE(store().flush(std::chrono::minutes(1)));
            EXPECT_EQ(names(),
                      (Rows{{"", "1"}, {"10 days", "2"}, {"40 days", "3"}, {"minutes", "2"}}));
            EXPECT_EQ(entries(), std::vector<std::string>{});
            continue;
        }
        ASSERT_TRUE(wait_for_entry("information", "were removed from Log.db"))
            << testing::PrintToString(entries());
        EXPECT_EQ(names(), (Rows{{"10 days", "2"}, {"minutes", "2"}}));
        const Rows oldest = db().rows("SELECT min(time) FROM LOG");
        EXPECT_EQ(
            entries(),
            (std::vector<std::string>{
                "information\tDemo\tRows are kept for 30 days (\"KeepDays\"): 3 rows older "
                "than " +
                retention_cutoff(std::time(nullptr), 30) +
                " were removed from Log.db; the oldest row kept is from " + oldest[0][0] + "."}));
        // LOG's shape and the rows kept are as they were.
        EXPECT_EQ(db().rows("SELECT sql FROM sqlite_master"), schema_);
        EXPECT_EQ(db().rows("SELECT client_name, total_clients FROM LOG ORDER BY rowid"),
                  (Rows{{"10 days", "0"}, {"10 days", "1"}, {"minutes", "0"}, {"minutes", "1"}}));
    }
    EXPECT_FALSE(context().read_keep_days().problem);
    EXPECT_EQ(context().read_keep_days().value, 30u);
}

// A store of its own on the Log.db of the fixture.
class RetentionStore : public RetentionFile {
protected:
    void TearDown() override {
        store_.close(std::chrono::seconds(10));
        RetentionFile::TearDown();
    }
    void open_store() {
        store_.set_event_source("Demo");
        store_.open([this] { return context().database_path(); });
    }
    // Waits until `count` information entries say that rows were removed.
    bool passes_removed_rows(std::size_t count) {
        return test_support::eventually(
            [&] { return entries_with("information", "were removed from Log.db") >= count; });
    }

    EventStore store_;
};

// The setting changed while the store runs (as a reload does) starts a pass with the new
// cut-off at once; 0 removes nothing.
TEST_F(RetentionStore, AChangedSettingStartsAPassWithItsCutoff) {
    put_rows_ago("40 days", 40 * kDay, 2);
    put_rows_ago("10 days", 10 * kDay, 2);
    put_rows_ago("minutes", 5 * 60);
    open_store();
    store_.append("", "", LogAction::Service_Started, 0);
    ASSERT_TRUE(store_.flush(std::chrono::minutes(1)));
    EXPECT_EQ(names(), (Rows{{"", "1"}, {"10 days", "2"}, {"40 days", "2"}, {"minutes", "1"}}));

    store_.set_keep_days(30);
    ASSERT_TRUE(passes_removed_rows(1)) << testing::PrintToString(entries());
    EXPECT_EQ(names(), (Rows{{"", "1"}, {"10 days", "2"}, {"minutes", "1"}}));
    store_.set_keep_days(5);
    ASSERT_TRUE(passes_removed_rows(2)) << testing::PrintToString(entries());
    EXPECT_EQ(names(), (Rows{{"", "1"}, {"minutes", "1"}}));
    EXPECT_EQ(entries_with("information",
                           "Rows are kept for 5 days (\"KeepDays\"): 2 rows older "
                           "than " +
                               retention_cutoff(std::time(nullptr), 5)),
              1u)
        << testing::PrintToString(entries());
    EXPECT_EQ(entries_with("error", ""), 0u) << testing::PrintToString(entries());
}

// Passes come again after their period (a day; shortened here), each removing the rows that
// have grown old since.
TEST_F(RetentionStore, APassComesAgainAfterItsPeriod) {
    put_rows_ago("old", 40 * kDay);
    put_rows_ago("recent", 60);
    store_.set_test_hooks({{}, std::chrono::milliseconds(200)});
    store_.set_keep_days(30);
    open_store();
    ASSERT_TRUE(passes_removed_rows(1)) << testing::PrintToString(entries());
    put_rows_ago("old later", 31 * kDay, 3);
    ASSERT_TRUE(passes_removed_rows(2)) << testing::PrintToString(entries());
    EXPECT_EQ(entries_with("information", ": 3 rows older than"), 1u)
        << testing::PrintToString(entries());
    EXPECT_EQ(names(), (Rows{{"recent", "1"}}));
}

// A step that fails for another reason than a lock (memory running out stands in for a full
// disk) is reported once for the pass and tried again; the pass then ends as usual.
TEST_F(RetentionStore, AFailedStepIsReportedOnceAndTriedAgain) {
    put_rows_ago("old", 40 * kDay, 1500);
    put_rows_ago("recent", 60);
    std::atomic<int> failures{0};
    store_.set_test_hooks({[&](EventStore::WriterStep step) {
        // The first three steps fail: the bounds step and twice the first window.
        if (step == EventStore::WriterStep::remove_old_rows && failures < 3) {
            ++failures;
            throw std::bad_alloc();
        }
    }});
    store_.set_keep_days(30);
    open_store();
    ASSERT_TRUE(passes_removed_rows(1)) << testing::PrintToString(entries());
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(names(), (Rows{{"recent", "1"}}));
    const auto all = entries();
    ASSERT_EQ(all.size(), 2u) << testing::PrintToString(all);
    EXPECT_EQ(all[0], "error\tDemo\tRows older than " + retention_cutoff(std::time(nullptr), 30) +
                          " cannot be removed from Log.db now: std::bad_alloc. The service tries "
                          "again by itself; new rows are not held up. Check that the data folder "
                          "can be written and has free space.");
    EXPECT_EQ(
        all[1].rfind("information\tDemo\tRows are kept for 30 days (\"KeepDays\"): 1500 rows", 0),
        0u)
        << all[1];
}

// A pass of three steps of old rows while 3,000 new rows wait behind a reader's lock and the
// report tool reads again and again: after the lock is gone, batches and steps alternate (a
// batch never waits behind more than one step); every new row lands once, in order; the
// report tool never sees an error nor a step half done.
TEST_F(RetentionFile, StepsGoBetweenBatchesAndReadersSeeWholeSteps) {
    constexpr int kOld = 3000;
    constexpr int kNew = 3000;
    put_rows_ago("old", 40 * kDay, kOld);
    put_rows_ago("recent", 60, 5);

    EventStore store;
    store.set_event_source("Demo");
    store.set_keep_days(30);
    // After each batch: how many old rows the file still holds.
    std::mutex mutex;
    std::vector<long> old_after_batch;
    store.set_commit_listener([&] {
        Sqlite reader(demo_database(), SQLITE_OPEN_READONLY);
        const long old =
            std::stol(reader.rows("SELECT count(*) FROM LOG WHERE client_name = 'old'")[0][0]);
        std::lock_guard lock(mutex);
        old_after_batch.push_back(old);
    });

    // The report tool in the middle of a report: its read transaction holds the file.
    Sqlite held(demo_database(), SQLITE_OPEN_READONLY);
    ASSERT_EQ(held.exec("BEGIN"), SQLITE_OK);
    ASSERT_EQ(held.rows("SELECT count(*) FROM LOG"), (Rows{{std::to_string(kOld + 5)}}));
    store.open([this] { return context().database_path(); });
    for (int i = 0; i < kNew; ++i) {
        store.append("10.1.0." + std::to_string(i), "new", LogAction::SignIn_Success, i);
    }
    ASSERT_TRUE(wait_for_entry("error", "database is locked")) << testing::PrintToString(entries());

    // Reports run again and again, as the report tool runs them, until the pass has ended.
    std::atomic<bool> pass_over{false};
    std::vector<std::string> read_failures;
    std::vector<long> old_seen;
    std::thread report_tool([&] {
        while (!pass_over) {
            try {
                SQLite::Database log = pellory::OpenLogReadOnly(demo_database());
                pellory::CheckLogTable(log);
                pellory::ReadSnapshot snapshot(log);
                SQLite::Statement count(log, "SELECT count(*) FROM LOG WHERE client_name = 'old'");
                count.executeStep();
                old_seen.push_back(count.getColumn(0).getInt());
            } catch (const SQLite::Exception& error) {
                read_failures.push_back(pellory::LogErrorText(error));
            }
            // A person starting reports, not a loop hammering the file.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_EQ(held.exec("COMMIT"), SQLITE_OK);
    const bool removed = wait_for_entry("information", "3000 rows older than");
    pass_over = true;
    report_tool.join();
    ASSERT_TRUE(removed) << testing::PrintToString(entries());
    ASSERT_TRUE(store.flush(std::chrono::minutes(1)));
    store.set_commit_listener({});
    EXPECT_EQ(store.close(std::chrono::seconds(10)).rows.size(), 0u);

    EXPECT_EQ(read_failures, std::vector<std::string>{});
    EXPECT_FALSE(old_seen.empty());
    for (const long old : old_seen) {
        EXPECT_EQ(old % 1000, 0) << "a read saw a step half done: " << old;
    }
    // Three batches; between two of them at most one step of 1,000 rows.
    ASSERT_EQ(old_after_batch.size(), 3u) << testing::PrintToString(old_after_batch);
    long previous = kOld;
    for (const long old : old_after_batch) {
        EXPECT_LE(previous - old, 1000) << testing::PrintToString(old_after_batch);
        previous = old;
    }
    // Every new row once, in order; the recent rows untouched; no old row left.
    EXPECT_EQ(names(), (Rows{{"new", std::to_string(kNew)}, {"recent", "5"}}));
    const Rows order =
        db().rows("SELECT total_clients FROM LOG WHERE client_name = 'new' ORDER BY rowid");
    for (int i = 0; i < kNew; ++i)
        ASSERT_EQ(order[static_cast<std::size_t>(i)][0], std::to_string(i));
    // The reader's lock delayed the batches (one entry, as always) but is no error for the
    // steps, which simply came again.
    EXPECT_EQ(entries_with("error", "cannot be removed"), 0u);
    EXPECT_EQ(entries_with("error", ""), 1u) << testing::PrintToString(entries());
}

}  // namespace
