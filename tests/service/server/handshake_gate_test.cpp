// The gate that lets a few TLS handshakes compute at a time: slots, order of arrival, and the
// hold limit that stops a stalled handshake from keeping the gate shut. Runs on a real I/O
// context, as in the server.

#include "service/transport/handshake_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;

// A gate on its own I/O context, with a record of the handshakes it let start.
class Gate : public ::testing::Test {
protected:
    // Enters the gate for handshake `name`; its ticket is kept for leave().
    void enter(HandshakeGate& gate, const std::string& name) {
        gate.enter([this, name](HandshakeGate::Ticket ticket) {
            started.push_back(name);
            tickets[name] = ticket;
        });
    }
    // Runs what is ready on the I/O context (the admissions the gate posted).
    void run_ready() {
        io.restart();
        io.poll();
    }

    asio::io_context io;
    std::vector<std::string> started;
    std::map<std::string, HandshakeGate::Ticket> tickets;
};

TEST_F(Gate, LetsInAsManyAsItHasSlotsThenEachInTurnAsOneLeaves) {
    HandshakeGate gate(io, 2, 60s);
    for (const char* name : {"a", "b", "c", "d"}) enter(gate, name);
    run_ready();
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(gate.waiting(), 2u);

    gate.leave(tickets["b"]);
    run_ready();
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c"}));
    // A ticket given back twice frees no second slot.
    gate.leave(tickets["b"]);
    run_ready();
    EXPECT_EQ(started.size(), 3u);

    gate.leave(tickets["a"]);
    run_ready();
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(gate.holding(), 2u);
    EXPECT_EQ(gate.waiting(), 0u);
}

// A newcomer never overtakes those already waiting, even when it arrives just as a stalled
// holder's hold limit has freed a slot.
TEST_F(Gate, KeepsTheOrderOfArrival) {
    HandshakeGate gate(io, 1, 300ms);
    enter(gate, "a");
    enter(gate, "b");
    run_ready();
    std::this_thread::sleep_for(350ms);  // a's hold limit passes; the gate's timer has not run
    enter(gate, "c");
    run_ready();
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
    gate.leave(tickets["b"]);
    run_ready();
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c"}));
}

// A handshake that never finishes (its client stalls after the ClientHello) stops counting
// once its hold limit has passed, and the next one goes in without anybody leaving.
TEST_F(Gate, AStalledHandshakeHoldsItsSlotNoLongerThanTheHoldLimit) {
    HandshakeGate gate(io, 1, 300ms);
    enter(gate, "stalled");
    enter(gate, "next");
    run_ready();
    EXPECT_EQ(started, (std::vector<std::string>{"stalled"}));
    EXPECT_TRUE(test_support::eventually([&] {
        io.restart();
        io.run_for(10ms);
        return started.size() == 2;
    }));
    EXPECT_EQ(started.back(), "next");
    // The stalled one finishing late gives back nothing: "next" still holds the only slot.
    gate.leave(tickets["stalled"]);
    EXPECT_EQ(gate.holding(), 1u);
    enter(gate, "third");
    run_ready();
    EXPECT_EQ(started.size(), 2u);
    EXPECT_EQ(gate.waiting(), 1u);
}

}  // namespace
