// The client library and the quorvane-probe program against a real Server on loopback:
// what an administrator sees when the service answers, and each way a probe can fail.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "client/quorvane_client.h"
#include "tests/service/server/tls_test_support.h"
#include "tests/support/free_port.h"
#include "tests/support/program_run.h"

namespace {

using service_test::LogRow;
using service_test::row;
using tls_test::RunningServer;
namespace fs = std::filesystem;

using ProbeRun = test_support::ProgramRun;

ProbeRun run_probe(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVANE_PROBE_PATH);
    return test_support::run_program(args);
}

// A CA of its own, made now, that signed nothing the server has.
std::string foreign_ca() {
    static const std::string path = [] {
        const fs::path file = fs::path(std::getenv("QUORVANE_ROOT")) / "foreign-ca.pem";
        const std::string command =
            "openssl req -x509 -newkey ed25519 -nodes -keyout /dev/null -days 1 "
            "-subj /CN=Foreign -out " +
            test_support::shell_quoted(file.string()) + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << "cannot make a CA with openssl";
        return file.string();
    }();
    return path;
}

// A private key, made now, that belongs to no certificate the tests use.
std::string client_key_file() {
    static const std::string path = [] {
        const fs::path file = fs::path(std::getenv("QUORVANE_ROOT")) / "stray-client.key";
        const auto run =
            test_support::run_program({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-out", file.string()});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return file.string();
    }();
    return path;
}

class Probe : public service_test::ServiceTest {};

TEST_F(Probe, PrintsEachReplyOfARunningService) {
    RunningServer server(ledger());
    const std::string port = std::to_string(server.port());
    const ProbeRun run = run_probe({"--port", port, "--ca", tls_test::ca_file(), "--instance",
                                    "Demo", "--name", "pc1", "--address", "192.0.2.7", "sign-in",
                                    "keep-alive", "sign-out", "raw:7\\n"});

    // The unknown command's "s" is the one reply that is no success.
    EXPECT_EQ(run.exit_code, 9) << run.output;
    EXPECT_EQ(run.output, "connected to 127.0.0.1:" + port + " (server verified against " +
                              tls_test::ca_file() +
                              ")\n"
                              "opening -> \"o00016\\n\"\n"
                              "sign-in -> \"o\\n\"\n"
                              "keep-alive -> \"o\\n\"\n"
                              "sign-out -> \"o\\n\"\n"
                              "raw:7\\n -> \"s\\n\"\n");
    EXPECT_EQ(new_rows(), (std::vector<LogRow>{
                              row("192.0.2.7", "pc1", LogAction::SignIn_Success, 1),
                              row("192.0.2.7", "pc1", LogAction::SignOut_Success, 0),
                              row("192.0.2.7", "pc1", LogAction::UnknownCommand_Error, 0),
                          }));
}

// --verbose names the certificate the server presented and when it ends, so that an
// administrator can check a renewal from any workstation.
TEST_F(Probe, VerboseShowsTheServerCertificateAndItsEnd) {
    RunningServer server(ledger());
    const ProbeRun run = run_probe({"--port", std::to_string(server.port()), "--ca",
                                    tls_test::ca_file(), "--instance", "Demo", "--verbose"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // The test credentials' server certificate is valid for 7200 days from its making.
    const std::string head = "\nserver certificate: CN=localhost, valid until ";
    const std::size_t at = run.output.find(head);
    ASSERT_NE(at, std::string::npos) << run.output;
    const std::string line =
        run.output.substr(at + head.size(), run.output.find('\n', at + 1) - at - head.size());
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, days = 0;
    char tail[32] = {};
    EXPECT_EQ(std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d UTC (%d days left%31s", &year,
                          &month, &day, &hour, &minute, &second, &days, tail),
              8)
        << line;
    EXPECT_STREQ(tail, ")") << line;
    EXPECT_TRUE(days == 7199 || days == 7200) << line;
    EXPECT_NE(run.output.find(line + "\nopening -> "), std::string::npos) << run.output;
}

TEST_F(Probe, ShowsRefusalsAsReplies) {
    RunningServer server(ledger());
    const ProbeRun run = run_probe({"--port", std::to_string(server.port()), "--ca",
                                    tls_test::ca_file(), "--instance", "Other", "--no-version"});
    EXPECT_EQ(run.exit_code, 3) << run.output;
    EXPECT_NE(run.output.find("opening -> \"v\\n\""), std::string::npos) << run.output;
}

struct ExitCase {
    const char* name;
    // After --port, --ca and --instance Demo; "@PATH" is PATH in the test credentials.
    std::vector<std::string> options;
    bool certificates_required = false;
    std::vector<std::string> replies;  // as printed, in order
    int exit_code;
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

class ProbeExit : public service_test::ServiceTest, public ::testing::WithParamInterface<ExitCase> {
protected:
    void TearDown() override { fs::remove(registry_file()); }
    static fs::path registry_file() {
        return fs::path(std::getenv("QUORVANE_ROOT")) / "etc/quorvane/registry.reg";
    }
};

// 0 only when every reply was the expected success; otherwise the code of the first reply
// that was not, every request still sent and every reply printed.
TEST_P(ProbeExit, ExitsWithTheCodeOfTheFirstRefusal) {
    const ExitCase& c = GetParam();
    if (c.certificates_required) {
        std::ofstream(registry_file()) << "Windows Registry Editor Version 5.00\n\n"
                                          "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"
                                          "\"ClientCertificates\"=dword:00000001\n";
        auto& context = ServiceContext::instance();
        context.read_client_certificates_setting(context.registry_key_path());
        ASSERT_TRUE(context.client_certificates_required());
    }
    RunningServer server(ledger());
    std::vector<std::string> arguments{
        "--port", std::to_string(server.port()), "--ca", tls_test::ca_file(), "--instance", "Demo"};
    for (std::string option : c.options) {
        // Files of the test credentials are named from their folder.
        if (option.starts_with("@")) option = (tls_test::credentials() / option.substr(1)).string();
        arguments.push_back(option);
    }
    const ProbeRun run = run_probe(arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    std::size_t at = 0;
    for (const std::string& reply : c.replies) {
        at = run.output.find(reply, at);
        EXPECT_NE(at, std::string::npos) << reply << " in " << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ProbeExit,
    ::testing::Values(ExitCase{.name = "EverySuccess",
                               .options = {"sign-in", "keep-alive", "sign-out"},
                               .replies = {"opening -> \"o00016\\n\"", "sign-in -> \"o\\n\"",
                                           "keep-alive -> \"o\\n\"", "sign-out -> \"o\\n\""},
                               .exit_code = 0},
                      ExitCase{.name = "AnotherInstance",
                               .options = {"--instance", "Other"},
                               .replies = {"opening -> \"v\\n\""},
                               .exit_code = 3},
                      ExitCase{.name = "AnotherVersion",
                               .options = {"--version", "15"},
                               .replies = {"opening -> \"w\\n\""},
                               .exit_code = 4},
                      ExitCase{.name = "NoUsableFields",
                               .options = {"raw:3\\n"},
                               .replies = {"opening -> \"o00016\\n\"", "raw:3\\n -> \"x\\n\""},
                               .exit_code = 5},
                      ExitCase{.name = "NoVersion",
                               .options = {"--no-version"},
                               .replies = {"opening -> \"n119\\n\""},
                               .exit_code = 6},
                      ExitCase{.name = "NameTheCertificateDoesNotCarry",
                               .options = {"--cert", "@client/WS-042.pem", "--key",
                                           "@client/WS-042.key", "--name", "WS-007"},
                               .certificates_required = true,
                               .replies = {"opening -> \"n120\\n\""},
                               .exit_code = 7},
                      ExitCase{.name = "AlreadySignedIn",
                               .options = {"sign-in", "sign-in"},
                               .replies = {"sign-in -> \"o\\n\"", "sign-in -> \"t\\n\""},
                               .exit_code = 8},
                      ExitCase{.name = "UnknownCommand",
                               .options = {"raw:9\\n"},
                               .replies = {"raw:9\\n -> \"s\\n\""},
                               .exit_code = 9},
                      // The first refusal decides; the requests after it are still sent.
                      ExitCase{.name = "FirstRefusalDecides",
                               .options = {"--version", "15", "sign-in", "raw:9\\n", "sign-out"},
                               .replies = {"opening -> \"w\\n\"", "sign-in -> \"o\\n\"",
                                           "raw:9\\n -> \"s\\n\"", "sign-out -> \"o\\n\""},
                               .exit_code = 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Probe, SaysLoudlyWhenTheServerIsNotVerified) {
    RunningServer server(ledger());
    const ProbeRun run =
        run_probe({"--port", std::to_string(server.port()), "--insecure", "--instance", "Demo"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("WARNING: the server's certificate is NOT verified"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("opening -> \"o00016\\n\""), std::string::npos) << run.output;
}

struct FailureCase {
    const char* name;
    std::vector<std::string> (*args)(const std::string& port);
    int exit_code;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class ProbeFailure : public service_test::ServiceTest,
                     public ::testing::WithParamInterface<FailureCase> {};

// Each failure is one line that names the cause, and a non-zero exit; nothing is signed in.
TEST_P(ProbeFailure, NamesTheCauseAndExitsNonZero) {
    const FailureCase& c = GetParam();
    RunningServer server(ledger());
    const ProbeRun run = run_probe(c.args(std::to_string(server.port())));
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("sign-in ->"), std::string::npos) << run.output;
    EXPECT_EQ(ledger().client_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeFailure,
    ::testing::Values(FailureCase{"UnknownCa",
                                  [](const std::string& port) -> std::vector<std::string> {
                                      return {"--port",     port,   "--ca",   foreign_ca(),
                                              "--instance", "Demo", "sign-in"};
                                  },
                                  1, "does not verify against"},
                      FailureCase{"HostNotInCertificate",
                                  [](const std::string& port) -> std::vector<std::string> {
                                      return {"--host",     "127.0.0.2", "--port",
                                              port,         "--ca",      tls_test::ca_file(),
                                              "--instance", "Demo",      "sign-in"};
                                  },
                                  1, "(IP address mismatch)"},
                      FailureCase{"RefusedConnection",
                                  [](const std::string&) -> std::vector<std::string> {
                                      return {
                                          "--port",     std::to_string(test_support::free_port()),
                                          "--ca",       tls_test::ca_file(),
                                          "--instance", "Demo",
                                          "sign-in"};
                                  },
                                  1, "cannot connect to 127.0.0.1:"},
                      FailureCase{"UnreadableCaFile",
                                  [](const std::string& port) -> std::vector<std::string> {
                                      return {"--port",     port,   "--ca",   "/nonexistent/ca.pem",
                                              "--instance", "Demo", "sign-in"};
                                  },
                                  1, "cannot read the CA certificate /nonexistent/ca.pem"},
                      FailureCase{"NeitherCaNorInsecure",
                                  [](const std::string& port) -> std::vector<std::string> {
                                      return {"--port", port, "--instance", "Demo", "sign-in"};
                                  },
                                  2, "give --ca FILE to verify the server, or --insecure"},
                      FailureCase{"CertificateWithoutKey",
                                  [](const std::string& port) -> std::vector<std::string> {
                                      return {"--port",     port,
                                              "--ca",       tls_test::ca_file(),
                                              "--cert",     tls_test::ca_file(),
                                              "--instance", "Demo",
                                              "sign-in"};
                                  },
                                  2, "--cert and --key go together"},
                      FailureCase{"UnreadableClientCertificate",
                                  [](const std::string& port) -> std::vector<std::string> {
                                      return {"--port",     port,
                                              "--ca",       tls_test::ca_file(),
                                              "--cert",     "/nonexistent/ws.pem",
                                              "--key",      "/nonexistent/ws.key",
                                              "--instance", "Demo",
                                              "sign-in"};
                                  },
                                  1, "cannot read the client certificate /nonexistent/ws.pem"},
                      FailureCase{"KeyOfAnotherCertificate",
                                  [](const std::string& port) -> std::vector<std::string> {
                                      return {"--port",     port,
                                              "--ca",       tls_test::ca_file(),
                                              "--cert",     tls_test::ca_file(),
                                              "--key",      client_key_file(),
                                              "--instance", "Demo",
                                              "sign-in"};
                                  },
                                  1, "does not belong to the certificate"},
                      FailureCase{"UnknownRequest",
                                  [](const std::string& port) -> std::vector<std::string> {
                                      return {"--port",     port,   "--insecure",
                                              "--instance", "Demo", "sing-in"};
                                  },
                                  2, "unknown argument 'sing-in'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeHelp, DescribesEveryRequest) {
    const ProbeRun run = run_probe({"--help"});
    EXPECT_EQ(run.exit_code, 0);
    for (const char* word : {"--port", "--ca", "--insecure", "--instance", "sign-in", "keep-alive",
                             "sign-out", "raw:"}) {
        EXPECT_NE(run.output.find(word), std::string::npos) << word;
    }
}

// --help and the manual page give the same exit code for each reply, and say which client
// name --cert reports.
TEST(ProbeHelp, ListsTheExitCodeOfEachRefusalAsTheManualPageDoes) {
    const ProbeRun run = run_probe({"--help"});
    std::ifstream page_file(QUORVANE_PROBE_MAN_PAGE);
    const std::string page((std::istreambuf_iterator<char>(page_file)),
                           std::istreambuf_iterator<char>());
    ASSERT_FALSE(page.empty()) << QUORVANE_PROBE_MAN_PAGE;
    const std::pair<const char*, int> codes[] = {{"v", 3},    {"w", 4}, {"x", 5}, {"n119", 6},
                                                 {"n120", 7}, {"t", 8}, {"s", 9}};
    for (const auto& [reply, code] : codes) {
        const std::string quoted = "\"" + std::string(reply) + "\"";
        EXPECT_NE(run.output.find("  " + std::to_string(code) + "   " + quoted), std::string::npos)
            << reply;
        EXPECT_NE(page.find(".B " + std::to_string(code) + "\n" + quoted + ":"), std::string::npos)
            << reply;
    }
    EXPECT_NE(run.output.find("the client name reported is still --name"), std::string::npos)
        << run.output;
}

class ClientLibrary : public service_test::ServiceTest {};

// A peer that accepts TCP but never speaks TLS: the library gives up after its timeout
// instead of hanging.
TEST_F(ClientLibrary, HandshakeWithASilentPeerTimesOut) {
    asio::io_context io_context;
    asio::ip::tcp::acceptor silent(io_context, {asio::ip::make_address("127.0.0.1"), 0});
    quorvane_client::ClientOptions options;
    options.port = silent.local_endpoint().port();
    options.timeout = std::chrono::milliseconds(300);
    try {
        quorvane_client::Connection connection(options);
        FAIL() << "the handshake cannot complete";
    } catch (const quorvane_client::ClientError& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
}

// After the connection broke, every further request fails at once with a clear message.
TEST_F(ClientLibrary, FailsEveryRequestAfterTheConnectionBroke) {
    RunningServer server(ledger());
    quorvane_client::ClientOptions options;
    options.port = server.port();
    options.ca_file = tls_test::ca_file();
    quorvane_client::Connection connection(options);
    connection.drop();
    try {
        connection.sign_in();
        FAIL() << "a dropped connection cannot carry a request";
    } catch (const quorvane_client::ClientError& e) {
        EXPECT_NE(std::string(e.what()).find("is closed"), std::string::npos) << e.what();
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new tls_test::TlsServiceRoot);
    return RUN_ALL_TESTS();
}
