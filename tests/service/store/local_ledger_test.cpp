// The local ledger: the client registry in memory, each sign-in's decision with its row and
// count, sign-outs, and replies waiting for their rows on a real I/O context while a reader's
// lock holds Log.db. Rows are read back through a connection of the sqlite3 C library.

#include "service/store/local_ledger.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/service/store/store_test_support.h"

namespace {

using namespace std::chrono_literals;
using Decision = ClientLedger::SignInDecision;
using Rows = std::vector<std::vector<std::string>>;

TEST(ClientRegistryAlone, InsertsAndErasesEachAddressOnce) {
    ClientRegistry registry;
    EXPECT_EQ(registry.client_count(), 0);
    EXPECT_EQ(registry.insert_client("10.0.0.1"), InsertResult::inserted);
    EXPECT_EQ(registry.client_count(), 1);
    EXPECT_EQ(registry.insert_client("10.0.0.1"), InsertResult::already_signed_in);
    EXPECT_EQ(registry.client_count(), 1);
    EXPECT_TRUE(registry.erase_client("10.0.0.1"));
    EXPECT_EQ(registry.client_count(), 0);
    EXPECT_FALSE(registry.erase_client("10.0.0.1"));
}

TEST(ClientRegistryAlone, ComparesAddressesByteForByte) {
    ClientRegistry registry;
    const std::string addresses[] = {"",
                                     "host",
                                     "HOST",
                                     "10.0.0.1",
                                     "10.0.0.01",
                                     " 10.0.0.1",
                                     "10.0.0.1 ",
                                     std::string("a\0b", 3),
                                     std::string("a\0c", 3)};
    for (const auto& address : addresses) {
        EXPECT_EQ(registry.insert_client(address), InsertResult::inserted) << address;
    }
    EXPECT_EQ(registry.client_count(), static_cast<std::int32_t>(std::size(addresses)));
    for (const auto& address : addresses) {
        EXPECT_EQ(registry.insert_client(address), InsertResult::already_signed_in) << address;
    }
}

class Ledger : public store_test::LedgerRoot {
protected:
    void SetUp() override {
        LedgerRoot::SetUp();
        start();
    }

    // Signs `address` in and returns the decision, which the local ledger gives inside the
    // call, exactly once.
    Decision sign_in(const std::string& address, const std::string& name) {
        std::vector<Decision> decisions;
        ledger().sign_in(address, name, [&decisions](Decision d) { decisions.push_back(d); });
        EXPECT_EQ(decisions.size(), 1u) << "the decision was not given once inside the call";
        return decisions.empty() ? Decision::record_unreachable : decisions.front();
    }

