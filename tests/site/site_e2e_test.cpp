// Two quorvane processes as nodes of one site, sharing a throwaway PostgreSQL 15 cluster of the
// test's own, with real TLS clients over loopback. systemd does not run here: a unix datagram
// socket of the test stands in for its notification socket, as in the service's own tests.
//
// What is checked against the database itself: an address signs in on one node only, however
// the two race; total_clients is the site's count; a node killed with -9 has its sessions ended
// by the other node with one "SignOut_NodeLost_Error" row each, after which its clients sign in
// there; the health endpoint answers 200 while a node holds its lease.

#include <gtest/gtest.h>
#include <signal.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/quorvane_client.h"
#include "tests/service/host/service_process.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/pg_query.h"
#include "tests/support/postgres_cluster.h"

namespace {

using namespace std::chrono_literals;
using host_test::NotifySocket;
using host_test::ServiceProcess;
using host_test::TempRoot;
using test_support::eventually;
using test_support::free_port;
using test_support::PgQuery;
using test_support::PostgresCluster;
using test_support::Rows;

constexpr auto kPatience = std::chrono::minutes(1);

// One node: `quorvane -run Demo` under a root of its own, in the site of `cluster`.
class Node {
public:
    Node(const PostgresCluster& cluster, const std::string& name)
        : port_(free_port()), health_port_(free_port()), notify_(root_ / "notify") {
        root_.install_credentials();
        root_.set_port(
            "Demo", port_,
            {"\"SiteDatabase\"=\"" + cluster.connection_string() + "\"",
             "\"NodeName\"=\"" + name + "\"", "\"HealthPort\"=dword:" + hex(health_port_),
             "\"HealthAddress\"=\"127.0.0.1\""});
        process_.emplace(
            std::vector<std::string>{host_test::quorvane_binary(), "-run", "Demo"},
            std::map<std::string, std::string>{{"QUORVANE_ROOT", root_.path().string()},
                                               {"QUORVANE_EVENT_LOG", root_.event_log().string()},
                                               {"NOTIFY_SOCKET", notify_.path().string()}},
            root_ / "output.txt");
        EXPECT_TRUE(notify_.wait_for("READY=1", kPatience)) << process_->output();
    }

    quorvane_client::Connection connect() const {
        quorvane_client::ClientOptions options;
        options.port = port_;
        options.ca_file =
            (std::filesystem::path(std::getenv("QUORVANE_TEST_CREDENTIALS")) / "client/ca.pem")
                .string();
        options.timeout = 30s;
        return quorvane_client::Connection(options);
    }
    // A client of address `address` that has opened; its sign-in is up to the caller.
    quorvane_client::Connection opened(const std::string& address) const {
        quorvane_client::Connection client = connect();
        EXPECT_EQ(client.opening("Demo", "pc-" + address, address).substr(0, 1), "o");
        return client;
    }

    // The health endpoint's status line.
    std::string health() const {
        try {
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            socket.connect({asio::ip::make_address("127.0.0.1"), health_port_});
            asio::write(socket, asio::buffer(std::string("GET /health HTTP/1.0\r\n\r\n")));
            std::string reply;
            asio::error_code error;
            asio::read(socket, asio::dynamic_buffer(reply), error);
            return reply.substr(0, reply.find("\r\n"));
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    void kill() {
        process_->signal(SIGKILL);
        process_->wait(kPatience);
    }
    void stop() {
        process_->signal(SIGTERM);
        EXPECT_EQ(process_->wait(kPatience), std::optional<int>(0)) << process_->output();
    }
    std::string output() const { return process_->output(); }

private:
    static std::string hex(unsigned value) {
        char text[9];
        std::snprintf(text, sizeof text, "%08x", value);
        return text;
    }

    TempRoot root_;
    std::uint16_t port_;
    std::uint16_t health_port_;
    NotifySocket notify_;
    std::optional<ServiceProcess> process_;
};

class Site : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = PostgresCluster::skip_reason()) GTEST_SKIP() << *reason;
        cluster_.emplace();
        db_.emplace(cluster_->connection_string());
    }

