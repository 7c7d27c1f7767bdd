#pragma once
// What the protocol, session, server and client tests share: a private data folder with a
// real Log.db for the whole test program, a local ledger of each test's own on it, and a way
// to read back the rows a test recorded.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/state/log_action.h"
#include "service/state/service_context.h"
#include "service/store/local_ledger.h"
#include "tests/support/temp_folder.h"

namespace service_test {

inline constexpr const char* instance_name = "Demo";

// Points QUORVANE_ROOT at a fresh temporary folder before the service context is first used
// and names the instance; removes the folder at the end. Each test's ledger makes Log.db.
class TemporaryServiceRoot : public ::testing::Environment {
public:
    void SetUp() override {
        folder_.emplace("quorvane-test");
        root_ = folder_->path();
        ASSERT_EQ(setenv("QUORVANE_ROOT", root_.c_str(), 1), 0);
        // The store's entries (rows that wait, a Log.db made anew) go to a file of the test.
        ASSERT_EQ(setenv("QUORVANE_EVENT_LOG", (root_ / "events.log").c_str(), 1), 0);
        ServiceContext::instance().set_instance_name(instance_name);
    }
    void TearDown() override { folder_.reset(); }

private:
    std::optional<test_support::TempFolder> folder_;
    std::filesystem::path root_;
};

struct LogRow {
    std::string client_ip;
    std::string client_name;
    std::string action;
    std::int32_t total_clients;

    bool operator==(const LogRow&) const = default;
};

inline LogRow row(std::string ip, std::string name, LogAction action, std::int32_t total) {
    return {std::move(ip), std::move(name), action_name(action), total};
}

inline void PrintTo(const LogRow& row, std::ostream* out) {
    *out << "{\"" << row.client_ip << "\", \"" << row.client_name << "\", " << row.action << ", "
         << row.total_clients << "}";
}

// Waits until `ledger`'s event log store has written every row queued so far.
inline void flush_rows(LocalLedger& ledger) {
    EXPECT_TRUE(ledger.event_store().flush(std::chrono::seconds(60)))
        << "the event log store did not write its rows in time";
}

// A read-only connection to Log.db once every row `ledger` queued so far is written.
inline SQLite::Database open_log(LocalLedger& ledger) {
    flush_rows(ledger);
    SQLite::Database db(ServiceContext::instance().database_path().string(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(10000);
    return db;
}

// The row id of the newest row, 0 when LOG is empty.
inline std::int64_t last_row_id(LocalLedger& ledger) {
    auto db = open_log(ledger);
    return db.execAndGet("SELECT IFNULL(MAX(rowid), 0) FROM LOG").getInt64();
}

// Every row appended after the row with id `after`, in the order they were appended.
inline std::vector<LogRow> rows_after(LocalLedger& ledger, std::int64_t after) {
    auto db = open_log(ledger);
    SQLite::Statement query(db,
                            "SELECT client_ip, client_name, action, total_clients FROM LOG "
                            "WHERE rowid > ? ORDER BY rowid");
    query.bind(1, static_cast<int64_t>(after));
    std::vector<LogRow> rows;
    while (query.executeStep()) {
        rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(),
                        query.getColumn(2).getString(), query.getColumn(3).getInt()});
    }
    return rows;
}

// Per test: a local ledger of its own on the program's Log.db (no one signed in), and the
// rows written from here on.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_ledger();
        first_row_ = last_row_id();
    }
    void TearDown() override { ledger_.reset(); }

    LocalLedger& ledger() { return *ledger_; }
    // Replaces the ledger by a new one with no one signed in; the old one writes what it
    // queued first. Whatever used the old one must be gone.
    void fresh_ledger() {
        ledger_.reset();
        ledger_.emplace();
        ledger_->open(ServiceContext::instance());
    }

    std::vector<LogRow> new_rows() { return rows_after(first_row_); }
    std::int64_t last_row_id() { return service_test::last_row_id(ledger()); }
    std::vector<LogRow> rows_after(std::int64_t after) {
        return service_test::rows_after(ledger(), after);
    }

private:
    std::optional<LocalLedger> ledger_;
    std::int64_t first_row_ = 0;
};

}  // namespace service_test
