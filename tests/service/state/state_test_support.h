#pragma once
// A fresh system root per test (QUORVANE_ROOT pointing at a new temporary folder, the event
// log in a file there, the instance "Demo"), a way to write the registry file there, and a small
// reader of Log.db over the sqlite3 C library, so that what the service wrote is checked through a
// connection of its own.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/state/service_context.h"
#include "tests/support/temp_folder.h"

namespace state_test {

class FreshRoot : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("state");
        root_ = folder_->path();
        setenv("QUORVANE_ROOT", root_.c_str(), 1);
        setenv("QUORVANE_EVENT_LOG", event_log().c_str(), 1);
        context().set_instance_name("Demo");
        context().reset_for_tests();
    }
    void TearDown() override {
        context().reset_for_tests();
        unsetenv("QUORVANE_EVENT_LOG");
        unsetenv("QUORVANE_ROOT");
        folder_.reset();
    }

    static ServiceContext& context() { return ServiceContext::instance(); }

    // Writes the registry file: the header line, then `body` (UTF-8, LF line ends).
    void write_registry(const std::string& body) const {
        std::filesystem::create_directories(root_ / "etc/quorvane");
        std::ofstream(root_ / "etc/quorvane/registry.reg", std::ios::trunc)
            << "Windows Registry Editor Version 5.00\n\n"
            << body;
    }

    // The event log, one entry per line: "<information|error>\t<source>\t<message>".
    std::filesystem::path event_log() const { return root_ / "events.log"; }
    std::vector<std::string> entries() const {
        std::vector<std::string> lines;
        std::ifstream input(event_log());
        for (std::string line; std::getline(input, line);) lines.push_back(line);
        return lines;
    }
    // Entries of `type` whose message contains `text`.
    std::size_t entries_with(const std::string& type, const std::string& text) const {
        std::size_t count = 0;
        for (const auto& line : entries()) {
            if (line.rfind(type + "\tDemo\t", 0) == 0 && line.find(text) != std::string::npos) {
                ++count;
            }
        }
        return count;
    }
    // Waits (at most a minute) until such an entry exists.
    bool wait_for_entry(const std::string& type, const std::string& text) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (entries_with(type, text) == 0) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::filesystem::path public_documents() const { return root_ / "var/lib/quorvane"; }
    std::filesystem::path demo_folder() const { return public_documents() / "Demo"; }
    std::filesystem::path demo_database() const { return demo_folder() / "Log.db"; }

    std::optional<test_support::TempFolder> folder_;
    std::filesystem::path root_;
};

// One connection through the sqlite3 C library, closed on destruction.
class Sqlite {
public:
    explicit Sqlite(const std::filesystem::path& file, int flags = SQLITE_OPEN_READWRITE) {
        if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
        }
    }
    ~Sqlite() { sqlite3_close(db_); }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    // Runs `sql`; returns its SQLite result code (the error message is in message()).
    int exec(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    }
    std::string message() const { return sqlite3_errmsg(db_); }

    // Every row of `sql`, each column as text; NULL reads as "<null>".
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = sqlite3_column_text(statement, i);
                row.push_back(text == nullptr ? "<null>"
                                              : std::string(reinterpret_cast<const char*>(text),
                                                            sqlite3_column_bytes(statement, i)));
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        return out;
    }

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace state_test