    std::string scalar(const std::string& sql) { return db_->rows(sql).at(0).at(0); }

    std::optional<PostgresCluster> cluster_;
    std::optional<PgQuery> db_;
};

TEST_F(Site, AnAddressSignsInOnOneNodeOnlyWhenTwoRaceAndTheCountIsTheSites) {
    Node a(*cluster_, "node-a");
    Node b(*cluster_, "node-b");
    EXPECT_EQ(a.health(), "HTTP/1.0 200 OK");
    EXPECT_EQ(b.health(), "HTTP/1.0 200 OK");
    // Round after round, the same address signs in on both nodes at the same instant; every
    // connection stays open to the end.
    std::vector<quorvane_client::Connection> kept;
    for (int round = 0; round < 20; ++round) {
        const std::string address = "10.0.0." + std::to_string(round);
        quorvane_client::Connection on_a = a.opened(address);
        quorvane_client::Connection on_b = b.opened(address);
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto sign_in = [start](quorvane_client::Connection& client) {
            start.wait();
            return client.sign_in();
        };
        auto reply_a = std::async(std::launch::async, sign_in, std::ref(on_a));
        auto reply_b = std::async(std::launch::async, sign_in, std::ref(on_b));
        go.set_value();
        const std::string first = reply_a.get().substr(0, 1);
        const std::string second = reply_b.get().substr(0, 1);
        EXPECT_EQ((first == "o") + (second == "o"), 1) << round << ": " << first << second;
        EXPECT_EQ((first == "t") + (second == "t"), 1) << round << ": " << first << second;
        kept.push_back(std::move(on_a));
        kept.push_back(std::move(on_b));
    }
    // Every address is held once, and each round's last row carries the site's count.
    EXPECT_EQ(scalar("SELECT count(*) FROM signed_in"), "20");
    EXPECT_EQ(scalar("SELECT count(DISTINCT node) FROM log WHERE action = 'SignIn_Success'"), "2");
    EXPECT_EQ(scalar("SELECT count(*) FROM log WHERE action = 'SignIn_Success'"), "20");
    EXPECT_EQ(scalar("SELECT max(total_clients) FROM log WHERE action = 'SignIn_Success'"), "20");
    a.stop();
    b.stop();
}

TEST_F(Site, AKilledNodesSessionsEndOnceOnTheOtherNodeAndItsClientsSignInThere) {
    Node a(*cluster_, "node-a");
    Node b(*cluster_, "node-b");
    std::vector<quorvane_client::Connection> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(a.opened("10.1.0." + std::to_string(i)));
        ASSERT_EQ(clients.back().sign_in().substr(0, 1), "o");
    }
    quorvane_client::Connection stays = b.opened("10.2.0.1");
    ASSERT_EQ(stays.sign_in().substr(0, 1), "o");
    a.kill();
    clients.clear();
    // Within the lease's 10 s and a renewal, node-b ends node-a's three sessions.
    EXPECT_TRUE(eventually([&] {
        return scalar("SELECT count(*) FROM log WHERE action = 'SignOut_NodeLost_Error'") == "3";
    }));
    EXPECT_EQ(db_->rows("SELECT encode(client_ip, 'escape'), node, total_clients FROM log "
                        "WHERE action = 'SignOut_NodeLost_Error' ORDER BY total_clients DESC"),
              (Rows{{"10.1.0.0", "node-b", "3"},
                    {"10.1.0.1", "node-b", "2"},
                    {"10.1.0.2", "node-b", "1"}}));
    EXPECT_EQ(scalar("SELECT count(*) FROM signed_in"), "1");
    for (int i = 0; i < 3; ++i) {
        quorvane_client::Connection again = b.opened("10.1.0." + std::to_string(i));
        EXPECT_EQ(again.sign_in().substr(0, 1), "o") << i;
        EXPECT_EQ(again.sign_out().substr(0, 1), "o") << i;
    }
    EXPECT_EQ(stays.keep_alive().substr(0, 1), "o");
    b.stop();
}

}  // namespace
