// The event log store: the table LOG in <data folder>/Log.db, the rows appended to it and
// what happens when the file or the table is not what the service expects. Rows are read back
// through a connection of the sqlite3 C library.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "service/state/log_action.h"
#include "service/state/service_context.h"
#include "state_test_support.h"

namespace {

using state_test::FreshRoot;
using state_test::Sqlite;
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
        {2, ""},
        {11, ""},
        {20, ""},
        {22, ""},
        {-1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(action_name(static_cast<LogAction>(c.value)), c.name) << c.value;
    }
}

class LogStore : public FreshRoot {};

TEST_F(LogStore, FreshFolderGetsTableWithExactlyTheFiveColumns) {
    context().initialise();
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

TEST_F(LogStore, AppendsRowsExactlyAsGiven) {
    context().initialise();
    const std::string before = local_now();
    context().log_event("", "", LogAction::Service_Started, 0);
    context().log_event("192.168.1.20", "Ravelin-PC", LogAction::SignIn_Success, 3);
    context().log_event(std::string(" a'b\"c\n", 7), "Zürich ", static_cast<LogAction>(2), -1);
    const std::string after = local_now();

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
}

TEST_F(LogStore, ExistingTableIsLeftAloneAndAppendedAfter) {
    std::filesystem::create_directories(demo_folder());
    const std::string schema =
        "CREATE TABLE LOG (client_ip TEXT NOT NULL, client_name TEXT, time TEXT, action TEXT,"
        "  total_clients INTEGER)";
    {
        Sqlite db(demo_database(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_EQ(db.exec(schema), SQLITE_OK) << db.message();
        ASSERT_EQ(db.exec("INSERT INTO LOG VALUES ('old', 'row', '2026-05-12 09:05:00', "
                          "'Service_Stopped', 4)"),
                  SQLITE_OK);
    }
    context().initialise();
    context().log_event("", "", LogAction::Service_Started, 0);

    Sqlite db(demo_database());
    EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master"), (Rows{{schema}}));
    EXPECT_EQ(db.rows("SELECT client_ip, action FROM LOG ORDER BY rowid"),
              (Rows{{"old", "Service_Stopped"}, {"", "Service_Started"}}));
}

TEST_F(LogStore, TableWithAnotherColumnCountMakesEveryAppendFail) {
    for (const char* columns : {"a, b, c, d", "a, b, c, d, e, f"}) {
        SCOPED_TRACE(columns);
        std::filesystem::remove_all(demo_folder());
        std::filesystem::create_directories(demo_folder());
        {
            Sqlite db(demo_database(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            ASSERT_EQ(db.exec(std::string("CREATE TABLE LOG (") + columns + ")"), SQLITE_OK);
        }
        context().initialise();  // start-up goes on
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                context().log_event("10.1.2.3", "Tressock \"7\"", LogAction::SignOut_Success, 2);
                ADD_FAILURE() << "no exception";
            } catch (const LogAppendError& error) {
                EXPECT_NE(std::string(error.what()).find("but 5 values were supplied"),
                          std::string::npos)
                    << error.what();
                const std::string fixed = R"(client_ip="10.1.2.3" client_name="Tressock \"7\"" )"
                                          R"(action="SignOut_Success" total_clients=2 time=")";
                const std::string row = error.row();
                ASSERT_EQ(row.size(), fixed.size() + 20) << row;
                EXPECT_EQ(row.substr(0, fixed.size()), fixed);
                EXPECT_TRUE(is_time_text(row.substr(fixed.size(), 19))) << row;
                EXPECT_EQ(row.back(), '"');
            }
        }
        Sqlite db(demo_database());
        EXPECT_EQ(db.rows("SELECT count(*) FROM LOG"), (Rows{{"0"}}));
    }
}

TEST_F(LogStore, RemovedFolderIsMadeAgainByTheNextAppend) {
    context().initialise();
    context().log_event("", "", LogAction::Service_Started, 0);
    std::filesystem::remove_all(public_documents());

    // The folder, the database and its table come back with the next append, so no row
    // after the removal is lost.
    context().log_event("10.0.0.9", "Mirrowen", LogAction::SignIn_Success, 1);
    Sqlite db(demo_database());
    EXPECT_EQ(db.rows("SELECT client_ip, action FROM LOG"), (Rows{{"10.0.0.9", "SignIn_Success"}}));
    EXPECT_EQ(db.rows("SELECT count(*) FROM pragma_table_info('LOG')"), (Rows{{"5"}}));
}

TEST_F(LogStore, RemovedDatabaseBesideItsKeptJournalIsMadeAgain) {
    context().initialise();
    context().log_event("", "", LogAction::Service_Started, 0);
    context().log_event("10.0.0.8", "Tressock", LogAction::SignIn_Success, 1);
    // Appends keep the journal file between transactions; deleting only Log.db leaves the
    // old journal behind, which must not be mistaken for one of the new database.
    ASSERT_TRUE(std::filesystem::exists(demo_folder() / "Log.db-journal"));
    std::filesystem::remove(demo_database());

    context().log_event("10.0.0.9", "Mirrowen", LogAction::SignIn_Success, 1);
    Sqlite reader(demo_database(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(reader.rows("SELECT client_ip, action FROM LOG"),
              (Rows{{"10.0.0.9", "SignIn_Success"}}));
    EXPECT_EQ(reader.rows("PRAGMA integrity_check"), (Rows{{"ok"}}));
}

TEST_F(LogStore, FolderThatCannotBeMadeFailsTheAppendWithTheFileSystemsMessage) {
    std::filesystem::create_directories(public_documents());
    std::ofstream(demo_folder()) << "a file where the folder belongs";
    try {
        context().log_event("", "", LogAction::Service_Stopped, 0);
        ADD_FAILURE() << "no exception";
    } catch (const LogAppendError& error) {
        EXPECT_NE(std::string(error.what()).find("create_directory"), std::string::npos)
            << error.what();
        EXPECT_NE(error.row().find("action=\"Service_Stopped\""), std::string::npos) << error.row();
    }
}

TEST_F(LogStore, AppendWaitsForAReadersTransactionAndThenSucceeds) {
    context().initialise();
    context().log_event("", "", LogAction::Service_Started, 0);

    // The report tool's side: a read-only connection in the middle of a read transaction.
    Sqlite reader(demo_database(), SQLITE_OPEN_READONLY);
    ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
    ASSERT_EQ(reader.rows("SELECT count(*) FROM LOG"), (Rows{{"1"}}));

    auto append = std::async(std::launch::async, [] {
        ServiceContext::instance().log_event("10.0.0.5", "Ravelin", LogAction::SignIn_Success, 1);
    });

    // Wait until the writer is queued behind the reader: it then holds the lock that keeps
    // new readers out, so a fresh connection that does not wait is refused.
    Sqlite probe(demo_database(), SQLITE_OPEN_READONLY);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int probe_result = SQLITE_OK;
    while (std::chrono::steady_clock::now() < deadline &&
           append.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        probe_result = probe.exec("SELECT count(*) FROM LOG");
        if (probe_result == SQLITE_BUSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(probe_result, SQLITE_BUSY) << "the append did not wait for the reader";
    ASSERT_NE(append.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

    ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
    append.get();  // rethrows if the append failed
    EXPECT_EQ(reader.rows("SELECT client_ip FROM LOG ORDER BY rowid"), (Rows{{""}, {"10.0.0.5"}}));
}

TEST_F(LogStore, AppendsFromSeveralThreadsAllLandInTimeOrder) {
    context().initialise();
    constexpr int kThreads = 3;
    constexpr int kRowsEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            auto& context = ServiceContext::instance();
            const std::string address = "10.0.0." + std::to_string(t);
            for (int i = 0; i < kRowsEach; ++i) {
                context.insert_client(address);
                context.log_event(address, "client", LogAction::SignIn_Success,
                                  context.client_count());
                context.erase_client(address);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    Sqlite db(demo_database());
    EXPECT_EQ(db.rows("SELECT count(*) FROM LOG"), (Rows{{std::to_string(kThreads * kRowsEach)}}));
    // The time is taken under the lock, so row order is time order.
    const Rows times = db.rows("SELECT time FROM LOG ORDER BY rowid");
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1][0], times[i][0]);
    EXPECT_EQ(context().client_count(), 0);
}

}  // namespace