    Rows rows() {
        EXPECT_TRUE(store().flush(1min));
        state_test::Sqlite db(demo_database(), SQLITE_OPEN_READONLY);
        return db.rows(
            "SELECT client_ip, client_name, action, total_clients FROM LOG "
            "ORDER BY rowid");
    }
};

// Each decision comes with its row, carrying the count after the event; a sign-out of an
// address not held changes nothing and records nothing.
TEST_F(Ledger, EachDecisionComesWithItsRowAndTheCountAfterIt) {
    EXPECT_EQ(sign_in("10.0.0.1", "pc1"), Decision::signed_in);
    EXPECT_EQ(sign_in("10.0.0.1", "pc9"), Decision::already_signed_in);
    EXPECT_EQ(sign_in("10.0.0.2", "pc2"), Decision::signed_in);
    ledger().log_event("10.0.0.2", "pc2", LogAction::UnknownCommand_Error);
    EXPECT_TRUE(ledger().sign_out("10.0.0.1", "pc1", LogAction::SignOut_Success));
    EXPECT_FALSE(ledger().sign_out("10.0.0.1", "pc1", LogAction::SignOut_Success));
    EXPECT_TRUE(ledger().sign_out("10.0.0.2", "pc2", LogAction::SignOut_KeepAlive_Error));
    EXPECT_EQ(ledger().client_count(), 0);
    EXPECT_EQ(rows(), (Rows{{"10.0.0.1", "pc1", "SignIn_Success", "1"},
                            {"10.0.0.1", "pc9", "SignIn_IP_AlreadySignedIn_Error", "1"},
                            {"10.0.0.2", "pc2", "SignIn_Success", "2"},
                            {"10.0.0.2", "pc2", "UnknownCommand_Error", "2"},
                            {"10.0.0.1", "pc1", "SignOut_Success", "1"},
                            {"10.0.0.2", "pc2", "SignOut_KeepAlive_Error", "0"}}));
}

// A reply waits for the rows recorded after its mark: not at all when there are none, until
// the commit while a reader's lock holds Log.db, and no longer than the patience; a ledger
// serves one I/O context at a time, and a reply that would wait needs one.
TEST_F(Ledger, RepliesWaitForTheirRowsOnTheAttachedContext) {
    // Runs `io` until `done` holds, at most a minute.
    const auto run_until = [](asio::io_context& io, const bool& done) {
        const auto give_up = std::chrono::steady_clock::now() + 1min;
        while (!done && std::chrono::steady_clock::now() < give_up) {
            io.restart();
            io.run_for(10ms);
        }
        return done;
    };
    {
        // Nothing waits without an attachment but a reply with rows to wait for.
        bool done = false;
        const auto mark = ledger().record_mark();
        ledger().when_recorded(mark, [&done] { done = true; });
        EXPECT_TRUE(done);
        ledger().log_event("", "", LogAction::Service_Started);
        EXPECT_THROW(ledger().when_recorded(mark, [] {}), std::logic_error);
    }
    {
        // As the service has it: the I/O context goes right after the attachment, so that
        // nothing of the watch is left to run.
        asio::io_context io;
        const LocalLedger::Attachment attached = ledger().attach(io, 10min);
        EXPECT_THROW(ledger().attach(io), std::logic_error);

        // A reader in the middle of a read transaction: no batch commits until it ends.
        ASSERT_TRUE(store().flush(1min));
        state_test::Sqlite reader(demo_database(), SQLITE_OPEN_READONLY);
        ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
        ASSERT_EQ(reader.rows("SELECT count(*) FROM LOG"), (Rows{{"1"}}));

        const auto mark = ledger().record_mark();
        EXPECT_EQ(sign_in("10.0.0.1", "pc1"), Decision::signed_in);
        bool done = false;
        ledger().when_recorded(mark, [&done] { done = true; });
        ASSERT_TRUE(wait_for_entry("error", "database is locked"));
        io.restart();
        io.run_for(50ms);
        EXPECT_FALSE(done) << "the reply left before its row was committed";
        ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
        EXPECT_TRUE(run_until(io, done));
    }
    {
        // Once the attachment is gone another may come, with a patience of its own.
        asio::io_context io;
        const LocalLedger::Attachment attached = ledger().attach(io, 100ms);
        state_test::Sqlite reader(demo_database(), SQLITE_OPEN_READONLY);
        ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
        ASSERT_EQ(reader.rows("SELECT count(*) FROM LOG"), (Rows{{"2"}}));
        const auto mark = ledger().record_mark();
        EXPECT_TRUE(ledger().sign_out("10.0.0.1", "pc1", LogAction::SignOut_Success));
        bool done = false;
        ledger().when_recorded(mark, [&done] { done = true; });
        EXPECT_TRUE(run_until(io, done)) << "the patience did not let the reply go";
        EXPECT_FALSE(store().is_written(ledger().record_mark()));
        ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
    }
    EXPECT_EQ(rows(), (Rows{{"", "", "Service_Started", "0"},
                            {"10.0.0.1", "pc1", "SignIn_Success", "1"},
                            {"10.0.0.1", "pc1", "SignOut_Success", "0"}}));
}

}  // namespace
