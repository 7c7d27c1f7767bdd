// The event log store: the table LOG in <data folder>/Log.db, the rows queued and written to
// it by the store's writer thread, what happens while the file cannot take them (a reader's
// lock, a folder that cannot be made) and when it is not what the service expects. Rows are
// read back through a connection of the sqlite3 C library; the event log is a file.

#include "service/store/event_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/state/log_action.h"
#include "tests/service/store/store_test_support.h"
#include "tests/support/eventually.h"

namespace {

using state_test::Sqlite;
using store_test::LedgerRoot;
using Rows = std::vector<std::vector<std::string>>;

std::string local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[30];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// "YYYY-MM-DD hh:mm:ss": 19 characters, digits zero-padded.
bool is_time_text(const std::string& text) {
    if (text.size() != 19) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char expected = i == 4 || i == 7     ? '-'
                              : i == 10            ? ' '
                              : i == 13 || i == 16 ? ':'
                                                   : '0';
        if (expected == '0' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != expected) {
            return false;
        }
    }
    return true;
}

TEST(ActionName, MapsEveryEventToItsStoredName) {
    const struct {
        int value;
        const char* name;
    } cases[] = {
        {0, "HandshakeConnect_Error"},
        {1, "SignOut_NetworkCommunication_Error"},
        {10, "SignIn_Success"},
        {13, "SignIn_IP_AlreadySignedIn_Error"},
        {14, "SignOut_Success"},
        {16, "UnknownCommand_Error"},
        {17, "Service_Started"},
        {18, "Service_Stopped"},
        {19, "KeepAlive"},
        {21, "SignOut_KeepAlive_Error"},
        {22, "SignIn_Timeout_Error"},
        {23, "SignOut_NodeLost_Error"},
        {2, ""},
        {11, ""},
        {20, ""},
        {24, ""},
        {-1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(action_name(static_cast<LogAction>(c.value)), c.name) << c.value;
    }
}

class LogStore : public LedgerRoot {
protected:
    void flush() {
        ASSERT_TRUE(store().flush(std::chrono::minutes(1))) << "the rows were not written in time";
    }
};

TEST_F(LogStore, FreshFolderGetsTableWithExactlyTheFiveColumns) {
    start();
    Sqlite db(demo_database());
    EXPECT_EQ(
        db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('LOG')"),
        (Rows{{"client_ip", "TEXT", "0", "<null>", "0"},
              {"client_name", "TEXT", "0", "<null>", "0"},
              {"time", "TEXT", "0", "<null>", "0"},
              {"action", "TEXT", "0", "<null>", "0"},
              {"total_clients", "INTEGER", "0", "<null>", "0"}}));
    // Nothing else in the schema: no index, no other table.
    EXPECT_EQ(db.rows("SELECT type, name FROM sqlite_master"), (Rows{{"table", "LOG"}}));
    EXPECT_EQ(db.rows("SELECT count(*) FROM LOG"), (Rows{{"0"}}));
    // The rollback journal stays: the report tool opens the file read-only.
    EXPECT_EQ(db.rows("PRAGMA journal_mode"), (Rows{{"delete"}}));
}

TEST_F(LogStore, AppendsRowsExactlyAsGivenStampedWhenQueued) {
    start();
    const std::string before = local_now();
    store().append("", "", LogAction::Service_Started, 0);
    store().append("192.168.1.20", "Ravelin-PC", LogAction::SignIn_Success, 3);
    store().append(std::string(" a'b\"c\n", 7), "Zürich ", static_cast<LogAction>(2), -1);
    const std::string after = local_now();
    flush();

    Sqlite db(demo_database(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(
        db.rows("SELECT client_ip, typeof(client_ip), client_name, typeof(client_name), "
                "action, typeof(action), total_clients, typeof(total_clients), "
                "typeof(time) FROM LOG ORDER BY rowid"),
        (Rows{{"", "text", "", "text", "Service_Started", "text", "0", "integer", "text"},
              {"192.168.1.20", "text", "Ravelin-PC", "text", "SignIn_Success", "text", "3",
               "integer", "text"},
              {" a'b\"c\n", "text", "Zürich ", "text", "", "text", "-1", "integer", "text"}}));
    for (const auto& row : db.rows("SELECT time FROM LOG")) {
        EXPECT_TRUE(is_time_text(row[0])) << row[0];
        EXPECT_LE(before, row[0]);
        EXPECT_LE(row[0], after);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(LogStore, ExistingTableIsLeftAloneAndAppendedAfter) {
    std::filesystem::create_directories(demo_folder());
    // Constraints and the case of names and types do not change the table's shape.
    const std::string schema =
        "CREATE TABLE LOG (client_ip TEXT NOT NULL, client_name TEXT, time TEXT, action text,"
        "  Total_Clients INTEGER)";
    {
        Sqlite db(demo_database(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_EQ(db.exec(schema), SQLITE_OK) << db.message();
        ASSERT_EQ(db.exec("INSERT INTO LOG VALUES ('old', 'row', '2026-05-12 09:05:00', "
                          "'Service_Stopped', 4)"),
                  SQLITE_OK);
    }
    start();
    store().append("", "", LogAction::Service_Started, 0);
    flush();

    Sqlite db(demo_database());
    EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master"), (Rows{{schema}}));
    EXPECT_EQ(db.rows("SELECT client_ip, action FROM LOG ORDER BY rowid"),
              (Rows{{"old", "Service_Stopped"}, {"", "Service_Started"}}));
}

// The start fails, with the file named and left as it was, when Log.db is no database the
// service can append to.
TEST_F(LogStore, StartRefusesAFileItCannotUse) {
    const struct {
        const char* label;
        std::string content;  // SQL run on a new database, or raw bytes when not SQL
        bool sql;
        std::string message;
    } cases[] = {
        {"four columns", "CREATE TABLE LOG (a, b, c, d)", true,
         "holds a table LOG with the columns (a, b, c, d), but the service writes (client_ip "
         "TEXT, client_name TEXT, time TEXT, action TEXT, total_clients INTEGER)"},
        {"six columns", "CREATE TABLE LOG (a, b, c, d, e, f)", true,
         "holds a table LOG with the columns (a, b, c, d, e, f)"},
        {"five columns of other names",
         "CREATE TABLE LOG (ip TEXT, name TEXT, time TEXT, action TEXT, total_clients INTEGER)",
         true, "holds a table LOG with the columns (ip TEXT, name TEXT, time TEXT"},
        {"a count of another type",
         "CREATE TABLE LOG (client_ip TEXT, client_name TEXT, time TEXT, action TEXT, "
         "total_clients TEXT)",
         true, "total_clients TEXT), but the service writes"},
        {"not a database", std::string(4096, 'x'), false,
         "cannot be opened as a database: file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(demo_folder());
        std::filesystem::create_directories(demo_folder());
        if (c.sql) {
            Sqlite db(demo_database(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            ASSERT_EQ(db.exec(c.content), SQLITE_OK);
        } else {
            std::ofstream(demo_database(), std::ios::binary) << c.content;
        }
        const auto size_before = std::filesystem::file_size(demo_database());
        try {
            start();
            ADD_FAILURE() << "the start went on";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("Log.db (" + demo_database().string() + ") ", 0), 0) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            EXPECT_NE(message.find("Move the file aside"), std::string::npos) << message;
        }
        EXPECT_EQ(std::filesystem::file_size(demo_database()), size_before);
    }
}

TEST_F(LogStore, RemovedFolderIsMadeAgainWithAnEntrySayingSo) {
    start();
    store().append("", "", LogAction::Service_Started, 0);
    flush();
    std::filesystem::remove_all(public_documents());

    // The folder, the database and its table come back with the next batch, so no row
    // after the removal is lost, and the event log says that the file is a new one.
    store().append("10.0.0.9", "Mirrowen", LogAction::SignIn_Success, 1);
    flush();
    Sqlite db(demo_database());
    EXPECT_EQ(db.rows("SELECT client_ip, action FROM LOG"), (Rows{{"10.0.0.9", "SignIn_Success"}}));
    EXPECT_EQ(db.rows("SELECT count(*) FROM pragma_table_info('LOG')"), (Rows{{"5"}}));
    EXPECT_EQ(entries(), (std::vector<std::string>{
                             "information\tDemo\tLog.db was missing (" + demo_database().string() +
                             ") and has been made anew with an empty table LOG; the rows written "
                             "before are not in the new file."}));
}

TEST_F(LogStore, RemovedDatabaseBesideItsKeptJournalIsMadeAgain) {
    start();
    store().append("", "", LogAction::Service_Started, 0);
    store().append("10.0.0.8", "Tressock", LogAction::SignIn_Success, 1);
    flush();
    // Batches keep the journal file between transactions; deleting only Log.db leaves the
    // old journal behind, which must not be mistaken for one of the new database.
    ASSERT_TRUE(std::filesystem::exists(demo_folder() / "Log.db-journal"));
    std::filesystem::remove(demo_database());

    store().append("10.0.0.9", "Mirrowen", LogAction::SignIn_Success, 1);
    flush();
    Sqlite reader(demo_database(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(reader.rows("SELECT client_ip, action FROM LOG"),
              (Rows{{"10.0.0.9", "SignIn_Success"}}));
    EXPECT_EQ(reader.rows("PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(entries_with("information", "has been made anew"), 1u);
}

// While the data folder cannot be made, rows wait in order; one error entry says why, and
// one information entry follows once they are written.
TEST_F(LogStore, RowsWaitInOrderWhileTheFolderCannotBeMadeAndFollowOnceItCan) {
    start();
    std::filesystem::remove_all(demo_folder());
    std::ofstream(demo_folder()) << "a file where the folder belongs";

    store().append("10.0.0.1", "one", LogAction::SignIn_Success, 1);
    ASSERT_TRUE(wait_for_entry("error", "create_directory")) << testing::PrintToString(entries());
    store().append("10.0.0.2", "two", LogAction::SignIn_Success, 2);
    store().append("10.0.0.1", "one", LogAction::SignOut_Success, 1);
    EXPECT_FALSE(store().flush(std::chrono::milliseconds(300)));

    std::filesystem::remove(demo_folder());
    flush();
    Sqlite db(demo_database());
    EXPECT_EQ(db.rows("SELECT client_ip, action, total_clients FROM LOG ORDER BY rowid"),
              (Rows{{"10.0.0.1", "SignIn_Success", "1"},
                    {"10.0.0.2", "SignIn_Success", "2"},
                    {"10.0.0.1", "SignOut_Success", "1"}}));
    // The folder, and with it Log.db, was gone: the new file is announced as well.
    const auto all = entries();
    ASSERT_EQ(all.size(), 3u) << testing::PrintToString(all);
    EXPECT_EQ(all[0].rfind("error\tDemo\tEvent rows cannot be written to Log.db and wait", 0), 0)
        << all[0];
    EXPECT_NE(all[0].find("create_directory"), std::string::npos) << all[0];
    EXPECT_EQ(all[1].rfind("information\tDemo\tLog.db was missing", 0), 0) << all[1];
    EXPECT_EQ(all[2].rfind("information\tDemo\tThe event rows that waited since ", 0), 0) << all[2];
}

// A reader's lock (the report tool saving a report) delays the rows, never the thread that
// queues them; the commit listener hears of them only once they are in the file.
TEST_F(LogStore, AReadersLockDelaysRowsAndTheListenerHearsOfThemOnceWritten) {
    start();
    std::atomic<int> told{0};
    store().set_commit_listener([&told] { ++told; });
    store().append("", "", LogAction::Service_Started, 0);
    flush();
    // The listener hears of a batch after its rows have left the queue.
    ASSERT_TRUE(test_support::eventually([&] { return told == 1; }));

    // The report tool's side: a read-only connection in the middle of a read transaction.
    Sqlite reader(demo_database(), SQLITE_OPEN_READONLY);
    ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
    ASSERT_EQ(reader.rows("SELECT count(*) FROM LOG"), (Rows{{"1"}}));

    store().append("10.0.0.5", "Ravelin", LogAction::SignIn_Success, 1);
    const std::uint64_t row = store().rows_queued();
    ASSERT_TRUE(wait_for_entry("error", "database is locked")) << testing::PrintToString(entries());
    EXPECT_FALSE(store().is_written(row));
    EXPECT_EQ(told, 1);

    ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
    flush();
    EXPECT_TRUE(store().is_written(row));
    EXPECT_TRUE(test_support::eventually([&] { return told == 2; }));
    store().set_commit_listener({});
    EXPECT_EQ(reader.rows("SELECT client_ip FROM LOG ORDER BY rowid"), (Rows{{""}, {"10.0.0.5"}}));
    EXPECT_EQ(entries_with("error", ""), 1u);
    EXPECT_EQ(entries_with("information", "are written to Log.db now"), 1u);
}

// Once set_commit_listener() has returned, the listener it replaced is never called again and
// no call of it still runs: whatever the listener refers to may go.
TEST_F(LogStore, ReplacingTheListenerWaitsForACallInProgress) {
    start();
    std::atomic<bool> in_call{false};
    std::atomic<int> calls{0};
    store().set_commit_listener([&] {
        in_call = true;
        // Widens the window in which the listener runs (a pause, not a measurement).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ++calls;
        in_call = false;
    });
    store().append("10.0.0.5", "Ravelin", LogAction::SignIn_Success, 1);
    ASSERT_TRUE(test_support::eventually([&] { return in_call.load(); }));

    store().set_commit_listener({});
    EXPECT_FALSE(in_call) << "the old listener still runs";
    EXPECT_EQ(calls, 1);
    store().append("10.0.0.5", "Ravelin", LogAction::SignOut_Success, 0);
    flush();
    EXPECT_EQ(calls, 1);
}

// However long the backlog, a batch takes at most 1,000 rows, so that one transaction stays
// short and the writer is soon back to see a stop; the rows still land once each, in order.
TEST_F(LogStore, ABacklogIsWrittenInBatchesOfAThousandRows) {
    start();
    // The rows in the file after each batch, as the listener sees them.
    std::mutex mutex;
    std::vector<long> counts;
    store().set_commit_listener([&] {
        Sqlite db(demo_database(), SQLITE_OPEN_READONLY);
        const long count = std::stol(db.rows("SELECT count(*) FROM LOG")[0][0]);
        std::lock_guard lock(mutex);
        counts.push_back(count);
    });
    Sqlite reader(demo_database(), SQLITE_OPEN_READONLY);
    ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
    ASSERT_EQ(reader.rows("SELECT count(*) FROM LOG"), (Rows{{"0"}}));
    for (int i = 0; i < 2500; ++i) {
        store().append("10.0.0." + std::to_string(i), "", LogAction::SignIn_Success, i);
    }
    ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
    flush();
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(mutex);
        return !counts.empty() && counts.back() == 2500;
    }));
    store().set_commit_listener({});
    ASSERT_GE(counts.size(), 3u);
    long previous = 0;
    for (const long count : counts) {
        EXPECT_LE(count - previous, 1000) << testing::PrintToString(counts);
        previous = count;
    }
    EXPECT_EQ(reader.rows("SELECT client_ip FROM LOG WHERE rowid IN (1, 1000, 1001, 2500) "
                          "ORDER BY rowid"),
              (Rows{{"10.0.0.0"}, {"10.0.0.999"}, {"10.0.0.1000"}, {"10.0.0.2499"}}));
}

// Memory running out in any step of the writer (a test fault stands in for it) ends that
// attempt only: it is reported, the rows stay queued in order and land exactly once, and the
// writer goes on with the next rows.
TEST_F(LogStore, MemoryRunningOutInAnyWriterStepEndsThatAttemptOnly) {
    using Step = EventStore::WriterStep;
    const struct {
        const char* what;
        Step step;
        const char* entry;  // the error entry that reports it
        bool reader_lock;   // a reader's lock first, so that the writer has entries to report
    } cases[] = {
        {"taking a batch", Step::take_batch,
         "The event log writer could not prepare a batch of rows: std::bad_alloc", false},
        {"writing a batch", Step::write_batch, "wait in the service: std::bad_alloc", false},
        {"reporting entries", Step::report_entries,
         "Entries of the event log writer about Log.db are lost", true},
        {"telling the listener", Step::tell_listener,
         "could not be told that the rows are written (std::bad_alloc)", false},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(event_log());
        Sqlite db(demo_database());
        const Rows before = db.rows("SELECT count(*) FROM LOG");
        std::atomic<bool> failed{false};
        std::atomic<int> told{0};
        EventStore store;
        store.set_event_source("Demo");
        store.set_test_hooks({[&](Step step) {
            if (step == c.step && !failed.exchange(true)) throw std::bad_alloc();
        }});
        store.set_commit_listener([&told] { ++told; });
        std::optional<Sqlite> reader;
        if (c.reader_lock) {
            reader.emplace(demo_database(), SQLITE_OPEN_READONLY);
            ASSERT_EQ(reader->exec("BEGIN"), SQLITE_OK);
            ASSERT_EQ(reader->rows("SELECT count(*) FROM LOG"), before);
        }
        store.open([this] { return context().database_path(); });
        store.append("10.0.0.1", "one", LogAction::SignIn_Success, 1);
        store.append("10.0.0.2", "two", LogAction::SignIn_Success, 2);
        ASSERT_TRUE(wait_for_entry("error", c.entry)) << testing::PrintToString(entries());
        if (reader) {
            ASSERT_EQ(reader->exec("COMMIT"), SQLITE_OK);
        }
        ASSERT_TRUE(store.flush(std::chrono::minutes(1)));
        store.append("10.0.0.3", "three", LogAction::SignIn_Success, 3);
        ASSERT_TRUE(store.flush(std::chrono::minutes(1))) << "the writer did not go on";
        EXPECT_TRUE(failed);
        EXPECT_EQ(store.close(std::chrono::seconds(10)).rows.size(), 0u);
        EXPECT_EQ(db.rows("SELECT client_name FROM LOG ORDER BY rowid DESC LIMIT 3"),
                  (Rows{{"three"}, {"two"}, {"one"}}));
        EXPECT_EQ(db.rows("SELECT count(*) FROM LOG"),
                  (Rows{{std::to_string(std::stoi(before[0][0]) + 3)}}));
        if (c.step != Step::tell_listener) {
            EXPECT_GE(told, 1);
        }
    }
}

TEST_F(LogStore, AppendsFromSeveralThreadsAllLandInTimeOrder) {
    start();
    constexpr int kThreads = 3;
    constexpr int kRowsEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            const std::string address = "10.0.0." + std::to_string(t);
            for (int i = 0; i < kRowsEach; ++i) {
                ledger().registry().insert_client(address);
                ledger().log_event(address, "client", LogAction::SignIn_Success);
                ledger().registry().erase_client(address);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    flush();

    Sqlite db(demo_database());
    EXPECT_EQ(db.rows("SELECT count(*) FROM LOG"), (Rows{{std::to_string(kThreads * kRowsEach)}}));
    // The time is taken as the row is queued, under the store's lock, so row order is time
    // order.
    const Rows times = db.rows("SELECT time FROM LOG ORDER BY rowid");
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1][0], times[i][0]);
    EXPECT_EQ(ledger().client_count(), 0);
}

// A store of its own on the same fresh root, with a small bound.
class SmallStore : public state_test::FreshRoot {
protected:
    void SetUp() override {
        FreshRoot::SetUp();
        store_.set_event_source("Demo");
        store_.open([this] { return context().database_path(); });
    }
    void TearDown() override {
        store_.close(std::chrono::seconds(10));
        FreshRoot::TearDown();
    }

    EventStore store_{3};
};

TEST_F(SmallStore, RowsBeyondTheBoundAreDroppedAndCounted) {
    Sqlite reader(demo_database(), SQLITE_OPEN_READONLY);
    ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
    ASSERT_EQ(reader.rows("SELECT count(*) FROM LOG"), (Rows{{"0"}}));
    for (const char* address : {"a", "b", "c", "d", "e"}) {
        store_.append(address, "", LogAction::SignIn_Success, 1);
    }
    EXPECT_EQ(store_.rows_queued(), 5u);
    ASSERT_TRUE(wait_for_entry("error", "database is locked"));
    ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);

    ASSERT_TRUE(store_.flush(std::chrono::minutes(1)));
    EXPECT_EQ(reader.rows("SELECT client_ip FROM LOG ORDER BY rowid"), (Rows{{"a"}, {"b"}, {"c"}}));
    EXPECT_EQ(entries_with("error",
                           "are written to Log.db now. 2 rows could not be kept "
                           "and are lost: 3 rows were already waiting."),
              1u)
        << testing::PrintToString(entries());
}

// A close writes every queued row it can within its limit; what the file does not take by
// then is handed back, oldest first, and no longer written.
TEST_F(SmallStore, CloseWritesQueuedRowsAndHandsBackTheRest) {
    {
        Sqlite reader(demo_database(), SQLITE_OPEN_READONLY);
        ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
        ASSERT_EQ(reader.rows("SELECT count(*) FROM LOG"), (Rows{{"0"}}));
        store_.append("10.1.2.3", "Tressock \"7\"", LogAction::SignOut_Success, 2);
        store_.append("", "", LogAction::Service_Stopped, 0);
        const EventStore::Unwritten unwritten = store_.close(std::chrono::milliseconds(300));
        ASSERT_EQ(unwritten.rows.size(), 2u);
        EXPECT_EQ(unwritten.dropped, 0u);
        const std::string fixed = R"(client_ip="10.1.2.3" client_name="Tressock \"7\"" )"
                                  R"(action="SignOut_Success" total_clients=2 time=")";
        const std::string row = describe_row(unwritten.rows[0]);
        ASSERT_EQ(row.size(), fixed.size() + 20) << row;
        EXPECT_EQ(row.substr(0, fixed.size()), fixed);
        EXPECT_TRUE(is_time_text(row.substr(fixed.size(), 19))) << row;
        EXPECT_EQ(unwritten.rows[1].action, LogAction::Service_Stopped);
    }
    Sqlite db(demo_database());
    EXPECT_EQ(db.rows("SELECT count(*) FROM LOG"), (Rows{{"0"}}));

    // Open again: a lock released while the close waits lets every row in, in order.
    store_.open([this] { return context().database_path(); });
    Sqlite reader(demo_database(), SQLITE_OPEN_READONLY);
    ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
    ASSERT_EQ(reader.rows("SELECT count(*) FROM LOG"), (Rows{{"0"}}));
    store_.append("10.0.0.1", "one", LogAction::SignIn_Success, 1);
    store_.append("", "", LogAction::Service_Stopped, 1);
    auto release = std::async(std::launch::async, [&reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return reader.exec("COMMIT");
    });
    const EventStore::Unwritten unwritten = store_.close(std::chrono::minutes(1));
    EXPECT_EQ(release.get(), SQLITE_OK);
    EXPECT_TRUE(unwritten.rows.empty());
    EXPECT_EQ(db.rows("SELECT client_ip, action FROM LOG ORDER BY rowid"),
              (Rows{{"10.0.0.1", "SignIn_Success"}, {"", "Service_Stopped"}}));
}

}  // namespace
