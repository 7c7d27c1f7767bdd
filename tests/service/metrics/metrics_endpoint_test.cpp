// The metrics endpoint and the status line of `quorvane -run Demo` under a private root, with
// real TLS clients over loopback: the text that promtool checks and a Prometheus server
// scrapes, the figures after a known sequence of events, the endpoint off by default, a port
// that is taken, and the status line through the stand-in for systemd's notification socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/quorvane_client.h"
#include "tests/service/host/service_process.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/program_run.h"

namespace {

using namespace std::chrono_literals;
using host_test::NotifySocket;
using host_test::ServiceProcess;
using host_test::TempRoot;
using test_support::eventually;
using test_support::free_port;
namespace fs = std::filesystem;

constexpr auto kPatience = std::chrono::minutes(1);

// The body of GET `target` from 127.0.0.1:`port` over HTTP/1.0; nothing when no answer
// comes (nothing listens, the connection breaks).
std::optional<std::string> http_get(std::uint16_t port, const std::string& target) {
    try {
        asio::io_context io_context;
        asio::ip::tcp::socket socket(io_context);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(socket, asio::buffer("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
        std::string answer;
        asio::error_code error;
        asio::read(socket, asio::dynamic_buffer(answer), error);
        if (answer.rfind("HTTP/1.", 0) != 0 || answer.find(" 200 ") == std::string::npos) {
            return std::nullopt;
        }
        const auto body = answer.find("\r\n\r\n");
        return body == std::string::npos ? std::nullopt : std::optional(answer.substr(body + 4));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The value of the sample `series` (name and labels, as written) in exposition `text`.
std::optional<double> sample(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    return std::nullopt;
}

// Runs `command` through the shell; its exit code and its output (both streams).
test_support::ProgramRun run(const std::string& command) {
    return test_support::run_program({"sh", "-c", command});
}

// Where `program` lies on PATH; nothing when it does not.
std::optional<std::string> on_path(const std::string& program) {
    const auto [code, output] = run("command -v " + program);
    if (code != 0 || output.empty()) return std::nullopt;
    return output.substr(0, output.find('\n'));
}

// The threads of process `pid` whose name begins with `prefix`.
int threads_named(pid_t pid, const std::string& prefix) {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

// The TCP sockets of process `pid` that listen: their inodes matched against the system's
// table of listening sockets (state 0A).
int listening_sockets(pid_t pid) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string field, state, inode;
            for (int i = 0; i < 10 && fields >> field; ++i) {
                if (i == 3) state = field;
                if (i == 9) inode = field;
            }
            if (state == "0A") inodes.push_back("socket:[" + inode + "]");
        }
    }
    int count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const auto target = fs::read_symlink(fd.path(), error).string();
        if (!error && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) ++count;
    }
    return count;
}

// One run of the service with "Port" and, when given, "MetricsPort" set.
class MetricsService : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.install_credentials());
        fs::copy(fs::path(std::getenv("QUORVANE_TEST_CREDENTIALS")) / "client", root_ / "client",
                 fs::copy_options::recursive);
    }
    void TearDown() override {
        if (!service_) return;
        service_->signal(SIGTERM);
        EXPECT_EQ(service_->wait(kPatience), std::optional<int>(0)) << service_->output();
    }

    // Starts the service with `more_values` under its key and waits until it runs.
    void start(const std::vector<std::string>& more_values) {
        port_ = free_port();
        root_.set_port("Demo", port_, more_values);
        notify_.emplace(root_ / "notify");
        service_.emplace(
            std::vector<std::string>{host_test::quorvane_binary(), "-run", "Demo"},
            std::map<std::string, std::string>{{"QUORVANE_ROOT", root_.path().string()},
                                               {"QUORVANE_EVENT_LOG", root_.event_log().string()},
                                               {"NOTIFY_SOCKET", notify_->path().string()}},
            root_ / "output.txt");
        ASSERT_TRUE(notify_->wait_for("READY=1", kPatience)) << service_->output();
    }
    // Starts the service with its endpoint on a free port (kept in metrics_port_).
    void start_with_endpoint() {
        metrics_port_ = free_port();
        start({"\"MetricsPort\"=dword:" + hex(metrics_port_)});
    }
    static std::string hex(std::uint32_t value) {
        char text[9];
        std::snprintf(text, sizeof text, "%08x", value);
        return text;
    }
    std::string scrape() const {
        const auto text = http_get(metrics_port_, "/metrics");
        EXPECT_TRUE(text.has_value()) << "no answer from the endpoint on port " << metrics_port_;
        return text.value_or("");
    }
    // Connects and completes the opening exchange as client `name` at `address`.
    quorvane_client::Connection client(const std::string& name, const std::string& address) {
        quorvane_client::ClientOptions options;
        options.port = port_;
        options.ca_file = (root_ / "client/ca.pem").string();
        options.timeout = 30s;
        quorvane_client::Connection connection(options);
        EXPECT_EQ(connection.opening("Demo", name, address), "o00016\n");
        return connection;
    }
    std::vector<std::string> entries() const { return host_test::read_lines(root_.event_log()); }
    bool has_entry(const std::string& type, const std::string& text) const {
        for (const auto& line : entries()) {
            if (line.rfind(type + "\t", 0) == 0 && line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TempRoot root_;
    std::uint16_t port_ = 0;
    std::uint16_t metrics_port_ = 0;
    std::optional<NotifySocket> notify_;
    std::optional<ServiceProcess> service_;
};

// The text passes promtool's lint and holds every family the service promises.
TEST_F(MetricsService, TextPassesPromtool) {
    const auto promtool = on_path("promtool");
    if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    start_with_endpoint();
    const std::string text = scrape();
    const fs::path file = root_ / "metrics.txt";
    std::ofstream(file) << text;
    const auto [code, output] = run(*promtool + " check metrics < " + file.string());
    EXPECT_EQ(code, 0) << output << "\n" << text;
    for (const char* family :
         {"quorvane_signed_in_clients", "quorvane_connections", "quorvane_events_total",
          "quorvane_log_rows_waiting", "quorvane_log_rows_dropped_total",
          "quorvane_log_commit_seconds", "quorvane_handshake_seconds",
          "quorvane_tls_certificate_expiry_timestamp_seconds", "process_resident_memory_bytes",
          "process_open_fds", "process_max_fds", "process_cpu_seconds_total",
          "process_start_time_seconds"}) {
        EXPECT_NE(text.find("# TYPE " + std::string(family) + " "), std::string::npos) << family;
    }
    EXPECT_TRUE(has_entry("information", "Metrics for Prometheus are served at http://127.0.0.1:" +
                                             std::to_string(metrics_port_) + "/metrics."))
        << testing::PrintToString(entries());
}

// The figures after sign-ins, a refusal, a sign-out, a dropped connection and a failed
// handshake; the status line says the same.
TEST_F(MetricsService, FiguresFollowAKnownSequence) {
    start_with_endpoint();
    auto first = client("pc1", "192.0.2.1");
    EXPECT_EQ(first.sign_in(), "o\n");
    auto second = client("pc2", "192.0.2.2");
    EXPECT_EQ(second.sign_in(), "o\n");
    auto refused = client("pc3", "192.0.2.1");
    EXPECT_EQ(refused.sign_in(), "t\n");
    refused.close();
    EXPECT_EQ(first.sign_out(), "o\n");
    first.close();
    second.drop();
    auto kept = client("pc4", "192.0.2.4");
    EXPECT_EQ(kept.sign_in(), "o\n");
    {
        // Not TLS at all: the handshake fails.
        asio::io_context io_context;
        asio::ip::tcp::socket socket(io_context);
        socket.connect({asio::ip::make_address("127.0.0.1"), port_});
        asio::write(socket, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
        std::string ignored;
        asio::error_code error;
        asio::read(socket, asio::dynamic_buffer(ignored), error);
    }

    std::string text;
    const auto events = [&](const char* action) {
        return sample(text, std::string("quorvane_events_total{action=\"") + action + "\"}");
    };
    // Settled: every row queued and written, every connection but the kept one gone.
    ASSERT_TRUE(eventually([&] {
        text = scrape();
        return events("HandshakeConnect_Error") == 1.0 &&
               events("SignOut_NetworkCommunication_Error") == 1.0 &&
               sample(text, "quorvane_connections{state=\"session\"}") == 1.0 &&
               sample(text, "quorvane_log_rows_waiting") == 0.0;
    })) << text;
    EXPECT_EQ(sample(text, "quorvane_signed_in_clients"), 1.0);
    const std::vector<std::pair<const char*, double>> expected_events{
        {"Service_Started", 1},
        {"SignIn_Success", 3},
        {"SignIn_IP_AlreadySignedIn_Error", 1},
        {"SignOut_Success", 1},
        {"SignOut_NetworkCommunication_Error", 1},
        {"HandshakeConnect_Error", 1},
        {"SignOut_KeepAlive_Error", 0},
        {"UnknownCommand_Error", 0},
        {"Service_Stopped", 0},
        {"KeepAlive", 0},
    };
    for (const auto& [action, count] : expected_events) {
        EXPECT_EQ(events(action), count) << action;
    }
    EXPECT_EQ(sample(text, "quorvane_connections{state=\"handshake\"}"), 0.0);
    EXPECT_EQ(sample(text, "quorvane_handshake_seconds_count"), 4.0);
    EXPECT_EQ(sample(text, "quorvane_log_rows_dropped_total"), 0.0);
    // Each batch is one observation; eight rows take at least one and at most eight.
    const auto batches = sample(text, "quorvane_log_commit_seconds_count");
    ASSERT_TRUE(batches.has_value());
    EXPECT_GE(*batches, 1.0);
    EXPECT_LE(*batches, 8.0);

    // The certificate's end as openssl prints it.
    const auto [code, end_text] = run("openssl x509 -noout -enddate -dateopt iso_8601 -in " +
                                      (root_ / "etc/quorvane/resources/PEM/101.pem").string());
    ASSERT_EQ(code, 0) << end_text;
    std::tm end{};
    std::istringstream(end_text.substr(end_text.find('=') + 1)) >>
        std::get_time(&end, "%Y-%m-%d %H:%M:%S");
    EXPECT_EQ(sample(text, "quorvane_tls_certificate_expiry_timestamp_seconds"),
              static_cast<double>(timegm(&end)))
        << end_text;

    EXPECT_TRUE(notify_->wait_for(
        "STATUS=1 signed in, 0 rows waiting, port " + std::to_string(port_), kPatience))
        << testing::PrintToString(notify_->received());
}

// Without "MetricsPort" nothing more listens, no endpoint thread runs, no entry speaks of
// metrics; the status line is sent all the same.
TEST_F(MetricsService, EndpointIsOffByDefault) {
    start({});
    auto connection = client("pc1", "192.0.2.1");
    EXPECT_EQ(connection.sign_in(), "o\n");
    EXPECT_TRUE(notify_->wait_for(
        "STATUS=1 signed in, 0 rows waiting, port " + std::to_string(port_), kPatience));
    EXPECT_EQ(listening_sockets(service_->pid()), 1);
    EXPECT_EQ(threads_named(service_->pid(), "civetweb"), 0);
    for (const auto& entry : entries()) {
        // Only the start entry names it, among the optional features, as off.
        EXPECT_EQ(entry.substr(0, entry.rfind("; metrics: off.")).find("etrics"), std::string::npos)
            << entry;
    }
}

// The same count seen with the endpoint on, so that the probes above can see one.
TEST_F(MetricsService, EndpointOnListensOnceMoreWithItsOwnThreads) {
    start_with_endpoint();
    EXPECT_EQ(listening_sockets(service_->pid()), 2);
    EXPECT_GT(threads_named(service_->pid(), "civetweb"), 0);
}

// A reload (SIGHUP) with another "MetricsPort" moves the endpoint; one without it closes the
// endpoint; clients stay signed in throughout.
TEST_F(MetricsService, ReloadMovesAndClosesTheEndpoint) {
    start_with_endpoint();
    auto connection = client("pc1", "192.0.2.1");
    EXPECT_EQ(connection.sign_in(), "o\n");
    const std::uint16_t first_port = metrics_port_;
    const std::uint16_t second_port = free_port();
    root_.set_port("Demo", port_, {"\"MetricsPort\"=dword:" + hex(second_port)});
    service_->signal(SIGHUP);
    EXPECT_TRUE(eventually([&] { return http_get(second_port, "/metrics").has_value(); }));
    EXPECT_FALSE(http_get(first_port, "/metrics").has_value());
    metrics_port_ = second_port;
    EXPECT_EQ(sample(scrape(), "quorvane_signed_in_clients"), 1.0);

    root_.set_port("Demo", port_);
    service_->signal(SIGHUP);
    EXPECT_TRUE(eventually([&] {
        return has_entry("information", "The metrics endpoint at http://127.0.0.1:" +
                                            std::to_string(second_port) + "/metrics is closed");
    })) << testing::PrintToString(entries());
    EXPECT_FALSE(http_get(second_port, "/metrics").has_value());
    EXPECT_EQ(listening_sockets(service_->pid()), 1);
    EXPECT_EQ(connection.keep_alive(), "o\n");
}

// A port that is taken: a warning entry that says what to do, and clients are served.
TEST_F(MetricsService, PortInUseIsAWarningAndClientsAreServed) {
    asio::io_context io_context;
    asio::ip::tcp::acceptor taken(io_context, {asio::ip::make_address("127.0.0.1"), 0});
    // Kept by this process only, so that the service's own sockets can be counted.
    fcntl(taken.native_handle(), F_SETFD, FD_CLOEXEC);
    metrics_port_ = taken.local_endpoint().port();
    start({"\"MetricsPort\"=dword:" + hex(metrics_port_)});
    EXPECT_TRUE(has_entry("warning",
                          "The metrics endpoint cannot start: nothing can listen on "
                          "127.0.0.1:" +
                              std::to_string(metrics_port_)))
        << testing::PrintToString(entries());
    EXPECT_TRUE(has_entry("warning", "set \"MetricsPort\" to a free port"));
    auto connection = client("pc1", "192.0.2.1");
    EXPECT_EQ(connection.sign_in(), "o\n");
    EXPECT_EQ(listening_sockets(service_->pid()), 1);
}

// A setting that is no REG_DWORD: a warning naming it, no endpoint.
TEST_F(MetricsService, PortWrittenAsTextIsAWarningAndNoEndpoint) {
    start({"\"MetricsPort\"=\"9464\""});
    EXPECT_TRUE(has_entry("warning",
                          "A metrics setting cannot be used as written: the value "
                          "\"MetricsPort\""))
        << testing::PrintToString(entries());
    EXPECT_EQ(listening_sockets(service_->pid()), 1);
}

// The dashboard's queries are PromQL that promtool accepts (as recording rules, with Grafana's
// variables filled in), and every series they name is one the service serves.
TEST_F(MetricsService, DashboardQueriesAreValidAndNameServedSeries) {
    const auto promtool = on_path("promtool");
    if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    std::ifstream dashboard_file(QUORVANE_DASHBOARD_PATH);
    ASSERT_TRUE(dashboard_file) << QUORVANE_DASHBOARD_PATH;
    const std::string dashboard((std::istreambuf_iterator<char>(dashboard_file)),
                                std::istreambuf_iterator<char>());
    std::vector<std::string> queries;
    const std::regex expr_field(R"re("expr": "((?:[^"\\]|\\.)*)")re");
    for (std::sregex_iterator match(dashboard.begin(), dashboard.end(), expr_field), end;
         match != end; ++match) {
        std::string query = std::regex_replace((*match)[1].str(), std::regex(R"(\\")"), "\"");
        query = std::regex_replace(query, std::regex(R"(\$__rate_interval)"), "1m");
        query = std::regex_replace(query, std::regex(R"(\$(job|instance))"), ".*");
        queries.push_back(query);
    }
    ASSERT_GE(queries.size(), 4u);

    const fs::path rules = root_ / "dashboard-rules.yml";
    {
        std::ofstream out(rules);
        out << "groups:\n  - name: dashboard\n    rules:\n";
        for (std::size_t i = 0; i < queries.size(); ++i) {
            out << "      - record: dashboard:query" << i << "\n        expr: '" << queries[i]
                << "'\n";
        }
    }
    const auto [code, output] = run(*promtool + " check rules " + rules.string());
    EXPECT_EQ(code, 0) << output;

    start_with_endpoint();
    const std::string text = scrape();
    const std::regex series_name(R"(\b(quorvane|process)_[a-z_]+)");
    for (const auto& query : queries) {
        for (std::sregex_iterator match(query.begin(), query.end(), series_name), end; match != end;
             ++match) {
            EXPECT_NE(text.find("\n" + match->str()), std::string::npos)
                << match->str() << " in " << query;
        }
    }
}

// --- A real Prometheus server --------------------------------------------------------------

// The value of `query` through Prometheus's HTTP API: the text of the first result's value.
std::optional<std::string> query(std::uint16_t port, const std::string& expression) {
    const auto body = http_get(port, "/api/v1/query?query=" + expression);
    if (!body) return std::nullopt;
    const auto value = body->find("\"value\":[");
    if (value == std::string::npos) return std::nullopt;
    const auto open = body->find('"', body->find(',', value));
    const auto close = body->find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    return body->substr(open + 1, close - open - 1);
}

TEST_F(MetricsService, PrometheusScrapesTheSignedInClients) {
    const auto prometheus = on_path("prometheus");
    if (!prometheus) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
    start_with_endpoint();

    const std::uint16_t prometheus_port = free_port();
    const fs::path config = root_ / "prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n"
                          << "scrape_configs:\n  - job_name: quorvane\n"
                          << "    static_configs:\n      - targets: ['127.0.0.1:" << metrics_port_
                          << "']\n";
    ServiceProcess server({*prometheus, "--config.file=" + config.string(),
                           "--storage.tsdb.path=" + (root_ / "tsdb").string(),
                           "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                          {}, root_ / "prometheus.txt");

    auto first = client("pc1", "192.0.2.1");
    EXPECT_EQ(first.sign_in(), "o\n");
    auto second = client("pc2", "192.0.2.2");
    EXPECT_EQ(second.sign_in(), "o\n");
    std::optional<std::string> seen;
    EXPECT_TRUE(eventually(
        [&] {
            seen = query(prometheus_port, "quorvane_signed_in_clients");
            return seen == "2";
        },
        120s))
        << seen.value_or("no answer") << "\n"
        << server.output();
    EXPECT_EQ(second.sign_out(), "o\n");
    EXPECT_TRUE(eventually(
        [&] {
            seen = query(prometheus_port, "quorvane_signed_in_clients");
            return seen == "1";
        },
        60s))
        << seen.value_or("no answer");
    server.signal(SIGTERM);
    EXPECT_TRUE(server.wait(kPatience).has_value());
}

}  // namespace
