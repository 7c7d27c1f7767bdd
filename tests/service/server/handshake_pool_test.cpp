// The handshake threads' queue on its own, with plain jobs instead of handshakes: the order in
// which sources are served, the bounds of the queue, and the mean cost the whole bound is
// derived from. A job that waits on a gate holds a thread, so that the queue can be filled
// while nothing is taken from it.

#include "service/transport/handshake_pool.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace {

using test_support::eventually;
using Turn = HandshakePool::Turn;
using namespace std::chrono_literals;

// Holds every job that waits on it until open() is called.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// What the jobs of a test did, in order: "A3 ran", "B1 dropped".
class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::string> ran() {
        std::vector<std::string> ran;
        for (const std::string& entry : entries()) {
            if (entry.ends_with(" ran")) ran.push_back(entry.substr(0, entry.size() - 4));
        }
        return ran;
    }
    std::vector<std::string> dropped() {
        std::vector<std::string> dropped;
        for (const std::string& entry : entries()) {
            if (entry.ends_with(" dropped")) dropped.push_back(entry.substr(0, entry.size() - 8));
        }
        return dropped;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

const HandshakePool::Source kA = asio::ip::make_address("192.0.2.1");
const HandshakePool::Source kB = asio::ip::make_address("192.0.2.2");
const HandshakePool::Source kC = asio::ip::make_address("2001:db8::3");

class HandshakeQueue : public ::testing::Test {
protected:
    // A pool of one thread whose thread waits on the gate until the test opens it.
    HandshakePool& held_pool(HandshakeQueueBounds bounds = {}) {
        pool_.emplace(
            1, [](const std::string&, const std::exception&) {}, bounds);
        pool_->run(kC, [this](Turn) {
            gate_.wait();
            return false;
        });
        EXPECT_TRUE(eventually([&] { return pool_->queued() == 0; }));
        return *pool_;
    }

    void queue(const HandshakePool::Source& source, const std::string& name) {
        pool_->run(source, [this, name](Turn turn) {
            journal_.add(name + (turn == Turn::run ? " ran" : " dropped"));
            return true;
        });
    }

    void open_and_drain(std::size_t expected_ran) {
        gate_.open();
        EXPECT_TRUE(eventually([&] { return journal_.ran().size() == expected_ran; }))
            << journal_.ran().size();
    }

    void TearDown() override {
        gate_.open();
        pool_.reset();
    }

    Gate gate_;
    Journal journal_;
    std::optional<HandshakePool> pool_;
};

// A source with a long queue does not delay another source's job behind its own: the sources
// are served in turn, one job each.
TEST_F(HandshakeQueue, SourcesAreServedInTurn) {
    held_pool();
    for (int i = 1; i <= 6; ++i) queue(kA, "A" + std::to_string(i));
    queue(kB, "B1");
    queue(kA, "A7");
    queue(kB, "B2");
    open_and_drain(9);
    EXPECT_EQ(journal_.ran(),
              (std::vector<std::string>{"A1", "B1", "A2", "B2", "A3", "A4", "A5", "A6", "A7"}));
    EXPECT_TRUE(journal_.dropped().empty());
}

// With no cost measured yet the whole bound is `most`. One source may fill the queue alone;
// once it is full, a job of a source with a shorter queue pushes out the newest job of the
// longest one, and a job of the longest queue itself is dropped.
TEST_F(HandshakeQueue, AFullQueueMakesRoomForShorterQueuesOnly) {
    HandshakePool& pool = held_pool({.queue_work = 10s, .least = 6, .most = 6});
    ASSERT_EQ(pool.queue_bound(), 6u);
    for (int i = 1; i <= 6; ++i) queue(kA, "A" + std::to_string(i));  // A alone fills it
    EXPECT_TRUE(journal_.dropped().empty());
    queue(kA, "A7");  // A's is the longest queue: its own newcomer goes
    EXPECT_EQ(journal_.dropped(), std::vector<std::string>{"A7"});

    queue(kB, "B1");  // pushes out A6
    queue(kB, "B2");  // pushes out A5
    queue(kC, "C1");  // pushes out A4
    EXPECT_EQ(journal_.dropped(), (std::vector<std::string>{"A7", "A6", "A5", "A4"}));
    queue(kB, "B3");  // A and B hold 3 and 2: A's newest goes
    queue(kB, "B4");  // A and B hold 2 and 3: B's is the longest, so its own newcomer goes
    EXPECT_EQ(journal_.dropped(), (std::vector<std::string>{"A7", "A6", "A5", "A4", "A3", "B4"}));
    EXPECT_EQ(pool.queued(), 6u);
    EXPECT_EQ(pool.counts().dropped, 6u);

    open_and_drain(6);
    EXPECT_EQ(journal_.ran(), (std::vector<std::string>{"A1", "B1", "C1", "A2", "B2", "B3"}));
}

// The whole bound follows the measured cost of the jobs that worked: jobs of at least 10 ms on
// one thread with 100 ms of queued work allowed give a bound of at most 10. Jobs that found
// their connection gone neither count as done nor move the cost.
TEST_F(HandshakeQueue, WholeBoundFollowsTheMeasuredCostOfJobsThatWorked) {
    HandshakePool pool(1, [](const std::string&, const std::exception&) {},
                       {.queue_work = 100ms, .least = 2, .most = 1000});
    EXPECT_EQ(pool.queue_bound(), 1000u);
    for (int i = 0; i < 20; ++i) {
        pool.run(kA, [](Turn) { return false; });
    }
    ASSERT_TRUE(eventually([&] { return pool.counts().skipped == 20; }));
    EXPECT_EQ(pool.queue_bound(), 1000u);
    EXPECT_EQ(pool.counts().done, 0u);

    for (int i = 0; i < 3; ++i) {
        pool.run(kA, [](Turn) {
            std::this_thread::sleep_for(10ms);
            return true;
        });
    }
    ASSERT_TRUE(eventually([&] { return pool.counts().done == 3; }));
    EXPECT_LE(pool.queue_bound(), 10u);
    EXPECT_GE(pool.queue_bound(), 2u);
}

// Spins until the calling thread has used `cpu` of processor time: a job whose measured
// cost is known.
void spin_for(std::chrono::microseconds cpu) {
    const auto used = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto until = used() + cpu;
    while (used() < until) {
    }
}

// The caller does a step itself only while the mean cost of a step is known and below its
// bound: never before a job has been measured, never for dear steps, and never with a share
// of zero. Allowed, run_here runs the step on the calling thread and counts it.
TEST(HandshakeCallerShare, RunsCheapStepsHereOnlyOnceTheirCostIsKnown) {
    struct Case {
        const char* what;
        HandshakeCallerShare share;
        std::optional<std::chrono::microseconds> measured;  // the cost of one job run first
        bool runs_here;
    };
    const std::vector<Case> cases = {
        {"no cost measured yet", {}, std::nullopt, false},
        {"cheap steps", {}, 200us, true},
        {"dear steps", {.most_mean_cost = 1000us}, 3000us, false},
        {"a share of zero", {.share = 0}, 200us, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandshakePool pool(
            1, [](const std::string&, const std::exception&) {}, {}, c.share);
        if (c.measured) {
            pool.run(kA, [&](Turn) {
                spin_for(*c.measured);
                return true;
            });
            ASSERT_TRUE(eventually([&] { return pool.counts().done == 1; }));
        }
        std::thread::id ran_on;
        const bool ran = pool.run_here([&] {
            ran_on = std::this_thread::get_id();
            return true;
        });
        EXPECT_EQ(ran, c.runs_here);
        EXPECT_EQ(ran_on, c.runs_here ? std::this_thread::get_id() : std::thread::id{});
        EXPECT_EQ(pool.counts().here, c.runs_here ? 1u : 0u);
    }
}

// While jobs are queued the caller does not jump the queue: run_here declines, and
// run_queued_here runs the job whose turn it is, on the caller's thread.
TEST_F(HandshakeQueue, TheCallerTakesQueuedJobsInTurn) {
    pool_.emplace(1, [](const std::string&, const std::exception&) {});
    pool_->run(kC, [](Turn) {
        spin_for(100us);
        return true;
    });
    ASSERT_TRUE(eventually([&] { return pool_->counts().done == 1; }));
    pool_->run(kC, [this](Turn) {
        gate_.wait();
        return false;
    });
    ASSERT_TRUE(eventually([&] { return pool_->queued() == 0; }));
    queue(kA, "A1");
    queue(kA, "A2");
    queue(kB, "B1");

    EXPECT_FALSE(pool_->run_here([] { return true; }));
    EXPECT_TRUE(pool_->run_queued_here());
    EXPECT_TRUE(pool_->run_queued_here());
    EXPECT_EQ(journal_.ran(), (std::vector<std::string>{"A1", "B1"}));
    EXPECT_EQ(pool_->counts().here, 2u);
    open_and_drain(3);
    EXPECT_EQ(journal_.ran(), (std::vector<std::string>{"A1", "B1", "A2"}));
    EXPECT_FALSE(pool_->run_queued_here()) << "nothing is queued";
}

// The caller's own steps stay within their share of its time: once a step has taken more
// than the burst, the next is declined until the share has made up for it.
TEST(HandshakeCallerShare, AStepBeyondTheBurstWaitsForTheShareToMakeUpForIt) {
    HandshakePool pool(1, [](const std::string&, const std::exception&) {}, {},
                       {.most_mean_cost = 100'000us, .share = 0.5, .burst = 2000us});
    pool.run(kA, [](Turn) {
        spin_for(200us);
        return true;
    });
    ASSERT_TRUE(eventually([&] { return pool.counts().done == 1; }));
    ASSERT_TRUE(pool.run_here([] {
        spin_for(10'000us);  // 8 ms beyond the burst: made up after 16 ms at half the time
        return true;
    }));
    EXPECT_FALSE(pool.run_here([] { return true; }));
    std::this_thread::sleep_for(40ms);
    EXPECT_TRUE(pool.run_here([] { return true; }));
}

// Jobs still queued when the pool goes are destroyed uncalled, neither run nor dropped.
TEST_F(HandshakeQueue, JobsQueuedAtTheEndAreDestroyedUncalled) {
    held_pool();
    queue(kA, "A1");
    queue(kB, "B1");
    std::thread opener([this] {
        std::this_thread::sleep_for(50ms);
        gate_.open();
    });
    pool_.reset();
    opener.join();
    // The held job may have let one more start before the threads stopped; never a drop.
    EXPECT_LE(journal_.ran().size(), 2u);
    EXPECT_TRUE(journal_.dropped().empty());
}

}  // namespace
