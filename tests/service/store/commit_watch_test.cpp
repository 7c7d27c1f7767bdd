// Replies waiting for their rows: a CommitWatch on a real I/O context and an event log store of
// its own writing a real Log.db, with a reader's lock standing in for a report that keeps the
// file busy.

#include "service/store/commit_watch.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "tests/service/store/store_test_support.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

class CommitWatchTest : public store_test::LedgerRoot {
protected:
    void SetUp() override {
        LedgerRoot::SetUp();
        start();
        store().close(10s);  // this test's store writes the file alone
    }
    void TearDown() override {
        store_.close(10s);
        LedgerRoot::TearDown();
    }

    void open_store(EventStore::TestHooks hooks = {}) {
        store_.set_event_source("Demo");
        store_.set_test_hooks(std::move(hooks));
        store_.open([this] { return context().database_path(); });
    }

    // A reader in the middle of a read transaction: no batch can commit until it ends.
    std::unique_ptr<state_test::Sqlite> lock_the_file() {
        auto reader = std::make_unique<state_test::Sqlite>(demo_database(), SQLITE_OPEN_READONLY);
        EXPECT_EQ(reader->exec("BEGIN"), SQLITE_OK);
        EXPECT_EQ(reader->rows("SELECT count(*) FROM LOG"), (Rows{{"0"}}));
        return reader;
    }

    // Runs the I/O context on this thread until `done` holds (at most a minute).
    template <typename Condition>
    bool run_until(asio::io_context& io, Condition done) {
        const auto give_up = std::chrono::steady_clock::now() + 1min;
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            io.restart();
            io.run_for(10ms);
        }
        return done();
    }

    EventStore store_;
};

// A reply waits while its row waits, and leaves as soon as the row is committed, long before
// its patience is over.
TEST_F(CommitWatchTest, AReplyLeavesOnceItsRowIsCommitted) {
    open_store();
    asio::io_context io;
    CommitWatch watch(io, store_, 10min);
    auto reader = lock_the_file();
    const std::uint64_t row = store_.append("10.0.0.1", "one", LogAction::SignIn_Success, 1);
    bool called = false;
    bool written_when_called = false;
    watch.when_written(row, [&] {
        called = true;
        written_when_called = store_.is_written(row);
    });
    io.run_for(300ms);  // the row cannot be written meanwhile
    EXPECT_FALSE(called);

    ASSERT_EQ(reader->exec("COMMIT"), SQLITE_OK);
    ASSERT_TRUE(run_until(io, [&] { return called; }));
    EXPECT_TRUE(written_when_called);
    EXPECT_EQ(watch.waiting(), 0u);

    // A row written already: called inside the call.
    called = false;
    watch.when_written(row, [&] { called = true; });
    EXPECT_TRUE(called);
}

// While the file stays busy, replies leave once their patience has passed, in order; their
// rows stay queued.
TEST_F(CommitWatchTest, RepliesLeaveAfterThePatienceWhileTheirRowsWait) {
    open_store();
    asio::io_context io;
    CommitWatch watch(io, store_, 100ms);
    auto reader = lock_the_file();
    std::vector<int> order;
    for (int i = 1; i <= 3; ++i) {
        const std::uint64_t row = store_.append("10.0.0.1", "one", LogAction::SignIn_Success, i);
        watch.when_written(row, [&order, i] { order.push_back(i); });
    }
    ASSERT_TRUE(run_until(io, [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(store_.is_written(store_.rows_queued()));
    ASSERT_EQ(reader->exec("COMMIT"), SQLITE_OK);
    EXPECT_TRUE(store_.flush(1min));
}

// A watch that goes while the store is about to tell it of a commit waits for that call: the
// store never calls into a watch (or posts into an I/O context) that is gone, and a waiter
// dropped with the watch is never called. The store's hook widens the window between deciding
// to tell the listener and telling it.
TEST_F(CommitWatchTest, AWatchThatGoesIsNeverCalledAgain) {
    std::atomic<bool> telling{false};
    std::atomic<bool> told{false};
    open_store({[&](EventStore::WriterStep step) {
        if (step != EventStore::WriterStep::tell_listener) return;
        telling = true;
        std::this_thread::sleep_for(300ms);  // a pause, not a measurement
        told = true;
    }});
    auto io = std::make_unique<asio::io_context>();
    auto watch = std::make_unique<CommitWatch>(*io, store_, 10min);
    auto reader = lock_the_file();
    const std::uint64_t row = store_.append("10.0.0.1", "one", LogAction::SignIn_Success, 1);
    bool called = false;
    watch->when_written(row, [&called] { called = true; });
    ASSERT_EQ(reader->exec("COMMIT"), SQLITE_OK);
    ASSERT_TRUE(test_support::eventually([&] { return telling.load(); }));

    // As at the service's stop: the I/O context has stopped running; the watch goes, then the
    // context itself.
    watch.reset();
    EXPECT_TRUE(told) << "the watch went while the store was telling it";
    io.reset();
    EXPECT_FALSE(called);
    EXPECT_TRUE(store_.flush(1min));
}

}  // namespace
