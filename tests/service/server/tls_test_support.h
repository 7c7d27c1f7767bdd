#pragma once
// What the TLS tests share: the credential set that the test_credentials fixture made, a
// private service root holding a copy of its resources and a real Log.db, and a Server
// running on a free loopback port on its own I/O thread, recording into a test's ledger.

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/state/service_context.h"
#include "service/store/local_ledger.h"
#include "service/transport/server.h"
#include "tests/service/protocol/service_test_support.h"
#include "tests/support/eventually.h"

namespace tls_test {

namespace fs = std::filesystem;

// The folder that scripts/make-credentials filled for this test run.
inline fs::path credentials() {
    const char* folder = std::getenv("QUORVANE_TEST_CREDENTIALS");
    if (folder == nullptr || *folder == '\0') {
        ADD_FAILURE() << "QUORVANE_TEST_CREDENTIALS is not set; run this test through CTest, "
                         "which makes the credentials first (fixture test_credentials)";
        return {};
    }
    return folder;
}

// The CA certificate that clients verify the test server against.
inline std::string ca_file() {
    return (credentials() / "client" / "ca.pem").string();
}

inline fs::path resource_folder(const fs::path& root) {
    return root / "etc" / "quorvane" / "resources";
}

// Copies the credential resources (PEM files and passphrase) under `root`.
inline void install_credentials(const fs::path& root) {
    const fs::path target = resource_folder(root);
    fs::create_directories(target);
    fs::copy(resource_folder(credentials()), target,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The service root of TemporaryServiceRoot (instance "Demo", Log.db ready) with the test
// credentials installed.
class TlsServiceRoot : public service_test::TemporaryServiceRoot {
public:
    void SetUp() override {
        TemporaryServiceRoot::SetUp();
        ASSERT_FALSE(credentials().empty());
        install_credentials(std::getenv("QUORVANE_ROOT"));
    }
};

// A Server on a free port of 0.0.0.0 whose I/O context runs on a thread of its own, as the
// service's worker runs it, with `ledger` attached to that context as the worker attaches
// it. An exception that leaves the loop is kept and reported as a test failure when the
// server is stopped; so is every connection failure the server reports, unless the test
// expects them (see reports()). `hooks` as for Server.
class RunningServer {
public:
    explicit RunningServer(LocalLedger& ledger, Server::TestHooks hooks = {},
                           ConnectionLimits limits = {})
        : attachment_(ledger.attach(io_context_)),
          server_(std::make_unique<Server>(
              io_context_, 0, ledger,
              [this](const std::string& what_happened, const std::exception& error) {
                  std::lock_guard lock(reports_mutex_);
                  reports_.push_back(what_happened + ": " + error.what());
              },
              std::move(limits), std::move(hooks))),
          port_(server_->port()) {
        thread_ = std::thread([this] {
            try {
                io_context_.run();
            } catch (const std::exception& e) {
                loop_error_ = e.what();
            }
        });
    }
    ~RunningServer() {
        server_->stop();
        thread_.join();
        // Destroy the server (its handshake threads with it), then the ledger's attachment
        // (replies waiting for rows), then the I/O context: pending handlers of the sessions
        // still open are discarded unrun, as at service stop.
        server_.reset();
        EXPECT_EQ(loop_error_, "") << "an exception left the I/O loop";
        if (!expect_reports_) {
            EXPECT_EQ(reports_, std::vector<std::string>{}) << "connection failures reported";
        }
    }
    unsigned short port() const { return port_; }

    // What the server's handshake threads (and the I/O thread's share of the steps) did.
    HandshakePool::Counts handshake_counts() const { return server_->handshake_counts(); }

    // The processor time the thread that runs the I/O context has used so far.
    std::chrono::nanoseconds io_thread_cpu_time() {
        clockid_t clock{};
        timespec used{};
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
            clock_gettime(clock, &used) != 0) {
            ADD_FAILURE() << "the I/O thread's processor time cannot be read";
            return {};
        }
        return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
    }

    // The connection failures reported so far, each "<what happened>: <why>"; a test that
    // reads them expects failures, so they no longer fail it at the end.
    std::vector<std::string> reports() {
        expect_reports_ = true;
        std::lock_guard lock(reports_mutex_);
        return reports_;
    }

private:
    asio::io_context io_context_;
    LocalLedger::Attachment attachment_;
    std::unique_ptr<Server> server_;
    unsigned short port_;
    std::thread thread_;
    std::string loop_error_;
    std::mutex reports_mutex_;
    std::vector<std::string> reports_;
    bool expect_reports_ = false;
};

using test_support::eventually;

}  // namespace tls_test
