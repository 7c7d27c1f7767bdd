// The TLS server over real loopback connections: how construction fails for each broken
// credential, what the handshake offers and asks, and whole client lives through a Session
// with the rows they leave in a real Log.db.

#include "service/transport/server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/quorvane_client.h"
#include "service/state/service_context.h"
#include "tests/service/server/tls_test_support.h"
#include "tests/support/peer_ends.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"

namespace {

using service_test::LogRow;
using service_test::row;
using tls_test::eventually;
using tls_test::RunningServer;
namespace fs = std::filesystem;

// A root of its own for one server construction, holding a copy of the test credentials that
// a test may break; QUORVANE_ROOT points at it while the server is built.
class ScratchRoot {
public:
    ScratchRoot() { tls_test::install_credentials(root_); }
    fs::path resource(const std::string& name) const {
        return tls_test::resource_folder(root_) / name;
    }
    fs::path pem(int id) const { return resource("PEM/" + std::to_string(id) + ".pem"); }
    const fs::path& root() const { return root_; }

    // Runs `build` with QUORVANE_ROOT at this root, then restores the service's root.
    template <typename Build>
    auto with_root(Build build) const {
        const std::string service_root = std::getenv("QUORVANE_ROOT");
        setenv("QUORVANE_ROOT", root_.c_str(), 1);
        struct Restore {
            std::string root;
            ~Restore() { setenv("QUORVANE_ROOT", root.c_str(), 1); }
        } restore{service_root};
        return build();
    }

private:
    test_support::TempFolder folder_{"quorvane-scratch"};
    fs::path root_ = folder_.path();
};

// A PEM private key that OpenSSL reads without a passphrase but that matches no certificate
// of the set.
// A key that belongs to no certificate of the test: EC (another type than the test
// certificate's RSA key) or RSA (the same type, other values).
std::string unrelated_key(bool rsa = false) {
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(out);
    EVP_PKEY_free(key);
    return pem;
}

struct ConstructionCase {
    const char* name;
    std::function<void(const ScratchRoot&)> break_credentials;
    // How the message begins: the step's word, then the file and the likely cause, with
    // <101>, <102>, <103> and <passphrase> standing for the files' paths. Empty: construction
    // succeeds.
    std::string expected_start;
};

// `text` with the placeholders of expected_start replaced by the paths under `scratch`.
std::string with_paths(std::string text, const ScratchRoot& scratch) {
    const std::pair<std::string, fs::path> paths[] = {
        {"<101>", scratch.pem(101)},
        {"<102>", scratch.pem(102)},
        {"<103>", scratch.pem(103)},
        {"<passphrase>", scratch.resource("passphrase")}};
    for (const auto& [placeholder, path] : paths) {
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder)) {
            text.replace(at, placeholder.size(), path.string());
        }
    }
    return text;
}

void PrintTo(const ConstructionCase& c, std::ostream* out) {
    *out << c.name;
}

class ServerConstruction : public ::testing::TestWithParam<ConstructionCase> {};

// Each broken credential fails with the step that consumes it, in the order certificate,
// key, DH parameters, and names the file and the likely cause; no message carries the
// passphrase.
TEST_P(ServerConstruction, FailsWithTheStepThatConsumesTheBrokenCredential) {
    const ConstructionCase& c = GetParam();
    ScratchRoot scratch;
    const std::string passphrase = tls_test::read_file(scratch.resource("passphrase"));
    c.break_credentials(scratch);

    asio::io_context io_context;
    LocalLedger ledger;  // never reached: the server is not built
    std::string message;
    scratch.with_root([&] {
        try {
            Server server(io_context, 0, ledger, {});
        } catch (const std::system_error& e) {
            message = e.what();
        }
        return 0;
    });

    if (c.expected_start.empty()) {
        EXPECT_EQ(message, "") << "construction should succeed";
        return;
    }
    const std::string expected_start = with_paths(c.expected_start, scratch);
    EXPECT_EQ(message.rfind(expected_start, 0), 0u)
        << "message \"" << message << "\" should begin with \"" << expected_start << "\"";
    const std::string secret = passphrase.substr(0, passphrase.find_first_of("\r\n"));
    EXPECT_EQ(message.find(secret), std::string::npos) << "the passphrase leaked";
}

