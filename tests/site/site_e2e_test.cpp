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
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/quorvane_client.h"
#include "tests/service/host/service_process.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/haproxy.h"
#include "tests/support/pg_query.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/program_run.h"
#include "tests/support/tcp_relay.h"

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

// The connection string a node is given: the cluster's database as its superuser (who may make
// the site's tables), over loopback at `port` (the cluster's, or a relay's in front of it).
std::string site_database(std::uint16_t port) {
    return "host=127.0.0.1 port=" + std::to_string(port) + " dbname=postgres user=postgres";
}

// One node: `quorvane -run Demo` under a root of its own, in the site at `site_port`.
class Node {
public:
    Node(std::uint16_t site_port, const std::string& name)
        : port_(free_port()), health_port_(free_port()), notify_(root_ / "notify") {
        root_.install_credentials();
        root_.set_port(
            "Demo", port_,
            {"\"SiteDatabase\"=\"" + site_database(site_port) + "\"",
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

    std::uint16_t port() const { return port_; }
    std::uint16_t health_port() const { return health_port_; }

    quorvane_client::Connection connect(std::optional<std::uint16_t> through = {}) const {
        quorvane_client::ClientOptions options;
        options.port = through.value_or(port_);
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

    // The health endpoint's reply: its status line and body.
    std::string health() const {
        try {
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            socket.connect({asio::ip::make_address("127.0.0.1"), health_port_});
            asio::write(socket, asio::buffer(std::string("GET /health HTTP/1.0\r\n\r\n")));
            std::string reply;
            asio::error_code error;
            asio::read(socket, asio::dynamic_buffer(reply), error);
            const std::size_t body = reply.find("\r\n\r\n");
            return reply.substr(0, reply.find("\r\n")) + "|" +
                   (body == std::string::npos ? "" : reply.substr(body + 4));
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
    // The node's event log so far, for a failure's message.
    std::string events() const {
        std::ifstream in(root_.event_log());
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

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
    Node a(cluster_->port(), "node-a");
    Node b(cluster_->port(), "node-b");
    EXPECT_EQ(a.health().substr(0, 27), "HTTP/1.0 200 OK|lease held ");
    EXPECT_EQ(b.health().substr(0, 27), "HTTP/1.0 200 OK|lease held ");
    // Round after round, the same address signs in on both nodes at the same instant; every
    // connection stays open to the end.
    std::vector<quorvane_client::Connection> kept;
    for (int round = 0; round < 20; ++round) {
        const std::string address = "10.0.0." + std::to_string(round);
        quorvane_client::Connection on_a = a.opened(address);
        // Every third round both connections are on node-a: the same address twice among the
        // sign-ins one node decides together.
        quorvane_client::Connection on_b = (round % 3 == 2 ? a : b).opened(address);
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
    EXPECT_EQ(scalar("SELECT count(*) FROM log WHERE action = 'SignIn_IP_AlreadySignedIn_Error'"),
              "20");
    EXPECT_EQ(scalar("SELECT count(*) FROM log WHERE action = 'SignIn_Success'"), "20");
    EXPECT_EQ(scalar("SELECT max(total_clients) FROM log WHERE action = 'SignIn_Success'"), "20");
    a.stop();
    b.stop();
}

// A client of `address` that signs in through `proxy`, trying again every half second while the
// sign-in is refused (the address is still held until the lost node's sessions are ended).
std::optional<quorvane_client::Connection> signed_in_through(const Node& any, std::uint16_t proxy,
                                                             const std::string& address) {
    const auto give_up = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < give_up) {
        try {
            quorvane_client::Connection client = any.connect(proxy);
            client.opening("Demo", "pc-" + address, address);
            if (client.sign_in().substr(0, 1) == "o") return client;
        } catch (const std::exception&) {
            // HAProxy has not marked the lost node down yet: the connection went to it.
        }
        std::this_thread::sleep_for(500ms);
    }
    return std::nullopt;
}

TEST_F(Site, AKilledNodesSessionsEndOnceOnTheOtherNodeAndItsClientsSignInThereThroughHaProxy) {
    if (const auto reason = test_support::HaProxy::skip_reason()) GTEST_SKIP() << *reason;
    Node a(cluster_->port(), "node-a");
    Node b(cluster_->port(), "node-b");
    test_support::HaProxy proxy(
        {{"node-a", a.port(), a.health_port()}, {"node-b", b.port(), b.health_port()}});
    std::vector<quorvane_client::Connection> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(a.opened("10.1.0." + std::to_string(i)));
        ASSERT_EQ(clients.back().sign_in().substr(0, 1), "o");
    }
    quorvane_client::Connection stays = b.opened("10.2.0.1");
    ASSERT_EQ(stays.sign_in().substr(0, 1), "o");
    a.kill();
    clients.clear();
    // Once node-a's lease has run out, node-b ends its three sessions, each once.
    EXPECT_TRUE(eventually([&] {
        return scalar("SELECT count(*) FROM log WHERE action = 'SignOut_NodeLost_Error'") == "3";
    }));
    EXPECT_EQ(db_->rows("SELECT encode(client_ip, 'escape'), node, total_clients FROM log "
                        "WHERE action = 'SignOut_NodeLost_Error' ORDER BY total_clients DESC"),
              (Rows{{"10.1.0.0", "node-b", "3"},
                    {"10.1.0.1", "node-b", "2"},
                    {"10.1.0.2", "node-b", "1"}}));
    EXPECT_EQ(scalar("SELECT count(*) FROM signed_in"), "1");
    // The clients come back through the load balancer, which sends them to node-b.
    for (int i = 0; i < 3; ++i) {
        const std::string address = "10.1.0." + std::to_string(i);
        auto again = signed_in_through(b, proxy.port(), address);
        ASSERT_TRUE(again.has_value()) << address;
        EXPECT_EQ(scalar("SELECT node FROM signed_in WHERE client_ip = '" + address + "'"),
                  "node-b");
    }
    EXPECT_EQ(stays.keep_alive().substr(0, 1), "o");
    b.stop();
}

// The database stops for 30 s under load and starts again: keep-alives are answered throughout,
// sign-ins are refused with n121, the rows of the sign-outs meanwhile arrive once and in order,
// and no node ends another's sessions for the outage.
TEST_F(Site, ADatabaseOutageKeepsTheClientsAndLosesNoRow) {
    Node a(cluster_->port(), "node-a");
    Node b(cluster_->port(), "node-b");
    std::vector<quorvane_client::Connection> on_a;
    std::vector<quorvane_client::Connection> on_b;
    for (int i = 0; i < 3; ++i) {
        on_a.push_back(a.opened("10.3.0." + std::to_string(i)));
        ASSERT_EQ(on_a.back().sign_in().substr(0, 1), "o");
        on_b.push_back(b.opened("10.4.0." + std::to_string(i)));
        ASSERT_EQ(on_b.back().sign_in().substr(0, 1), "o");
    }
    db_.reset();
    cluster_->stop_server();
    const auto outage_ends = std::chrono::steady_clock::now() + 30s;
    std::optional<quorvane_client::Connection> newcomer;
    for (int round = 0; std::chrono::steady_clock::now() < outage_ends; ++round) {
        for (std::size_t i = 0; i < on_a.size(); ++i) {
            if (i > 0 || round <= 5) {
                EXPECT_EQ(on_a[i].keep_alive().substr(0, 1), "o") << round;
            }
            if (i > 0 || round <= 6) {
                EXPECT_EQ(on_b[i].keep_alive().substr(0, 1), "o") << round;
            }
        }
        if (round == 3) {
            newcomer.emplace(a.opened("10.5.0.1"));
            EXPECT_EQ(newcomer->sign_in(), "n121\n");
        }
        if (round == 5) {
            EXPECT_EQ(on_a[0].sign_out().substr(0, 1), "o");
        }
        if (round == 6) on_b[0].drop();
        if (round == 8) {
            // Both nodes keep serving their clients: nobody can end anybody's sessions.
            EXPECT_EQ(a.health(), "HTTP/1.0 200 OK|serving without the site database\n");
        }
        std::this_thread::sleep_for(2s);
    }
    cluster_->start_server();
    db_.emplace(cluster_->connection_string());
    EXPECT_TRUE(eventually([&] {
        return scalar(
                   "SELECT count(*) FROM log WHERE action IN ('SignOut_Success', "
                   "'SignOut_NetworkCommunication_Error')") == "2";
    }));
    // Past the time after which a node that renews without a break ends lost nodes' sessions:
    // none was lost.
    std::this_thread::sleep_for(16s);
    for (std::size_t i = 1; i < on_a.size(); ++i) {
        EXPECT_EQ(on_a[i].keep_alive().substr(0, 1), "o");
        EXPECT_EQ(on_b[i].keep_alive().substr(0, 1), "o");
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM log WHERE action = 'SignOut_NodeLost_Error'"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM signed_in"), "4");
    EXPECT_EQ(db_->rows("SELECT encode(client_ip, 'escape'), action FROM log WHERE action LIKE "
                        "'SignOut%' ORDER BY node"),
              (Rows{{"10.3.0.0", "SignOut_Success"},
                    {"10.4.0.0", "SignOut_NetworkCommunication_Error"}}));
    // Each node's rows are stored in the order of its numbers.
    EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT sequence < lag(sequence) OVER (PARTITION BY "
                     "node ORDER BY id) AS back FROM log) rows WHERE back"),
              "0");
    quorvane_client::Connection later = a.opened("10.5.0.1");
    EXPECT_EQ(later.sign_in(), "o\n") << a.health() << a.events();
    a.stop();
    b.stop();
}

// Node-a loses its way to the database while node-b keeps it: node-a closes its clients before
// its lease runs out (checked all along: no session of node-a is ended while its client is still
// served), and they sign in again on node-b through the load balancer.
TEST_F(Site, ANodeCutOffFromTheDatabaseStepsAsideBeforeItsSessionsAreEnded) {
    if (const auto reason = test_support::HaProxy::skip_reason()) GTEST_SKIP() << *reason;
    test_support::TcpRelay relay(cluster_->port());
    Node a(relay.port(), "node-a");
    Node b(cluster_->port(), "node-b");
    test_support::HaProxy proxy(
        {{"node-a", a.port(), a.health_port()}, {"node-b", b.port(), b.health_port()}});
    std::vector<std::string> addresses;
    std::vector<std::optional<quorvane_client::Connection>> clients;
    for (int i = 0; i < 3; ++i) {
        addresses.push_back("10.6.0." + std::to_string(i));
        clients.emplace_back(a.opened(addresses.back()));
        ASSERT_EQ(clients.back()->sign_in().substr(0, 1), "o");
    }
    // Node-b may end lost nodes' sessions once it has renewed without a break for 12 s.
    ASSERT_TRUE(eventually([&] {
        const std::string health = b.health();
        return health.rfind("HTTP/1.0 200 OK|lease held for ", 0) == 0 &&
               std::stoi(health.substr(31)) >= 13;
    }));
    relay.cut();
    const auto give_up = std::chrono::steady_clock::now() + 40s;
    std::size_t ended = 0;
    while (ended < 3 && std::chrono::steady_clock::now() < give_up) {
        for (auto& client : clients) {
            if (!client) continue;
            try {
                if (client->keep_alive().substr(0, 1) != "o") client.reset();
            } catch (const std::exception&) {
                client.reset();
            }
        }
        ended = 0;
        for (const Rows::value_type& row :
             db_->rows("SELECT encode(client_ip, 'escape') FROM log WHERE action = "
                       "'SignOut_NodeLost_Error'")) {
            ++ended;
            for (std::size_t i = 0; i < addresses.size(); ++i) {
                EXPECT_FALSE(row[0] == addresses[i] && clients[i].has_value())
                    << addresses[i] << " was ended by node-b while node-a still served it";
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(ended, 3u);
    EXPECT_EQ(a.health(), "HTTP/1.0 503 Service Unavailable|not serving\n");
    for (const std::string& address : addresses) {
        auto again = signed_in_through(b, proxy.port(), address);
        ASSERT_TRUE(again.has_value()) << address;
        EXPECT_EQ(scalar("SELECT node FROM signed_in WHERE client_ip = '" + address + "'"),
                  "node-b");
    }
    b.stop();
    a.kill();
}

// Keep-alives are the node's own business: not one statement reaches the database for them.
TEST_F(Site, KeepAlivesSendNoStatementToTheDatabase) {
    Node a(cluster_->port(), "node-a");
    quorvane_client::Connection client = a.opened("10.7.0.1");
    ASSERT_EQ(client.sign_in().substr(0, 1), "o");
    std::this_thread::sleep_for(500ms);
    const std::size_t before = cluster_->server_log().size();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(client.keep_alive().substr(0, 1), "o");
    const std::string during = cluster_->server_log().substr(before);
    // Only the lease's own connection speaks meanwhile, on its own clock.
    std::size_t node_statements = 0;
    std::istringstream lines(during);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("quorvane node-a ", 0) == 0 && line.find(" lease|") == std::string::npos &&
            line.find("statement: ") != std::string::npos) {
            ++node_statements;
        }
    }
    EXPECT_EQ(node_statements, 0u) << during;
    // The log does show the node's statements: a sign-out's row goes out through the spool.
    EXPECT_EQ(client.sign_out().substr(0, 1), "o");
    EXPECT_TRUE(eventually([&] {
        return cluster_->server_log().find("quorvane node-a spool|") != std::string::npos;
    }));
    a.stop();
}

// A node that cannot join its site does not start, and says why and what to do: the setting
// holds a password (never repeated), the role may not make the missing tables (the statement
// named), the database cannot be reached.
TEST_F(Site, ANodeThatCannotJoinItsSiteSaysWhyAndDoesNotStart) {
    ASSERT_EQ(db_->run("CREATE ROLE limited LOGIN"), "");
    const std::string base =
        "host=127.0.0.1 port=" + std::to_string(cluster_->port()) + " dbname=postgres";
    const struct {
        const char* name;
        std::string conninfo;
        const char* says;
    } cases[] = {
        {"a password in the setting", base + " user=postgres password=hunter2",
         "holds a password, which the registry file must not keep"},
        {"a role that may not make the tables", base + " user=limited",
         "the statement \"CREATE ROLE quorvane LOGIN;\" was refused"},
        {"no database there", "host=127.0.0.1 port=1 dbname=postgres user=postgres",
         "the site database cannot be reached"},
    };
    for (const auto& c : cases) {
        TempRoot root;
        root.install_credentials();
        root.set_port("Demo", 0, {"\"SiteDatabase\"=\"" + c.conninfo + "\""});
        const test_support::ProgramRun run =
            test_support::run_program({"env", "QUORVANE_ROOT=" + root.path().string(),
                                       "QUORVANE_EVENT_LOG=" + root.event_log().string(),
                                       host_test::quorvane_binary(), "-run", "Demo"});
        EXPECT_NE(run.exit_code, 0) << c.name;
        EXPECT_NE(run.output.find("cannot join its site"), std::string::npos)
            << c.name << ": " << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << ": " << run.output;
        EXPECT_EQ(run.output.find("hunter2"), std::string::npos) << c.name;
    }
    // Nothing was made by the refused role.
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'log'"), "0");
}

}  // namespace
