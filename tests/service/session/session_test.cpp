// Session over real TLS on loopback: the handshake, the request/reply loop, sign-out on a
// broken connection and the keep-alive deadline on a real steady_timer. The server side is
// a minimal accept loop in this file that creates sessions as the service's server does;
// credentials are made in memory when the test starts.

#include "service/transport/session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/client_hello.h"
#include "service/state/service_context.h"
#include "tests/service/protocol/service_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_ends.h"
#include "tests/support/scratch_mount.h"

namespace {

using service_test::LogRow;
using service_test::row;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waiting for something that must happen: generous, so a loaded machine never fails a test.
constexpr auto patience = 60s;

// A throwaway server identity: an EC P-256 key and a self-signed certificate for it.
struct Credentials {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, X509_free};
};

Credentials make_credentials() {
    Credentials made;
    made.key.reset(EVP_EC_gen("P-256"));
    made.certificate.reset(X509_new());
    if (!made.key || !made.certificate) throw std::runtime_error("cannot make test credentials");
    X509* cert = made.certificate.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, made.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, made.key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the test certificate");
    }
    return made;
}

Session::TestSettings keep_alive(std::int64_t seconds) {
    Session::TestSettings settings;
    settings.keep_alive_seconds = seconds;
    return settings;
}

// Accepts TLS 1.3 connections on a loopback port and hands each to a new Session, as the
// service's server does (handshakes on a pool of two threads, `ledger` attached to the I/O
// context for the replies waiting for their rows); runs the I/O context on a thread of its
// own. Without settings the
// sessions are built the way the service builds them (660 s, a 30 s handshake bound). The
// failures the sessions report fail the test at the end unless it reads them (reports()).
class SessionServer {
public:
    // `on_accepted` (optional) sees each accepted socket before its session takes it.
    // `admission` as the service's server gives it (by default: no sign-in bound, no roster).
    explicit SessionServer(LocalLedger& ledger,
                           std::optional<Session::TestSettings> settings = std::nullopt,
                           std::function<void(asio::ip::tcp::socket&)> on_accepted = {},
                           Session::Admission admission = {})
        : ledger_(ledger),
          acceptor_(io_, {asio::ip::address_v4::loopback(), 0}),
          settings_(std::move(settings)),
          on_accepted_(std::move(on_accepted)),
          admission_(admission) {
        const Credentials credentials = make_credentials();
        SSL_CTX* native = tls_.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
        if (SSL_CTX_use_certificate(native, credentials.certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(native, credentials.key.get()) != 1) {
            throw std::runtime_error("cannot load the test credentials");
        }
        do_accept();
        thread_ = std::thread([this] {
            try {
                io_.run();
            } catch (const std::exception& error) {
                ADD_FAILURE() << "the I/O loop ended with an exception: " << error.what();
            }
        });
    }
    ~SessionServer() {
        io_.stop();
        thread_.join();
        if (!expect_reports_) {
            EXPECT_EQ(reports_, std::vector<std::string>{}) << "session failures reported";
        }
    }

    // The failures the sessions reported so far, each "<what happened>: <why>"; a test that
    // reads them expects failures, so they no longer fail it at the end.
    std::vector<std::string> reports() {
        std::lock_guard lock(mutex_);
        expect_reports_ = true;
        return reports_;
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    // The handshake threads the sessions use.
    HandshakePool& pool() { return pool_; }

    // From now on every report is recorded and then fails as if memory had run out while it
    // was being written.
    void make_reports_fail() {
        std::lock_guard lock(mutex_);
        reports_fail_ = true;
    }

    // Waits until `count` sessions have been created and every one has been destroyed, that
    // is, until none holds an armed operation any more.
    bool wait_until_ended(std::size_t count) {
        const auto give_up = Clock::now() + patience;
        while (Clock::now() < give_up) {
            {
                std::lock_guard lock(mutex_);
                bool ended = sessions_.size() == count;
                for (const auto& session : sessions_) ended = ended && session.expired();
                if (ended) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // How many shared pointers hold session `index`: one per armed operation.
    long holds(std::size_t index) {
        std::lock_guard lock(mutex_);
        return index < sessions_.size() ? sessions_[index].use_count() : -1;
    }

    // Waits until session `index` is held by exactly `count` armed operations.
    bool wait_until_holds(std::size_t index, long count) {
        const auto give_up = Clock::now() + patience;
        while (Clock::now() < give_up) {
            if (holds(index) == count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    void do_accept() {
        acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
            if (!error) {
                if (on_accepted_) on_accepted_(socket);
                Session::Stream stream(std::move(socket), tls_.native_handle(), &pool_);
                FailureReport report = [this](const std::string& what_happened,
                                              const std::exception& error) {
                    std::lock_guard lock(mutex_);
                    reports_.push_back(what_happened + ": " + error.what());
                    if (reports_fail_) throw std::bad_alloc();
                };
                auto session = settings_
                                   ? std::make_shared<Session>(std::move(stream), io_, ledger_,
                                                               report, *settings_, admission_)
                                   : std::make_shared<Session>(std::move(stream), io_, ledger_,
                                                               report, admission_);
                {
                    std::lock_guard lock(mutex_);
                    sessions_.push_back(session);
                }
                session->start();
            }
            do_accept();
        });
    }

    LocalLedger& ledger_;
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor_;
    std::optional<Session::TestSettings> settings_;
    std::function<void(asio::ip::tcp::socket&)> on_accepted_;
    Session::Admission admission_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Session>> sessions_;
    std::vector<std::string> reports_;
    bool expect_reports_ = false;
    bool reports_fail_ = false;
    // Destroyed before io_ and the reports, once the loop has stopped, as in the server.
    HandshakePool pool_{2, [this](const std::string& what_happened, const std::exception& error) {
                            std::lock_guard lock(mutex_);
                            reports_.push_back(what_happened + ": " + error.what());
                        }};
    LocalLedger::Attachment attached_{ledger_.attach(io_)};
    std::thread thread_;
};

// A blocking client with a time limit on every step; the certificate is not verified.
class TestClient {
public:
    explicit TestClient(unsigned short port, int tls_version = TLS1_3_VERSION,
                        std::optional<int> receive_buffer = std::nullopt) {
        SSL_set_min_proto_version(stream_.native_handle(), tls_version);
        SSL_set_max_proto_version(stream_.native_handle(), tls_version);
        if (receive_buffer) {
            stream_.lowest_layer().open(asio::ip::tcp::v4());
            stream_.lowest_layer().set_option(
                asio::socket_base::receive_buffer_size(*receive_buffer));
        }
        stream_.lowest_layer().connect({asio::ip::address_v4::loopback(), port});
    }

    // The TLS handshake; the error it ended with (none on success).
    std::error_code handshake() {
        return run([this](auto handler) {
            stream_.async_handshake(asio::ssl::stream_base::client, handler);
        });
    }

    // Sends `bytes` in one write and returns one reply, its line feed included.
    std::string request(std::string_view bytes) {
        send(bytes);
        return reply();
    }

    // Reads the next reply, its line feed included.
    std::string reply() {
        if (auto error = run([&](auto handler) {
                asio::async_read_until(stream_, asio::dynamic_buffer(received_), '\n', handler);
            })) {
            throw std::runtime_error("read failed: " + error.message());
        }
        const auto end = received_.find('\n') + 1;
        std::string reply = received_.substr(0, end);
        received_.erase(0, end);
        return reply;
    }

    // Asks for a TLS 1.3 key update, which goes out before the next data sent; the server must
    // answer with a key update of its own.
    void request_key_update() {
        if (SSL_key_update(stream_.native_handle(), SSL_KEY_UPDATE_REQUESTED) != 1) {
            throw std::runtime_error("the key update cannot be asked for");
        }
    }

    // Sends the TLS close_notify and waits until the server ends the connection.
    void close_tls() {
        run([this](auto handler) { stream_.async_shutdown(handler); });
    }

    // Sends `bytes` on the TCP connection beneath TLS, as a record that is never finished.
    void send_raw(std::string_view bytes) {
        asio::write(stream_.next_layer(), asio::buffer(bytes.data(), bytes.size()));
    }

    // Ends the TCP connection with a reset instead of the usual end of stream.
    void reset() {
        stream_.lowest_layer().set_option(asio::socket_base::linger(true, 0));
        drop();
    }

    // Sends `bytes` in one write and reads nothing back.
    void send(std::string_view bytes) {
        if (auto error = run([&](auto handler) {
                asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), handler);
            })) {
            throw std::runtime_error("write failed: " + error.message());
        }
    }

    // Waits for the server to end the connection. True when it ended; false when data came.
    bool wait_until_closed() {
        char byte = 0;
        const auto error =
            run([&](auto handler) { stream_.async_read_some(asio::buffer(&byte, 1), handler); });
        return static_cast<bool>(error);
    }

    // Ends the TCP connection without a TLS close_notify, as a crashed client would.
    void drop() {
        std::error_code ignored;
        stream_.lowest_layer().close(ignored);
    }

private:
    template <class Initiate>
    std::error_code run(Initiate initiate) {
        std::optional<std::error_code> result;
        initiate([&result](const std::error_code& error, auto&&...) { result = error; });
        io_.restart();
        const auto give_up = Clock::now() + patience;
        while (!result && Clock::now() < give_up) io_.run_one_for(1s);
        if (!result) throw std::runtime_error("no answer from the session in time");
        return *result;
    }

    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    asio::ssl::stream<asio::ip::tcp::socket> stream_{io_, tls_};
    std::string received_;
};

const std::string client_ip = "192.0.2.7";
const std::string opening_request = "3004Demo003pc1009192.0.2.700016\n";

// The TLS handshake, the opening exchange and a sign-in; a failed step fails the test.
void sign_in(TestClient& client) {
    ASSERT_FALSE(client.handshake());
    ASSERT_EQ(client.request(opening_request), "o00016\n");
    ASSERT_EQ(client.request("4"), "o\n");
}

class SessionLoop : public service_test::ServiceTest {};

TEST_F(SessionLoop, AnswersOneReplyPerRead) {
    SessionServer server(ledger());  // the shipped keep-alive period
    {
        TestClient client(server.port());
        ASSERT_FALSE(client.handshake());
        EXPECT_EQ(client.request(opening_request), "o00016\n");
        EXPECT_EQ(client.request("4"), "o\n");
        EXPECT_EQ(client.request("7"), "s\n");
        // Two requests in one write arrive in one read: only the first is answered, so the
        // next reply read is the sign-out's, not an 's' for the '7'.
        EXPECT_EQ(client.request("57"), "o\n");
        EXPECT_EQ(client.request("6"), "o\n");
    }
    EXPECT_EQ(new_rows(), (std::vector<LogRow>{
                              row(client_ip, "pc1", LogAction::SignIn_Success, 1),
                              row(client_ip, "pc1", LogAction::UnknownCommand_Error, 1),
                              row(client_ip, "pc1", LogAction::SignOut_Success, 0),
                          }));
    EXPECT_EQ(ledger().client_count(), 0);
}

// What one read of the connection is: exactly one TLS record's data, whatever the client
// sent after it. So two requests in one record are one read (the second is never answered),
// a request split over two records is two reads (the first lands over the opening request
// the buffer still holds, so it is answered as that was; the second starts with an unknown
// command byte), and a key update between requests (which
// the server answers with its own) is no read at all.
TEST_F(SessionLoop, OneReadIsOneRecord) {
    struct Case {
        const char* what;
        bool key_update;                   // asked for before the records are sent
        std::vector<std::string> records;  // sent one after another without waiting
        std::vector<std::string> replies;  // then read, in order
        std::vector<LogAction> rows;       // after the sign-in's row
    };
    using A = LogAction;
    const std::vector<Case> cases = {
        {"two requests in one record", false, {"57"}, {"o\n"}, {}},
        {"one request split over two records",
         false,
         {"3004Dem", "o003pc1009192.0.2.700016\n"},
         {"o00016\n", "s\n"},
         {A::UnknownCommand_Error}},
        {"a key update from the client", true, {"5", "5"}, {"o\n", "o\n"}, {}},
        {"a key update before a split request",
         true,
         {"3004Dem", "o003pc1009192.0.2.700016\n"},
         {"o00016\n", "s\n"},
         {A::UnknownCommand_Error}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_ledger();
        const std::int64_t first_row = last_row_id();
        SessionServer server(ledger());
        TestClient client(server.port());
        ASSERT_NO_FATAL_FAILURE(sign_in(client));
        if (c.key_update) client.request_key_update();
        for (const auto& record : c.records) client.send(record);
        for (const auto& reply : c.replies) EXPECT_EQ(client.reply(), reply);
        // The connection still works: nothing else was answered, the sign-out is.
        EXPECT_EQ(client.request("6"), "o\n");

        std::vector<LogRow> expected{row(client_ip, "pc1", A::SignIn_Success, 1)};
        for (const auto action : c.rows) expected.push_back(row(client_ip, "pc1", action, 1));
        expected.push_back(row(client_ip, "pc1", A::SignOut_Success, 0));
        EXPECT_EQ(rows_after(first_row), expected);
    }
}

// However the client's side of the connection ends, a signed-in client is signed out as
// after any failed read or write, and the session ends with its connection.
TEST_F(SessionLoop, EveryEndOfTheClientsSideIsAFailedRead) {
    // A record header announcing 64 bytes, and 10 of them.
    const std::string unfinished_record = std::string("\x17\x03\x03\x00\x40", 5) + "0123456789";
    struct Case {
        const char* what;
        std::function<void(TestClient&)> end;
    };
    const std::vector<Case> cases = {
        {"close_notify", [](TestClient& client) { client.close_tls(); }},
        {"end of stream without close_notify", [](TestClient& client) { client.drop(); }},
        {"end of stream inside a record",
         [&](TestClient& client) {
             client.send_raw(unfinished_record);
             client.drop();
         }},
        {"reset inside a record",
         [&](TestClient& client) {
             client.send_raw(unfinished_record);
             client.reset();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_ledger();
        const std::int64_t first_row = last_row_id();
        SessionServer server(ledger());
        {
            TestClient client(server.port());
            ASSERT_NO_FATAL_FAILURE(sign_in(client));
            c.end(client);
        }
        ASSERT_TRUE(server.wait_until_ended(1)) << "the session outlived its connection";
        EXPECT_EQ(rows_after(first_row),
                  (std::vector<LogRow>{
                      row(client_ip, "pc1", LogAction::SignIn_Success, 1),
                      row(client_ip, "pc1", LogAction::SignOut_NetworkCommunication_Error, 0),
                  }));
        EXPECT_EQ(ledger().client_count(), 0);
    }
}

// A reply to a client that has reset the connection meanwhile is a failed write like any
// other: the session signs the client out and ends. The test takes the socket's pending
// error (ECONNRESET) first, as anything that asks the socket may, so that the reply's send
// meets EPIPE, the error that comes with SIGPIPE: the process must not get that signal.
TEST_F(SessionLoop, AReplyToAClientThatHasGoneIsAFailedWriteAndNoSignal) {
    std::promise<void> client_gone;
    std::shared_future<void> gone = client_gone.get_future().share();
    auto descriptor = std::make_shared<std::atomic<int>>(-1);
    Session::TestSettings settings;
    settings.before_request = [gone, descriptor](char command) {
        if (command != '5') return;
        // Holds the keep-alive's handling until the client has reset the connection.
        gone.wait_for(patience);
        int pending = 0;
        socklen_t length = sizeof pending;
        getsockopt(descriptor->load(), SOL_SOCKET, SO_ERROR, &pending, &length);
    };
    SessionServer server(ledger(), settings, [descriptor](asio::ip::tcp::socket& socket) {
        descriptor->store(socket.native_handle());
    });
    {
        TestClient client(server.port());
        ASSERT_NO_FATAL_FAILURE(sign_in(client));
        client.send("5");
        client.reset();
        client_gone.set_value();
    }
    ASSERT_TRUE(server.wait_until_ended(1)) << "the session outlived its connection";
    EXPECT_EQ(new_rows(),
              (std::vector<LogRow>{
                  row(client_ip, "pc1", LogAction::SignIn_Success, 1),
                  row(client_ip, "pc1", LogAction::SignOut_NetworkCommunication_Error, 0),
              }));
}

// A client that sends many requests before it reads any reply fills the server's send
// buffer (both ends' buffers are made as small as the system allows): the session waits
// until the socket takes its reply again, and every reply arrives whole and in order.
TEST_F(SessionLoop, RepliesWaitForRoomInTheSendBuffer) {
    SessionServer server(ledger(), std::nullopt, [](asio::ip::tcp::socket& socket) {
        socket.set_option(asio::socket_base::send_buffer_size(1));
    });
    TestClient client(server.port(), TLS1_3_VERSION, 1);
    ASSERT_NO_FATAL_FAILURE(sign_in(client));
    constexpr int keep_alives = 500;
    for (int i = 0; i < keep_alives; ++i) client.send("5");
    for (int i = 0; i < keep_alives; ++i) ASSERT_EQ(client.reply(), "o\n") << "reply " << i;
    EXPECT_EQ(client.request("6"), "o\n");
}

// However often a client signs in and out on one connection, one wait watches its deadline:
// the idle session is held by its pending read and that one wait, never by a wait per sign-in.
TEST_F(SessionLoop, RepeatedSignInsOnOneConnectionKeepOneDeadlineWait) {
    SessionServer server(ledger());
    TestClient client(server.port());
    ASSERT_FALSE(client.handshake());
    ASSERT_EQ(client.request(opening_request), "o00016\n");
    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_EQ(client.request("4"), "o\n");
        ASSERT_EQ(client.request("6"), "o\n");
    }
    EXPECT_TRUE(server.wait_until_holds(0, 2)) << "held " << server.holds(0) << " times";
}

TEST_F(SessionLoop, FailedHandshakeWritesOneRowWithTheCurrentCount) {
    // The count in the row is the registry's at that moment, whoever is signed in.
    ASSERT_EQ(ledger().registry().insert_client("10.0.0.1"), InsertResult::inserted);
    SessionServer server(ledger());
    {
        // A TCP connection closed without any TLS data.
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::address_v4::loopback(), server.port()});
    }
    {
        // A client that offers only TLS 1.2.
        TestClient client(server.port(), TLS1_2_VERSION);
        EXPECT_TRUE(client.handshake());
    }
    ASSERT_TRUE(server.wait_until_ended(2));
    const auto failed = row("", "", LogAction::HandshakeConnect_Error, 1);
    EXPECT_EQ(new_rows(), (std::vector<LogRow>{failed, failed}));
}

// A failed read closes the connection at once: the session, its descriptor and its memory
// go now, not when the keep-alive deadline (the shipped 660 s) would have passed.
TEST_F(SessionLoop, DroppedConnectionSignsOutAndEndsTheSessionAtOnce) {
    SessionServer server(ledger());
    {
        TestClient client(server.port());
        ASSERT_FALSE(client.handshake());
        EXPECT_EQ(client.request(opening_request), "o00016\n");
        EXPECT_EQ(client.request("4"), "o\n");
        client.drop();
    }
    ASSERT_TRUE(server.wait_until_ended(1)) << "the session waits for its keep-alive deadline";
    EXPECT_EQ(new_rows(),
              (std::vector<LogRow>{
                  row(client_ip, "pc1", LogAction::SignIn_Success, 1),
                  row(client_ip, "pc1", LogAction::SignOut_NetworkCommunication_Error, 0),
              }));
    EXPECT_EQ(ledger().client_count(), 0);
}

// A TCP connection that never completes its TLS handshake is closed at the handshake bound
// and leaves the row of a failed handshake. Without a sign-in bound (as a test server may
// run), a connection that completed its handshake and never signs in stays open past it.
TEST_F(SessionLoop, HandshakeIsBoundedAndWithoutASignInBoundAnIdleConnectionIsNot) {
    Session::TestSettings settings;
    settings.handshake_bound = 300ms;
    SessionServer server(ledger(), settings);

    asio::io_context io;
    asio::ip::tcp::socket half_open(io);
    half_open.connect({asio::ip::address_v4::loopback(), server.port()});
    TestClient idle(server.port());
    ASSERT_FALSE(idle.handshake());

    // The half-open connection is ended by the server.
    EXPECT_TRUE(test_support::peer_ends(half_open)) << "the half-open connection is still open";
    EXPECT_TRUE(server.wait_until_holds(0, 0)) << "the half-open session outlived its bound";
    EXPECT_EQ(new_rows(), (std::vector<LogRow>{row("", "", LogAction::HandshakeConnect_Error, 0)}));

    // Let the idle connection's own bound pass too (a pause, not a measurement); it is still
    // served, held by its pending read only.
    std::this_thread::sleep_for(settings.handshake_bound * 2);
    EXPECT_EQ(idle.request(opening_request), "o00016\n");
    EXPECT_TRUE(server.wait_until_holds(1, 1)) << "held " << server.holds(1) << " times";
}

// With a sign-in bound, a connection must sign in to stay: one that has only shaken hands,
// one that opened, and one whose sign-in was refused are each closed at the bound with one
// "SignIn_Timeout_Error" row (the address and name it gave, the count then); one that signed
// in is kept by its keep-alive period instead, and one that signed in and out again leaves
// no such row either.
TEST_F(SessionLoop, AConnectionThatDoesNotSignInWithinItsBoundIsClosedWithItsRow) {
    constexpr auto bound = 300ms;
    struct Case {
        const char* what;
        std::vector<std::string> requests;  // sent after the handshake, each answered
        bool address_taken;                 // the address is signed in elsewhere already
        bool closed;
        std::vector<LogRow> rows;
    };
    const auto taken_count = 1;
    const std::vector<Case> cases{
        {"handshake only", {}, false, true, {row("", "", LogAction::SignIn_Timeout_Error, 0)}},
        {"opened",
         {opening_request},
         false,
         true,
         {row(client_ip, "pc1", LogAction::SignIn_Timeout_Error, 0)}},
        {"sign-in refused",
         {opening_request, "4"},
         true,
         true,
         {row(client_ip, "pc1", LogAction::SignIn_IP_AlreadySignedIn_Error, taken_count),
          row(client_ip, "pc1", LogAction::SignIn_Timeout_Error, taken_count)}},
        {"signed in",
         {opening_request, "4"},
         false,
         false,
         {row(client_ip, "pc1", LogAction::SignIn_Success, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_ledger();
        if (c.address_taken) {
            ASSERT_EQ(ledger().registry().insert_client(client_ip), InsertResult::inserted);
        }
        const auto first_row = last_row_id();
        SessionServer server(ledger(), std::nullopt, {}, {.sign_in_bound = bound});
        TestClient client(server.port());
        ASSERT_FALSE(client.handshake());
        for (const std::string& request : c.requests) client.request(request);
        if (c.closed) {
            EXPECT_TRUE(client.wait_until_closed()) << "the client got data";
            EXPECT_TRUE(server.wait_until_ended(1)) << "the session outlived its connection";
        } else {
            // Well past the bound (a pause, not a measurement): still served.
            std::this_thread::sleep_for(bound * 3);
            EXPECT_EQ(client.request("5"), "o\n");
        }
        EXPECT_EQ(rows_after(first_row), c.rows);
    }
}

// A handshake step whose connection has gone before its turn on the handshake threads does
// no cryptography: the client reset the connection while the step waited, or the server
// closed it at the handshake bound. Both threads are held while the steps queue up, so every
// step is still waiting when its connection goes.
TEST_F(SessionLoop, HandshakeStepsOfConnectionsThatHaveGoneDoNoWork) {
    constexpr std::size_t count = 12;
    enum class Gone { client_reset, handshake_bound };
    for (const Gone gone : {Gone::client_reset, Gone::handshake_bound}) {
        SCOPED_TRACE(gone == Gone::client_reset ? "client reset" : "handshake bound");
        Session::TestSettings settings;
        settings.handshake_bound = gone == Gone::handshake_bound ? 300ms : 30s;
        const auto first_row = last_row_id();
        SessionServer server(ledger(), settings);
        std::promise<void> open;
        std::shared_future<void> gate = open.get_future().share();
        for (int thread = 0; thread < 2; ++thread) {
            server.pool().run(asio::ip::make_address("192.0.2.99"), [gate](HandshakePool::Turn) {
                gate.wait();
                return false;
            });
        }
        ASSERT_TRUE(test_support::eventually([&] { return server.pool().queued() == 0; }));

        const std::string hello = quorvane_client::tls13_client_hello();
        asio::io_context io;
        std::vector<asio::ip::tcp::socket> clients;
        for (std::size_t i = 0; i < count; ++i) {
            clients.emplace_back(io);
            clients.back().connect({asio::ip::address_v4::loopback(), server.port()});
            asio::write(clients.back(), asio::buffer(hello));
        }
        ASSERT_TRUE(test_support::eventually([&] { return server.pool().queued() == count; }));
        if (gone == Gone::client_reset) {
            for (auto& client : clients) {
                client.set_option(asio::socket_base::linger(true, 0));
                client.close();
            }
        } else {
            // Until every bound has passed (a pause, not a measurement).
            std::this_thread::sleep_for(settings.handshake_bound * 3);
        }
        open.set_value();

        ASSERT_TRUE(server.wait_until_ended(count));
        // A step is counted just after its connection has been handed back.
        HandshakePool::Counts counts;
        EXPECT_TRUE(test_support::eventually([&] {
            counts = server.pool().counts();
            return counts.done + counts.skipped == count + 2;
        }));
        EXPECT_EQ(counts.done, 0u) << "signatures made for connections that had gone";
        EXPECT_EQ(counts.skipped, count + 2);  // the two holding jobs did no work either
        EXPECT_EQ(rows_after(first_row),
                  std::vector<LogRow>(count, row("", "", LogAction::HandshakeConnect_Error, 0)));
    }
}

// A failure inside a handler (here a test fault standing in for the registry or the store
// failing) ends that session only: a signed-in client leaves the registry with its row, its
// connection is closed rather than left hanging, the failure is reported, nothing leaves the
// I/O loop, and other clients (the same address included) are served on. So too when the
// report itself fails for want of memory: a short report is tried, then the loop goes on.
TEST_F(SessionLoop, FailureInsideAHandlerEndsThatSessionOnly) {
    const std::string closed = "A client connection was closed after a failure: test fault";
    struct Case {
        const char* what;
        std::vector<std::string> before_fault;  // requests answered before the faulty one
        char faulty;                            // the request whose handler fails
        std::vector<LogRow> rows;
        bool reports_fail = false;
        std::vector<std::string> reports;
    };
    const std::vector<Case> cases = {
        {"not signed in", {opening_request}, '5', {}, false, {closed}},
        {"signed in",
         {opening_request, "4"},
         '5',
         {row(client_ip, "pc1", LogAction::SignIn_Success, 1),
          row(client_ip, "pc1", LogAction::SignOut_NetworkCommunication_Error, 0)},
         false,
         {closed}},
        {"signed in, and the report fails too",
         {opening_request, "4"},
         '5',
         {row(client_ip, "pc1", LogAction::SignIn_Success, 1),
          row(client_ip, "pc1", LogAction::SignOut_NetworkCommunication_Error, 0)},
         true,
         {closed, "A failure could not be reported in full: std::bad_alloc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_ledger();
        const std::int64_t first_row = last_row_id();
        Session::TestSettings settings;
        const char faulty = c.faulty;
        settings.before_request = [faulty](char command) {
            if (command == faulty) throw std::runtime_error("test fault");
        };
        SessionServer server(ledger(), settings);
        if (c.reports_fail) server.make_reports_fail();

        TestClient failing(server.port());
        ASSERT_FALSE(failing.handshake());
        for (const auto& request : c.before_fault) {
            EXPECT_EQ(failing.request(request).front(), 'o') << request;
        }
        failing.send(std::string(1, c.faulty));
        EXPECT_TRUE(failing.wait_until_closed()) << "the client got an answer";
        ASSERT_TRUE(server.wait_until_holds(0, 0)) << "the failed session is still held";
        EXPECT_EQ(rows_after(first_row), c.rows);
        EXPECT_EQ(ledger().client_count(), 0);
        EXPECT_EQ(server.reports(), c.reports);

        // The loop serves on, and the address may sign in again at once.
        TestClient next(server.port());
        ASSERT_FALSE(next.handshake());
        EXPECT_EQ(next.request(opening_request), "o00016\n");
        EXPECT_EQ(next.request("4"), "o\n");
        EXPECT_EQ(next.request("6"), "o\n");
    }
}

// ---------------------------------------------------------------------------------------
// The keep-alive deadline, on a real timer with a short period.

class Deadline : public service_test::ServiceTest {};

TEST_F(Deadline, ClosesAFullPeriodAfterTheLastSignInOrKeepAlive) {
    constexpr std::int64_t period = 2;
    struct Exchange {
        std::chrono::milliseconds pause_before;
        std::string request;
        std::string reply;
    };
    struct Case {
        std::string what;
        std::vector<Exchange> exchanges;  // after the opening exchange
        std::size_t expiry_set_by;        // the exchange whose request set the final expiry
        std::vector<LogAction> actions;   // rows after the opening exchange
    };
    using A = LogAction;
    const std::vector<Case> cases = {
        {"a silent signed-in client",
         {{0ms, "4", "o\n"}},
         0,
         {A::SignIn_Success, A::SignOut_KeepAlive_Error}},
        {"a keep-alive pushes the deadline",
         {{0ms, "4", "o\n"}, {1000ms, "5", "o\n"}},
         1,
         {A::SignIn_Success, A::SignOut_KeepAlive_Error}},
        {"sign-out cancels the wait; the old expiry still closes, with no second row",
         {{0ms, "4", "o\n"}, {0ms, "6", "o\n"}},
         0,
         {A::SignIn_Success, A::SignOut_Success}},
        {"signing in again after sign-out arms a second wait on the same expiry",
         {{0ms, "4", "o\n"}, {0ms, "6", "o\n"}, {500ms, "4", "o\n"}},
         2,
         {A::SignIn_Success, A::SignOut_Success, A::SignIn_Success, A::SignOut_KeepAlive_Error}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_ledger();
        const std::int64_t first_row = last_row_id();
        SessionServer server(ledger(), keep_alive(period));
        TestClient client(server.port());
        ASSERT_FALSE(client.handshake());
        ASSERT_EQ(client.request(opening_request), "o00016\n");

        std::vector<Clock::time_point> sent;
        for (const auto& exchange : c.exchanges) {
            std::this_thread::sleep_for(exchange.pause_before);
            sent.push_back(Clock::now());
            EXPECT_EQ(client.request(exchange.request), exchange.reply);
        }
        ASSERT_TRUE(client.wait_until_closed());
        // The server set the expiry no earlier than the request was sent, and closes no
        // earlier than the expiry: only a lower bound is sure on a loaded machine.
        EXPECT_GE(Clock::now() - sent.at(c.expiry_set_by), std::chrono::seconds(period));
        ASSERT_TRUE(server.wait_until_ended(1)) << "the session outlived its connection";

        std::vector<LogRow> expected;
        std::int32_t count = 0;
        for (const auto action : c.actions) {
            count = action == A::SignIn_Success ? 1 : 0;
            expected.push_back(row(client_ip, "pc1", action, count));
        }
        EXPECT_EQ(rows_after(first_row), expected);
        EXPECT_EQ(ledger().client_count(), 0);
    }
}

// A disk that is full or read-only when the deadline passes: the session still signs out,
// closes and ends, the registry forgets the address, and the rows follow once the disk takes
// them again.
TEST_F(Deadline, PassesCleanlyWhileTheDiskCannotTakeRows) {
    if (auto reason = test_support::mount_skip_reason()) GTEST_SKIP() << *reason;
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full" : "read-only");
        fresh_ledger();
        const std::int64_t first_row = last_row_id();
        auto& store = ledger().event_store();
        {
            // Over the data folder: Log.db is hidden until the unmount.
            test_support::ScratchMount disk(ServiceContext::instance().data_folder(), 256);
            if (full) {
                disk.fill();
            } else {
                disk.set_read_only(true);
            }
            // Longer than the store's patience, which the sign-in's reply waits out.
            SessionServer server(ledger(), keep_alive(3));
            TestClient client(server.port());
            ASSERT_FALSE(client.handshake());
            ASSERT_EQ(client.request(opening_request), "o00016\n");
            EXPECT_EQ(client.request("4"), "o\n");
            ASSERT_TRUE(client.wait_until_closed());
            ASSERT_TRUE(server.wait_until_ended(1)) << "the session outlived its connection";
            EXPECT_EQ(ledger().client_count(), 0);
            EXPECT_FALSE(store.flush(std::chrono::milliseconds(0))) << "the rows were written";
            disk.unmount();
        }
        EXPECT_EQ(rows_after(first_row),
                  (std::vector<LogRow>{
                      row(client_ip, "pc1", LogAction::SignIn_Success, 1),
                      row(client_ip, "pc1", LogAction::SignOut_KeepAlive_Error, 0),
                  }));
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new service_test::TemporaryServiceRoot);
    return RUN_ALL_TESTS();
}