const auto remove_file = [](const fs::path& path) { fs::remove(path); };
const auto wrong_passphrase = [](const ScratchRoot& s) {
    tls_test::write_file(s.resource("passphrase"), "Wr0ng-Pass\n");
};

INSTANTIATE_TEST_SUITE_P(
    BrokenCredentials, ServerConstruction,
    ::testing::Values(
        ConstructionCase{"intact set", [](const ScratchRoot&) {}, ""},
        ConstructionCase{"passphrase with CRLF line end",
                         [](const ScratchRoot& s) {
                             std::string p = tls_test::read_file(s.resource("passphrase"));
                             p.insert(p.find('\n'), "\r");
                             tls_test::write_file(s.resource("passphrase"), p + "second line\n");
                         },
                         ""},
        ConstructionCase{"certificate missing",
                         [](const ScratchRoot& s) { remove_file(s.pem(101)); },
                         "use_certificate_chain: no certificate can be read from <101>: the file "
                         "does not exist"},
        ConstructionCase{"certificate empty",
                         [](const ScratchRoot& s) { tls_test::write_file(s.pem(101), ""); },
                         "use_certificate_chain: no certificate can be read from <101>: the file "
                         "is empty"},
        ConstructionCase{
            "certificate resource not PEM",
            [](const ScratchRoot& s) { tls_test::write_file(s.pem(101), "not a certificate\n"); },
            "use_certificate_chain: no certificate can be read from <101>: the file holds no PEM "
            "block"},
        ConstructionCase{"certificate resource holds a key",
                         [](const ScratchRoot& s) {
                             tls_test::write_file(s.pem(101), tls_test::read_file(s.pem(103)));
                         },
                         "use_certificate_chain: no certificate can be read from <101>: "},
        ConstructionCase{"certificate missing and passphrase wrong",
                         [](const ScratchRoot& s) {
                             remove_file(s.pem(101));
                             wrong_passphrase(s);
                         },
                         "use_certificate_chain: no certificate can be read from <101>"},
        ConstructionCase{"passphrase wrong", wrong_passphrase,
                         "use_private_key: the private key in <103> cannot be decrypted: the "
                         "passphrase in <passphrase> is wrong"},
        ConstructionCase{"passphrase wrong and DH parameters missing",
                         [](const ScratchRoot& s) {
                             wrong_passphrase(s);
                             remove_file(s.pem(102));
                         },
                         "use_private_key: the private key in <103> cannot be decrypted: the "
                         "passphrase in <passphrase> is wrong"},
        ConstructionCase{"passphrase file missing",
                         [](const ScratchRoot& s) { remove_file(s.resource("passphrase")); },
                         "use_private_key: the private key in <103> is encrypted and the "
                         "passphrase file <passphrase> is missing or empty"},
        ConstructionCase{"key missing", [](const ScratchRoot& s) { remove_file(s.pem(103)); },
                         "use_private_key: no private key can be read from <103>: the file does "
                         "not exist"},
        // A damaged key is no passphrase problem.
        ConstructionCase{"key cut short",
                         [](const ScratchRoot& s) {
                             const std::string key = tls_test::read_file(s.pem(103));
                             tls_test::write_file(s.pem(103),
                                                  key.substr(0, key.size() / 2) +
                                                      "\n-----END ENCRYPTED PRIVATE KEY-----\n");
                         },
                         "use_private_key: the private key in <103> is damaged: it is no "
                         "readable encrypted key"},
        ConstructionCase{"key with a character of its data changed",
                         [](const ScratchRoot& s) {
                             std::string key = tls_test::read_file(s.pem(103));
                             char& c = key[key.size() / 2];
                             c = c == 'A' ? 'B' : 'A';
                             tls_test::write_file(s.pem(103), key);
                         },
                         "use_private_key: the private key in <103> is damaged: "},
        ConstructionCase{
            "key not matching the certificate",
            [](const ScratchRoot& s) { tls_test::write_file(s.pem(103), unrelated_key()); },
            "use_private_key: the private key in <103> does not match the certificate in <101>"},
        ConstructionCase{
            "key of the same type not matching the certificate",
            [](const ScratchRoot& s) { tls_test::write_file(s.pem(103), unrelated_key(true)); },
            "use_private_key: the private key in <103> does not match the certificate in <101>"},
        ConstructionCase{"DH parameters missing",
                         [](const ScratchRoot& s) { remove_file(s.pem(102)); },
                         "use_tmp_dh: no DH parameters can be read from <102>: the file does not "
                         "exist"},
        ConstructionCase{"DH resource holds a certificate",
                         [](const ScratchRoot& s) {
                             tls_test::write_file(s.pem(102), tls_test::read_file(s.pem(101)));
                         },
                         "use_tmp_dh: no DH parameters can be read from <102>"}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(ServerListening, PortInUseFailsWithBind) {
    asio::io_context io_context;
    asio::ip::tcp::acceptor taken(io_context, {asio::ip::tcp::v4(), 0});
    LocalLedger ledger;  // never reached: the server is not built
    try {
        Server server(io_context, taken.local_endpoint().port(), ledger, {});
        FAIL() << "a second listener on the same port must not be built";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
    }
}

// What a raw TLS client learns from one handshake with the server.
struct HandshakeResult {
    asio::error_code error;
    int protocol_version = 0;
    std::vector<std::string> chain_subjects;  // as the server sent them, its own first
    bool certificate_requested = false;
};

std::string subject_of(X509* certificate) {
    char text[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text - 1);
    return text;
}

// Handshakes with a plain OpenSSL client built on `method` (the server is verified against
// `ca_file`, by default the test CA), then closes the TCP connection without sending anything.
HandshakeResult handshake(unsigned short port, asio::ssl::context::method method,
                          const std::string& ca_file = tls_test::ca_file()) {
    asio::io_context io_context;
    asio::ssl::context context(method);
    context.load_verify_file(ca_file);
    // Called only when the server sends a certificate request. (Asio keeps the SSL's app
    // data for itself, hence the file-level flag; handshakes here run one at a time.)
    static bool certificate_requested;
    certificate_requested = false;
    SSL_CTX_set_client_cert_cb(context.native_handle(), [](SSL*, X509**, EVP_PKEY**) {
        certificate_requested = true;
        return 0;
    });
    asio::ssl::stream<asio::ip::tcp::socket> stream(io_context, context);
    HandshakeResult result;
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream.handshake(asio::ssl::stream_base::client, result.error);
    result.certificate_requested = certificate_requested;
    if (!result.error) {
        result.protocol_version = SSL_version(stream.native_handle());
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(stream.native_handle());
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            result.chain_subjects.push_back(subject_of(sk_X509_value(chain, i)));
        }
    }
    return result;
}

class ServerTls : public service_test::ServiceTest {};

TEST_F(ServerTls, ServesItsOwnCertificateAloneAndAsksNoClientCertificate) {
    RunningServer server(ledger());
    const HandshakeResult result = handshake(server.port(), asio::ssl::context::tls_client);
    ASSERT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(result.protocol_version, TLS1_3_VERSION);
    EXPECT_FALSE(result.certificate_requested);
    ASSERT_EQ(result.chain_subjects.size(), 1u);
}

TEST_F(ServerTls, ServesFurtherCertificatesOfTheResourceAsItsChain) {
    ScratchRoot scratch;
    const std::string own = tls_test::read_file(scratch.pem(101));
    tls_test::write_file(scratch.pem(101), own + tls_test::read_file(tls_test::ca_file()));
    // Only construction reads the resources; the root is restored before any client comes.
    auto server = scratch.with_root([this] { return std::make_unique<RunningServer>(ledger()); });

    const HandshakeResult result = handshake(server->port(), asio::ssl::context::tls_client);
    ASSERT_FALSE(result.error) << result.error.message();
    ASSERT_EQ(result.chain_subjects.size(), 2u);
    EXPECT_EQ(result.chain_subjects[1], "/CN=Quorvane private root CA");
    EXPECT_NE(result.chain_subjects[0], result.chain_subjects[1]);
}

// The sessions a client context was handed (one per ticket), kept for the test's client.
std::vector<std::shared_ptr<SSL_SESSION>>& tickets_received() {
    static std::vector<std::shared_ptr<SSL_SESSION>> tickets;
    return tickets;
}

// A workstation holds one connection and, when it reconnects, offers the newest ticket of the
// last: the service sends one ticket per handshake (each costs it a write and its
// cryptography), and a reconnection resumes from it.
TEST_F(ServerTls, SendsOneTicketPerHandshakeAndAReconnectionResumesFromIt) {
    RunningServer server(ledger());
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(tls_test::ca_file());
    tls.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_session_cache_mode(tls.native_handle(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // A copy of each, as a workstation keeps its ticket across its connections: the
    // connection's own session is marked spent when it ends without a close_notify.
    SSL_CTX_sess_set_new_cb(tls.native_handle(), [](SSL*, SSL_SESSION* session) {
        tickets_received().emplace_back(SSL_SESSION_dup(session), SSL_SESSION_free);
        return 0;  // the connection keeps its own
    });
    tickets_received().clear();
    asio::io_context io_context;
    // Connects (offering `ticket` when given), opens, and tells whether the server resumed.
    auto open = [&](SSL_SESSION* ticket) {
        asio::ssl::stream<asio::ip::tcp::socket> stream(io_context, tls);
        stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
        if (ticket != nullptr) SSL_set_session(stream.native_handle(), ticket);
        stream.handshake(asio::ssl::stream_base::client);
        asio::write(stream, asio::buffer(quorvane_client::encode_opening_request("Demo", "pc1",
                                                                                 "192.0.2.7")));
        // The tickets come after the handshake, before the reply.
        std::string reply;
        asio::read_until(stream, asio::dynamic_buffer(reply), '\n');
        EXPECT_EQ(reply, "o00016\n");
        return SSL_session_reused(stream.native_handle()) == 1;
    };

    EXPECT_FALSE(open(nullptr));
    ASSERT_EQ(tickets_received().size(), 1u);
    EXPECT_TRUE(open(tickets_received().back().get()));
    EXPECT_EQ(tickets_received().size(), 2u);
    tickets_received().clear();
}

// A handshake step that is cheap costs less on the I/O thread than its hand-off to a handshake
// thread and back, so the I/O thread does some of them itself; a dear one never runs there.
// The test set's RSA-4096 key makes dear steps at the shipped bound (1 ms), in every build;
// an ECDSA P-256 key's steps take a fraction of it, but several times more in a sanitizer's
// build, so that case raises the bound. Every handshake succeeds either way.
TEST_F(ServerTls, CheapHandshakeStepsRunOnTheIoThreadAndDearOnesNever) {
    struct Case {
        const char* what;
        bool ecdsa;
        std::chrono::microseconds most_mean_cost;
    };
    for (const Case& c : {Case{"RSA-4096", false, HandshakeCallerShare{}.most_mean_cost},
                          Case{"ECDSA P-256", true, std::chrono::seconds(1)}}) {
        SCOPED_TRACE(c.what);
        ScratchRoot scratch;
        std::string ca_file = tls_test::ca_file();
        if (c.ecdsa) {
            const auto now = std::chrono::system_clock::now();
            const test_support::PemPair authority =
                test_support::make_certificate_authority("Handshake test CA");
            test_support::install_server_credentials(
                scratch.root(), test_support::issue_server_certificate(
                                    authority, "localhost", now - std::chrono::hours(1),
                                    now + std::chrono::hours(24)));
            ca_file = scratch.resource("test-ca.pem").string();
            tls_test::write_file(ca_file, authority.certificate);
        }
        ConnectionLimits limits;
        limits.handshake_caller_share.most_mean_cost = c.most_mean_cost;
        auto server = scratch.with_root(
            [&] { return std::make_unique<RunningServer>(ledger(), Server::TestHooks{}, limits); });
        constexpr std::uint64_t handshakes = 30;
        for (std::uint64_t i = 0; i < handshakes; ++i) {
            const HandshakeResult result =
                handshake(server->port(), asio::ssl::context::tls_client, ca_file);
            ASSERT_FALSE(result.error) << i << ": " << result.error.message();
        }
        // A pool thread counts its step once the step is over, which may be after the
        // client has finished its side.
        EXPECT_TRUE(eventually([&] { return server->handshake_counts().done == handshakes; }))
            << server->handshake_counts().done;
        const HandshakePool::Counts counts = server->handshake_counts();
        if (c.ecdsa) {
            // The first step goes to the pool, which learns what a step costs.
            EXPECT_GT(counts.here, 0u);
        } else {
            EXPECT_EQ(counts.here, 0u);
        }
    }
}

// Connections that never complete a handshake: one row each, with no client named.
TEST_F(ServerTls, FailedHandshakeWritesOneRowWithoutClient) {
    RunningServer server(ledger());
    const std::vector<LogRow> expected = {row("", "", LogAction::HandshakeConnect_Error, 0)};

    {
        SCOPED_TRACE("client offering only TLS 1.2");
        const HandshakeResult result = handshake(server.port(), asio::ssl::context::tlsv12_client);
        EXPECT_TRUE(result.error) << "a TLS 1.2 handshake must fail";
        EXPECT_TRUE(eventually([&] { return !new_rows().empty(); }));
        EXPECT_EQ(new_rows(), expected);
    }
    SetUp();  // count afresh
    {
        SCOPED_TRACE("TCP connection opened and closed without TLS data");
        asio::io_context io_context;
        asio::ip::tcp::socket socket(io_context);
        socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        socket.close();
        EXPECT_TRUE(eventually([&] { return !new_rows().empty(); }));
        EXPECT_EQ(new_rows(), expected);
    }
}

// While the process has no descriptor left, accepts fail; the server must keep trying and
// serve the waiting connection once descriptors are free again. (How fast it retries is a
// matter for the load benchmark, not for this test.)
// Lets no new descriptor be made in this process for `pause` (the soft limit lowered to the
// lowest free number), so that a pending accept meets the limit, then restores the limit.
// False, with the failure reported, when the limit cannot be changed.
bool run_out_of_descriptors_for(std::chrono::milliseconds pause) {
    rlimit original{};
    if (getrlimit(RLIMIT_NOFILE, &original) != 0) {
        ADD_FAILURE() << "getrlimit failed";
        return false;
    }
    const int lowest_free = dup(0);
    if (lowest_free < 0) {
        ADD_FAILURE() << "no descriptor free to start with";
        return false;
    }
    ::close(lowest_free);
    rlimit exhausted = original;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (setrlimit(RLIMIT_NOFILE, &exhausted) != 0) {
        ADD_FAILURE() << "setrlimit failed";
        return false;
    }
    // A pause, not a measurement.
    std::this_thread::sleep_for(pause);
    if (setrlimit(RLIMIT_NOFILE, &original) != 0) {
        ADD_FAILURE() << "the descriptor limit could not be restored";
        return false;
    }
    return true;
}

TEST_F(ServerTls, KeepsAcceptingAfterDescriptorsRanOut) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime opens descriptors of its own to check memory, so "
                    "it cannot run while the process has none left";
#endif
    RunningServer server(ledger());
    asio::io_context io_context;
    asio::ip::tcp::socket waiting(io_context);
    waiting.connect({asio::ip::make_address("127.0.0.1"), server.port()});

    ASSERT_TRUE(run_out_of_descriptors_for(std::chrono::milliseconds(300)));
    waiting.close();  // no TLS data: the session's handshake fails and writes its row

    EXPECT_TRUE(eventually([&] { return !new_rows().empty(); }));
    EXPECT_EQ(new_rows(), (std::vector<LogRow>{row("", "", LogAction::HandshakeConnect_Error, 0)}));
}

quorvane_client::Connection connect(unsigned short port,
                                    std::chrono::seconds timeout = std::chrono::seconds(30)) {
    quorvane_client::ClientOptions options;
    options.port = port;
    options.ca_file = tls_test::ca_file();
    options.timeout = timeout;
    return quorvane_client::Connection(options);
}

quorvane_client::Connection connect(const RunningServer& server) {
    return connect(server.port());
}

// When an accept finds no descriptor left, the server closes the oldest connections that have
// not signed in (one past its handshake, one still in it) and accepts at once; a client that
// has signed in is never closed to make room.
TEST_F(ServerTls, RunningOutOfDescriptorsClosesTheOldestUnsignedConnectionsFirst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime opens descriptors of its own, so it cannot run "
                    "while the process has none left";
#endif
    RunningServer server(ledger());
    auto signed_in = connect(server);
    ASSERT_EQ(signed_in.opening("Demo", "pc1", "192.0.2.7"), "o00016\n");
    ASSERT_EQ(signed_in.sign_in(), "o\n");
    auto idle = connect(server);  // past its handshake; never opens
    asio::io_context io_context;
    asio::ip::tcp::socket in_handshake(io_context);
    in_handshake.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // Let the server take it in (a pause, not a measurement).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    asio::ip::tcp::socket waiting(io_context);
    waiting.connect({asio::ip::make_address("127.0.0.1"), server.port()});

    ASSERT_TRUE(run_out_of_descriptors_for(std::chrono::milliseconds(300)));

    EXPECT_TRUE(test_support::peer_ends(in_handshake)) << "the handshake in progress stayed";
    EXPECT_THROW(idle.keep_alive(), quorvane_client::ClientError) << "the idle connection stayed";
    EXPECT_EQ(signed_in.keep_alive(), "o\n");
    waiting.close();  // accepted once room was made; its handshake fails now

    EXPECT_TRUE(eventually([&] { return new_rows().size() == 4; })) << new_rows().size();
    EXPECT_EQ(new_rows(), (std::vector<LogRow>{
                              row("192.0.2.7", "pc1", LogAction::SignIn_Success, 1),
                              row("", "", LogAction::SignIn_Timeout_Error, 1),
                              row("", "", LogAction::HandshakeConnect_Error, 1),
                              row("", "", LogAction::HandshakeConnect_Error, 1),
                          }));
}

TEST_F(ServerTls, WholeClientLife) {
    RunningServer server(ledger());
    auto client = connect(server);
    EXPECT_EQ(client.opening("Demo", "pc1", "192.0.2.7"), "o00016\n");
    EXPECT_EQ(client.sign_in(), "o\n");
    EXPECT_EQ(ledger().client_count(), 1);
    EXPECT_EQ(client.keep_alive(), "o\n");
    EXPECT_EQ(client.sign_out(), "o\n");
    client.close();

    // Each row is appended before its reply is sent, so all are there by now.
    EXPECT_EQ(new_rows(), (std::vector<LogRow>{
                              row("192.0.2.7", "pc1", LogAction::SignIn_Success, 1),
                              row("192.0.2.7", "pc1", LogAction::SignOut_Success, 0),
                          }));
    EXPECT_EQ(ledger().client_count(), 0);
}

TEST_F(ServerTls, DroppedClientIsSignedOutAtOnce) {
    RunningServer server(ledger());
    auto staying = connect(server);
    ASSERT_EQ(staying.opening("Demo", "pc1", "192.0.2.7"), "o00016\n");
    ASSERT_EQ(staying.sign_in(), "o\n");
    auto dropping = connect(server);
    ASSERT_EQ(dropping.opening("Demo", "pc2", "192.0.2.8"), "o00016\n");
    ASSERT_EQ(dropping.sign_in(), "o\n");

    dropping.drop();

    // Long before any keep-alive deadline could pass.
    EXPECT_TRUE(eventually([this] { return ledger().client_count() == 1; }));
    EXPECT_TRUE(eventually([&] { return new_rows().size() == 3; }));
    EXPECT_EQ(new_rows(),
              (std::vector<LogRow>{
                  row("192.0.2.7", "pc1", LogAction::SignIn_Success, 1),
                  row("192.0.2.8", "pc2", LogAction::SignIn_Success, 2),
                  row("192.0.2.8", "pc2", LogAction::SignOut_NetworkCommunication_Error, 1),
              }));
    // The other client is untouched.
    EXPECT_EQ(staying.keep_alive(), "o\n");
}

// Whatever fails while a connection is being set up (here a test fault standing in for a TLS
// object that cannot be made) ends that connection only: it is closed and reported, nothing
// leaves the I/O loop, and the next accept is armed, so the next client is served.
TEST_F(ServerTls, ConnectionThatCannotBeSetUpIsClosedAndTheNextOneServed) {
    std::atomic<int> accepted{0};
    Server::TestHooks hooks;
    hooks.on_accepted = [&accepted](asio::ip::tcp::socket&) {
        if (accepted++ == 0) throw std::runtime_error("test fault: no TLS object");
    };
    RunningServer server(ledger(), std::move(hooks));

    asio::io_context io_context;
    asio::ip::tcp::socket first(io_context);
    first.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    EXPECT_TRUE(test_support::peer_ends(first)) << "the connection was not closed";

    auto client = connect(server);
    EXPECT_EQ(client.opening("Demo", "pc1", "192.0.2.7"), "o00016\n");
    client.close();
    EXPECT_EQ(server.reports(),
              (std::vector<std::string>{
                  "A connection could not be set up and was closed: test fault: no TLS object"}));
}

// Every accepted socket has TCP_NODELAY, so that a reply (one small write) leaves at once
// instead of waiting for the client's acknowledgement of the one before.
TEST_F(ServerTls, AcceptedSocketsSendWithoutDelay) {
    std::atomic<int> without_delay{0};
    Server::TestHooks hooks;
    hooks.on_accepted = [&without_delay](asio::ip::tcp::socket& socket) {
        asio::ip::tcp::no_delay option;
        socket.get_option(option);
        if (option.value()) ++without_delay;
    };
    RunningServer server(ledger(), std::move(hooks));
    for (int i = 0; i < 2; ++i) {
        auto client = connect(server);
        EXPECT_EQ(client.opening("Demo", "pc1", "192.0.2.7"), "o00016\n");
        client.close();
    }
    EXPECT_EQ(without_delay, 2);
}

// Connections that send the first byte of a ClientHello and then nothing hold nothing that
// another client needs: a client signs in at once beside hundreds of them (had each held a
// handshake slot for a while, it would wait behind them all), and each of them still ends
// with its row once it goes.
TEST_F(ServerTls, StalledHandshakesHoldUpNobody) {
    RunningServer server(ledger());
    constexpr int stalled_count = 300;
    asio::io_context io_context;
    std::vector<asio::ip::tcp::socket> stalled;
    const unsigned char first_byte_of_a_client_hello = 0x16;
    for (int i = 0; i < stalled_count; ++i) {
        stalled.emplace_back(io_context);
        stalled.back().connect({asio::ip::make_address("127.0.0.1"), server.port()});
        asio::write(stalled.back(), asio::buffer(&first_byte_of_a_client_hello, 1));
    }

    // Far less than the handshake bound that would close the stalled connections.
    auto client = connect(server.port(), std::chrono::seconds(5));
    EXPECT_EQ(client.opening("Demo", "pc1", "192.0.2.7"), "o00016\n");
    EXPECT_EQ(client.sign_in(), "o\n");
    EXPECT_EQ(client.sign_out(), "o\n");
    client.close();

    for (auto& socket : stalled) socket.close();
    EXPECT_TRUE(eventually([&] { return new_rows().size() == stalled_count + 2u; }))
        << new_rows().size();
    std::size_t failed_handshakes = 0;
    for (const LogRow& logged : new_rows()) {
        if (logged == row("", "", LogAction::HandshakeConnect_Error, 0)) ++failed_handshakes;
    }
    EXPECT_EQ(failed_handshakes, static_cast<std::size_t>(stalled_count));
}

// A connection whose first record is still incomplete costs the I/O thread nothing while it
// waits: its bytes are taken off the socket, so that waiting for more does not end at once
// again and again. (Had they been left there, every wait would end at once and the thread
// would spin for as long as the connections stall.) The margin is wide: an idle thread uses
// next to nothing, a spinning one all of the time.
TEST_F(ServerTls, StalledHandshakesLeaveTheIoThreadIdle) {
    RunningServer server(ledger());
    asio::io_context io_context;
    std::vector<asio::ip::tcp::socket> stalled;
    const unsigned char start_of_a_record[] = {0x16, 0x03, 0x01};
    for (int i = 0; i < 20; ++i) {
        stalled.emplace_back(io_context);
        stalled.back().connect({asio::ip::make_address("127.0.0.1"), server.port()});
        asio::write(stalled.back(), asio::buffer(start_of_a_record, 1 + i % 3));
    }
    // Let the bytes arrive and be seen (a pause, not a measurement).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto used_before = server.io_thread_cpu_time();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto used = server.io_thread_cpu_time() - used_before;
    const auto wall = std::chrono::steady_clock::now() - wall_before;
    EXPECT_LT(used * 4, wall) << "the I/O thread was busy for "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
                              << " ms of "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()
                              << " ms while connections stalled";
    for (auto& socket : stalled) socket.close();
    EXPECT_TRUE(eventually([&] { return new_rows().size() == stalled.size(); }));
}

// While many clients sign in at once (their handshakes on the pool's threads), a client
// already signed in is answered, and every sign-in and sign-out lands in the registry and the
// log exactly once.
TEST_F(ServerTls, ALoginStormLeavesSignedInClientsServedAndEveryRowRight) {
    RunningServer server(ledger());
    auto steady = connect(server);
    ASSERT_EQ(steady.opening("Demo", "steady", "192.0.2.1"), "o00016\n");
    ASSERT_EQ(steady.sign_in(), "o\n");

    constexpr int storm_threads = 4;
    constexpr int clients_each = 8;
    std::atomic<int> storming{storm_threads};
    std::atomic<int> signed_in{0};
    std::vector<std::thread> storm;
    for (int t = 0; t < storm_threads; ++t) {
        storm.emplace_back([&, t] {
            for (int i = 0; i < clients_each; ++i) {
                try {
                    auto client = connect(server);
                    const std::string address =
                        "198.51.100." + std::to_string(t * clients_each + i);
                    if (client.opening("Demo", "storm", address) == "o00016\n" &&
                        client.sign_in() == "o\n" && client.sign_out() == "o\n") {
                        ++signed_in;
                    }
                    client.close();
                } catch (const std::exception&) {
                    // counted as not signed in
                }
            }
            --storming;
        });
    }
    int keep_alives = 0;
    bool all_answered = true;
    while (storming > 0) {
        all_answered = all_answered && steady.keep_alive() == "o\n";
        ++keep_alives;
    }
    for (auto& thread : storm) thread.join();

    EXPECT_TRUE(all_answered);
    EXPECT_GT(keep_alives, 0);
    EXPECT_EQ(signed_in, storm_threads * clients_each);
    EXPECT_EQ(ledger().client_count(), 1);
    const std::vector<LogRow> rows = new_rows();
    ASSERT_EQ(rows.size(), 1u + 2u * storm_threads * clients_each);
    std::set<std::string> signed_in_addresses;
    std::set<std::string> signed_out_addresses;
    for (const LogRow& logged : rows) {
        if (logged.client_name != "storm") continue;
        if (logged.action == action_name(LogAction::SignIn_Success)) {
            EXPECT_TRUE(signed_in_addresses.insert(logged.client_ip).second) << logged.client_ip;
        } else if (logged.action == action_name(LogAction::SignOut_Success)) {
            EXPECT_TRUE(signed_in_addresses.count(logged.client_ip) == 1) << logged.client_ip;
            EXPECT_TRUE(signed_out_addresses.insert(logged.client_ip).second) << logged.client_ip;
        }
    }
    EXPECT_EQ(signed_out_addresses.size(), static_cast<std::size_t>(storm_threads * clients_each));
}

// A report that fails for want of memory (here while the accept loop reports a connection it
// could not set up) ends nothing: the loop is armed again and the next client is served.
TEST(ServerReports, AFailingReportLeavesTheAcceptLoopArmed) {
    asio::io_context io_context;
    std::atomic<int> reports{0};
    std::atomic<int> accepted{0};
    Server::TestHooks hooks;
    hooks.on_accepted = [&accepted](asio::ip::tcp::socket&) {
        if (accepted++ == 0) throw std::runtime_error("test fault: no TLS object");
    };
    // The clients here only open and close: no row is recorded, none waits.
    LocalLedger ledger;
    std::optional<Server> server;
    server.emplace(
        io_context, 0, ledger,
        [&reports](const std::string&, const std::exception&) {
            ++reports;
            throw std::bad_alloc();
        },
        ConnectionLimits{}, std::move(hooks));
    std::string loop_error;
    std::thread loop([&] {
        try {
            io_context.run();
        } catch (const std::exception& error) {
            loop_error = error.what();
        }
    });

    asio::io_context client_context;
    asio::ip::tcp::socket first(client_context);
    first.connect({asio::ip::make_address("127.0.0.1"), server->port()});
    EXPECT_TRUE(test_support::peer_ends(first)) << "the connection was not closed";
    auto client = connect(server->port(), std::chrono::seconds(10));
    EXPECT_EQ(client.opening("Demo", "pc1", "192.0.2.7"), "o00016\n");
    client.close();

    server->stop();
    loop.join();
    server.reset();
    EXPECT_EQ(loop_error, "");
    EXPECT_EQ(reports, 2) << "the report and its short retry";
}

TEST_F(ServerTls, TwoRequestsInOneWriteGetOneReply) {
    RunningServer server(ledger());
    auto client = connect(server);
    ASSERT_EQ(client.opening("Demo", "pc1", "192.0.2.7"), "o00016\n");
    // Two sign-ins in one write: only the first is handled. Had the second been handled, its
    // "t" reply would be what the keep-alive reads next.
    EXPECT_EQ(client.send_raw("44"), "o\n");
    EXPECT_EQ(client.keep_alive(), "o\n");
    EXPECT_EQ(new_rows(),
              (std::vector<LogRow>{row("192.0.2.7", "pc1", LogAction::SignIn_Success, 1)}));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new tls_test::TlsServiceRoot);
    return RUN_ALL_TESTS();
}
