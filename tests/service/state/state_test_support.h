#pragma once
// A fresh system root per test (QUORVANE_ROOT pointing at a new temporary folder), a way to
// write the registry file there, and a small reader of Log.db over the sqlite3 C library, so
// that what the service wrote is checked through a connection of its own.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/state/service_context.h"

namespace state_test {

class FreshRoot : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "state-XXXXXX");
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        setenv("QUORVANE_ROOT", root_.c_str(), 1);
        context().set_instance_name("Demo");
        context().reset_for_tests();
    }
    void TearDown() override {
        context().reset_for_tests();
        unsetenv("QUORVANE_ROOT");
        std::filesystem::remove_all(root_);
    }

    static ServiceContext& context() { return ServiceContext::instance(); }

    // Writes the registry file: the header line, then `body` (UTF-8, LF line ends).
    void write_registry(const std::string& body) const {
        std::filesystem::create_directories(root_ / "etc/quorvane");
        std::ofstream(root_ / "etc/quorvane/registry.reg", std::ios::trunc)
            << "Windows Registry Editor Version 5.00\n\n"
            << body;
    }

    std::filesystem::path public_documents() const { return root_ / "var/lib/quorvane"; }
    std::filesystem::path demo_folder() const { return public_documents() / "Demo"; }
    std::filesystem::path demo_database() const { return demo_folder() / "Log.db"; }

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
