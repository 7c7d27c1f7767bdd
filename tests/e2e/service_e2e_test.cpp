// The quorvane program as a process under a private QUORVANE_ROOT, with real TLS clients over
// loopback, its real Log.db and its event log in a file. systemd does not run here: a unix
// datagram socket of the test stands in for its notification socket (NOTIFY_SOCKET), which
// is how the test learns that the service is ready and how it ended.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/quorvane_client.h"
#include "tests/service/host/service_process.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using host_test::NotifySocket;
using host_test::ServiceProcess;
using host_test::TempRoot;
using Lines = std::vector<std::string>;
using test_support::eventually;
using test_support::free_port;

constexpr auto kPatience = std::chrono::minutes(1);

// A listening socket on a port the system chose; the port is free for the service once the
// socket is closed.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot open a listening socket");
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// One run of the service: `quorvane -run <instance>` under `root`.
class Service {
public:
    Service(const TempRoot& root, const std::string& instance)
        : root_(root),
          notify_(root / "notify"),
          process_({host_test::quorvane_binary(), "-run", instance},
                   {{"QUORVANE_ROOT", root.path().string()},
                    {"QUORVANE_EVENT_LOG", root.event_log().string()},
                    {"NOTIFY_SOCKET", notify_.path().string()}},
                   root / "output.txt") {}

    // Waits until the service reports running; false when it does not within a minute.
    bool ready() { return notify_.wait_for("READY=1", kPatience); }
    // Waits until the service reports stopped and ends; returns its last report.
    std::string stopped() {
        EXPECT_TRUE(notify_.wait_for("STATUS=SERVICE_STOPPED", kPatience)) << output();
        EXPECT_EQ(process_.wait(kPatience), std::optional<int>(0)) << output();
        return notify_.received().empty() ? "" : notify_.received().back();
    }
    std::string stop() {
        process_.signal(SIGTERM);
        return stopped();
    }
    const NotifySocket& notifications() const { return notify_; }
    std::string output() const { return process_.output(); }
    pid_t pid() const { return process_.pid(); }
    void signal(int signal_number) const { process_.signal(signal_number); }

private:
    const TempRoot& root_;
    NotifySocket notify_;
    ServiceProcess process_;
};

// The hard limit on open descriptors, which the service raises its soft limit to.
std::uint64_t hard_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_max;
}

// The information entry that names the port served.
// One handshake thread per core unless a setting says otherwise.
std::string serving_entry(const std::string& instance, std::uint16_t port,
                          const std::string& source = "Demo",
                          unsigned handshake_threads = std::thread::hardware_concurrency()) {
    return "information\t" + source + "\tServing " + instance + " on TCP port " +
           std::to_string(port) + " (up to " + std::to_string(hard_descriptor_limit()) +
           " open descriptors, " + std::to_string(handshake_threads) +
           " handshake threads); client certificates: not asked for; retention: every row is "
           "kept; metrics: off.";
}

// The notifications that report a state of the service, in order: without the status line
// that a running service sends every few seconds when its figures change.
Lines state_reports(const Lines& notifications) {
    Lines reports;
    std::copy_if(notifications.begin(), notifications.end(), std::back_inserter(reports),
                 [](const std::string& message) {
                     return message.find("STATUS=SERVICE_") != std::string::npos;
                 });
    return reports;
}

quorvane_client::Connection connect(const TempRoot& root, std::uint16_t port) {
    quorvane_client::ClientOptions options;
    options.port = port;
    options.ca_file = (root / "client/ca.pem").string();
    options.timeout = 30s;
    return quorvane_client::Connection(options);
}

class ServiceProcessTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.install_credentials());
        const char* credentials = std::getenv("QUORVANE_TEST_CREDENTIALS");
        std::filesystem::copy(std::filesystem::path(credentials) / "client", root_ / "client",
                              std::filesystem::copy_options::recursive);
    }
    // Starts `quorvane -run Demo` on a free port (kept in port_) and waits until it reports
    // running; null, with the test failed, when it does not.
    std::unique_ptr<Service> start_demo() {
        port_ = free_port();
        root_.set_port("Demo", port_);
        auto service = std::make_unique<Service>(root_, "Demo");
        if (!service->ready()) {
            ADD_FAILURE() << "the service did not report running: " << service->output();
            return nullptr;
        }
        return service;
    }
    Lines entries() const { return host_test::read_lines(root_.event_log()); }
    Lines rows(const std::string& instance) const {
        return host_test::log_rows(root_.database(instance));
    }
    // For one more start in the same test: no event log entries, no notification socket, and
    // a registry file whose key Software\Demo holds `values` (lines of the file's format).
    void start_afresh_with_demo_values(const std::string& values) {
        std::filesystem::remove(root_.event_log());
        std::filesystem::remove(root_ / "notify");
        std::filesystem::create_directories(root_ / "etc/quorvane");
        std::ofstream(root_ / "etc/quorvane/registry.reg", std::ios::trunc)
            << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"
            << values << "\n";
    }
    // Entries of `type` ("information" or "error") whose message contains `text`.
    long entries_with(const std::string& type, const std::string& text) const {
        const Lines all = entries();
        return std::count_if(all.begin(), all.end(), [&](const std::string& line) {
            return line.rfind(type + "\t", 0) == 0 && line.find(text) != std::string::npos;
        });
    }

    TempRoot root_;
    std::uint16_t port_ = 0;
};

TEST_F(ServiceProcessTest, CleanStartAndStopRecordsBothAndReportsEveryState) {
    const auto started = start_demo();
    ASSERT_TRUE(started);
    Service& service = *started;
    const auto port = port_;

    // Running means accepting: a client gets through the opening exchange at once.
    auto client = connect(root_, port);
    EXPECT_EQ(client.opening("Demo", "probe", "10.0.0.1"), "o00016\n");
    client.close();

    service.stop();
    EXPECT_EQ(state_reports(service.notifications().received()),
              (Lines{"STATUS=SERVICE_START_PENDING", "READY=1\nSTATUS=SERVICE_RUNNING",
                     "STOPPING=1\nSTATUS=SERVICE_STOP_PENDING",
                     "STATUS=SERVICE_STOPPED (exit code 0x00000000)"}));
    EXPECT_EQ(rows("Demo"), (Lines{"||Service_Started|0", "||Service_Stopped|0"}));
    EXPECT_EQ(entries(), (Lines{"information\tDemo\tQuorvane in OnStart",
                                serving_entry("instance \"Demo\"", port),
                                "information\tDemo\tQuorvane in OnStop"}));
    EXPECT_EQ(service.output(), "");
}

TEST_F(ServiceProcessTest, StopWithTwoClientsSignedInCountsThemAndSignsNobodyOut) {
    const auto started = start_demo();
    ASSERT_TRUE(started);
    Service& service = *started;
    const auto port = port_;

    auto first = connect(root_, port);
    auto second = connect(root_, port);
    ASSERT_EQ(first.opening("Demo", "one", "10.0.0.1"), "o00016\n");
    ASSERT_EQ(second.opening("Demo", "two", "10.0.0.2"), "o00016\n");
    ASSERT_EQ(first.sign_in().front(), 'o');
    ASSERT_EQ(second.sign_in().front(), 'o');

    service.stop();
    EXPECT_EQ(rows("Demo"), (Lines{"||Service_Started|0", "10.0.0.1|one|SignIn_Success|1",
                                   "10.0.0.2|two|SignIn_Success|2", "||Service_Stopped|2"}));
}

// A start that cannot be completed is a failed start: no "running" report (so systemd sees
// the start fail), an error entry with the reason and the Windows code, and the process ends
// by itself with exit code 0.
struct FailedStart {
    const char* name;
    std::string instance;
    std::function<void(TempRoot&, std::optional<Listener>&)> prepare;
    std::string reason;  // part of the worker's error entry; "<root>" stands for the root
    std::string code;    // in "Service Start failed w/err <code>" and the last status
};

void PrintTo(const FailedStart& c, std::ostream* out) {
    *out << c.name;
}

std::string file_bytes(const std::filesystem::path& file) {
    std::ifstream input(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), {});
}

class FailedStarts : public ServiceProcessTest, public testing::WithParamInterface<FailedStart> {};

TEST_P(FailedStarts, AreReportedAndNothingIsRecordedAsStarted) {
    const FailedStart& scenario = GetParam();
    std::optional<Listener> listener;
    scenario.prepare(root_, listener);
    std::optional<std::string> database_before;
    if (std::filesystem::exists(root_.database(scenario.instance))) {
        database_before = file_bytes(root_.database(scenario.instance));
    }
    Service service(root_, scenario.instance);

    const std::string last = service.stopped();
    EXPECT_EQ(last, "STATUS=SERVICE_STOPPED (exit code " + scenario.code + ")");
    for (const auto& message : service.notifications().received()) {
        EXPECT_EQ(message.find("READY=1"), std::string::npos) << message;
    }
    std::string reason = scenario.reason;
    if (const auto at = reason.find("<root>"); at != std::string::npos) {
        reason.replace(at, 6, root_.path().string());
    }
    EXPECT_EQ(entries_with("error", reason), 1) << testing::PrintToString(entries());
    EXPECT_EQ(entries_with("error", "Service Start failed w/err " + scenario.code), 1)
        << testing::PrintToString(entries());
    const auto database = root_.database(scenario.instance);
    if (database_before) {
        EXPECT_EQ(file_bytes(database), *database_before) << "a Log.db that was there changed";
    } else if (std::filesystem::exists(database)) {
        SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("SELECT count(*) FROM LOG").getInt(), 0);
    }
}

// Makes Log.db of Demo with `sql` run on it.
void make_database(TempRoot& root, const std::string& sql) {
    std::filesystem::create_directories(root.database("Demo").parent_path());
    SQLite::Database db(root.database("Demo").string(),
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(sql);
}

INSTANTIATE_TEST_SUITE_P(
    Service, FailedStarts,
    testing::Values(FailedStart{"MissingCredentials", "Demo",
                                [](TempRoot& root, std::optional<Listener>&) {
                                    std::filesystem::remove_all(root / "etc/quorvane/resources");
                                    root.set_port("Demo", free_port());
                                },
                                "the server cannot start on port", "0x0000000d"},
                    FailedStart{"PortInUse", "Demo",
                                [](TempRoot& root, std::optional<Listener>& listener) {
                                    listener.emplace();
                                    root.set_port("Demo", listener->port());
                                },
                                "the server cannot start on port", "0x00002740"},
                    FailedStart{"InstanceNameTooLongForItsRegistryKey", std::string(35, 'n'),
                                [](TempRoot&, std::optional<Listener>&) {},
                                "the instance name cannot be used", "0x0000007b"},
                    FailedStart{"DataFolderCannotBeMade", "Demo",
                                [](TempRoot& root, std::optional<Listener>&) {
                                    // A file where the Public Documents folder belongs.
                                    std::filesystem::create_directories(root / "var/lib");
                                    std::ofstream(root / "var/lib/quorvane") << "not a folder";
                                },
                                "cannot be prepared", "0x0000006e"},
                    FailedStart{"LogTableOfAnotherShape", "Demo",
                                [](TempRoot& root, std::optional<Listener>&) {
                                    make_database(root, "CREATE TABLE LOG (note TEXT)");
                                    root.set_port("Demo", free_port());
                                },
                                "holds a table LOG with the columns (note TEXT)", "0x0000006e"},
                    FailedStart{"ClientCaMissing", "Demo",
                                [](TempRoot& root, std::optional<Listener>&) {
                                    std::filesystem::remove(root /
                                                            "etc/quorvane/resources/PEM/104.pem");
                                    root.set_port("Demo", free_port());
                                    std::ofstream(root / "etc/quorvane/registry.reg", std::ios::app)
                                        << "\"ClientCertificates\"=dword:00000001\n";
                                },
                                "verify_ca: no CA certificate can be read from "
                                "<root>/etc/quorvane/resources/PEM/104.pem: the file does not "
                                "exist",
                                "0x0000000d"},
                    FailedStart{"LogDbIsNoDatabase", "Demo",
                                [](TempRoot& root, std::optional<Listener>&) {
                                    std::filesystem::create_directories(
                                        root.database("Demo").parent_path());
                                    std::ofstream(root.database("Demo")) << std::string(4096, 'x');
                                    root.set_port("Demo", free_port());
                                },
                                "cannot be opened as a database", "0x0000006e"}),
    [](const auto& info) { return std::string(info.param.name); });

// A port above 65535 is not cut to its low 16 bits, which may be another instance's port
// (70000 would be 4464): the system chooses one, and a warning says so.
TEST_F(ServiceProcessTest, PortAbove65535IsLeftToTheSystemWithAWarning) {
    root_.set_port("Demo", 70000);
    Service service(root_, "Demo");
    ASSERT_TRUE(service.ready()) << service.output();
    service.stop();
    EXPECT_EQ(entries_with("warning",
                           "is 70000 (dword:00011170), beyond the highest port 65535. "
                           "The service listens on a port the system chose: "),
              1)
        << testing::PrintToString(entries());
    EXPECT_EQ(entries_with("information", "Serving instance \"Demo\" on TCP port 4464 "), 0);
}

// The report tool's side: a read-only connection holding a read transaction on Log.db, as
// while a report is saved.
class ReportReading {
public:
    explicit ReportReading(const std::filesystem::path& database)
        : db_(database.string(), SQLite::OPEN_READONLY) {
        db_.exec("BEGIN");
        rows_ = db_.execAndGet("SELECT count(*) FROM LOG").getInt();
    }
    ~ReportReading() { finish(); }
    int rows() const { return rows_; }
    void finish() {
        if (open_) db_.exec("COMMIT");
        open_ = false;
    }

private:
    SQLite::Database db_;
    int rows_ = 0;
    bool open_ = true;
};

// A reader's lock delays rows, never a client: the sign-in is answered although its row
// waits, a keep-alive meanwhile as well, and the row follows once the lock is gone.
TEST_F(ServiceProcessTest, AReadersLockDelaysTheRowsButNoClient) {
    const auto port = free_port();
    root_.set_port("Demo", port);
    Service service(root_, "Demo");
    ASSERT_TRUE(service.ready()) << service.output();
    ASSERT_TRUE(eventually([&] { return rows("Demo").size() == 1; }));

    auto client = connect(root_, port);
    auto other = connect(root_, port);
    ASSERT_EQ(client.opening("Demo", "pc1", "10.0.0.7"), "o00016\n");
    ASSERT_EQ(other.opening("Demo", "pc2", "10.0.0.8"), "o00016\n");
    {
        ReportReading report(root_.database("Demo"));
        EXPECT_EQ(client.sign_in(), "o\n");
        EXPECT_EQ(other.keep_alive(), "o\n");
        EXPECT_EQ(client.keep_alive(), "o\n");
        EXPECT_TRUE(eventually([&] { return entries_with("error", "database is locked") == 1; }))
            << testing::PrintToString(entries());
    }
    EXPECT_TRUE(eventually([&] { return rows("Demo").size() == 2; }));
    EXPECT_EQ(client.sign_out(), "o\n");
    client.close();
    other.close();

    EXPECT_EQ(service.stop(), "STATUS=SERVICE_STOPPED (exit code 0x00000000)");
    EXPECT_EQ(rows("Demo"), (Lines{"||Service_Started|0", "10.0.0.7|pc1|SignIn_Success|1",
                                   "10.0.0.7|pc1|SignOut_Success|0", "||Service_Stopped|0"}));
    EXPECT_EQ(entries_with("error", ""), 1) << testing::PrintToString(entries());
    EXPECT_EQ(entries_with("information", "The event rows that waited since"), 1)
        << testing::PrintToString(entries());
}

// A report running while the service starts delays only the start row.
TEST_F(ServiceProcessTest, AReadersLockDuringTheStartDelaysOnlyTheStartRow) {
    make_database(root_,
                  "CREATE TABLE LOG (client_ip TEXT, client_name TEXT, time TEXT, action TEXT, "
                  "total_clients INTEGER)");
    const auto port = free_port();
    root_.set_port("Demo", port);
    std::optional<ReportReading> report(std::in_place, root_.database("Demo"));
    Service service(root_, "Demo");
    ASSERT_TRUE(service.ready()) << service.output();
    auto client = connect(root_, port);
    ASSERT_EQ(client.opening("Demo", "pc1", "10.0.0.7"), "o00016\n");
    EXPECT_EQ(client.sign_in(), "o\n");
    report.reset();

    EXPECT_TRUE(eventually([&] { return rows("Demo").size() == 2; }));
    EXPECT_EQ(client.sign_out(), "o\n");
    client.close();
    service.stop();
    EXPECT_EQ(rows("Demo"), (Lines{"||Service_Started|0", "10.0.0.7|pc1|SignIn_Success|1",
                                   "10.0.0.7|pc1|SignOut_Success|0", "||Service_Stopped|0"}));
}

// A stop writes "Service_Stopped" after every row still queued; rows the file does not take
// within the stop's limit are listed in the event log instead.
TEST_F(ServiceProcessTest, StopWritesQueuedRowsFirstAndListsWhatItCannotWrite) {
    struct Case {
        const char* what;
        std::chrono::seconds lock_held_after_stop;
        Lines rows;
    };
    const Case cases[] = {
        {"lock released while the stop waits", 1s,
         Lines{"||Service_Started|0", "10.0.0.1|one|SignIn_Success|1",
               "10.0.0.2|two|SignIn_Success|2", "||Service_Stopped|2"}},
        {"lock held beyond the stop's limit", 14s, Lines{"||Service_Started|0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_ / "var");
        std::filesystem::remove(root_.event_log());
        std::filesystem::remove(root_ / "notify");
        const auto port = free_port();
        root_.set_port("Demo", port);
        Service service(root_, "Demo");
        ASSERT_TRUE(service.ready()) << service.output();
        ASSERT_TRUE(eventually([&] { return rows("Demo").size() == 1; }));

        std::optional<ReportReading> report(std::in_place, root_.database("Demo"));
        auto first = connect(root_, port);
        auto second = connect(root_, port);
        ASSERT_EQ(first.opening("Demo", "one", "10.0.0.1"), "o00016\n");
        ASSERT_EQ(second.opening("Demo", "two", "10.0.0.2"), "o00016\n");
        ASSERT_EQ(first.sign_in(), "o\n");
        ASSERT_EQ(second.sign_in(), "o\n");

        std::thread stopper([&] { service.stop(); });
        std::this_thread::sleep_for(c.lock_held_after_stop);
        report.reset();
        stopper.join();
        EXPECT_EQ(rows("Demo"), c.rows);
        const long listed = entries_with("error", "Row not written to Log.db: client_ip=");
        if (c.rows.size() == 1) {
            EXPECT_EQ(entries_with("error",
                                   "The service stops with 3 event row(s) that Log.db "
                                   "did not take within 10 s"),
                      1)
                << testing::PrintToString(entries());
            EXPECT_EQ(listed, 3) << testing::PrintToString(entries());
            EXPECT_EQ(entries_with("error", R"(action="Service_Stopped" total_clients=2)"), 1);
        } else {
            EXPECT_EQ(listed, 0) << testing::PrintToString(entries());
        }
    }
}

// A disk that is full or read-only under the running service: every client is answered
// (after the store's patience), the registry and the connections stay exactly as the
// requests say, and the rows follow in order once the file system takes them again.
enum class Fault { full, read_only };
// Test names show the fault instead of the bytes of the value.
void PrintTo(Fault fault, std::ostream* out) {
    *out << (fault == Fault::full ? "full" : "read-only");
}

class BrokenFileSystem : public ServiceProcessTest, public testing::WithParamInterface<Fault> {};

TEST_P(BrokenFileSystem, KeepsSessionsWholeAndWritesTheRowsLater) {
    if (auto reason = test_support::mount_skip_reason()) GTEST_SKIP() << *reason;
    const Fault fault = GetParam();
    const auto port = free_port();
    root_.set_port("Demo", port);
    test_support::ScratchMount disk(root_.database("Demo").parent_path(), 1024);
    Service service(root_, "Demo");
    ASSERT_TRUE(service.ready()) << service.output();
    ASSERT_TRUE(eventually([&] { return rows("Demo").size() == 1; }));
    if (fault == Fault::full) {
        // A Log.db to be made anew on a disk with no room.
        std::filesystem::remove(root_.database("Demo"));
        std::filesystem::remove(root_.database("Demo").string() + "-journal");
        disk.fill();
    } else {
        disk.set_read_only(true);
    }

    auto first = connect(root_, port);
    auto second = connect(root_, port);
    ASSERT_EQ(first.opening("Demo", "one", "10.0.0.1"), "o00016\n");
    ASSERT_EQ(second.opening("Demo", "two", "10.0.0.1"), "o00016\n");
    EXPECT_EQ(first.sign_in(), "o\n");
    EXPECT_EQ(second.sign_in(), "t\n");  // the address is signed in, whatever the disk says
    EXPECT_EQ(first.keep_alive(), "o\n");
    EXPECT_EQ(first.sign_out(), "o\n");
    EXPECT_EQ(second.sign_in(), "o\n");  // and free again after the sign-out
    second.drop();
    EXPECT_TRUE(eventually([&] {
        return entries_with("error", "Event rows cannot be written") == 1;
    })) << testing::PrintToString(entries());
    // The dropped connection's sign-out frees the address.
    EXPECT_TRUE(eventually([&] {
        auto third = connect(root_, port);
        third.opening("Demo", "three", "10.0.0.1");
        const bool signed_in = third.sign_in() == "o\n";
        if (signed_in) third.sign_out();
        return signed_in;
    }));
    first.close();

    if (fault == Fault::full) {
        disk.empty_filler();
    } else {
        disk.set_read_only(false);
    }
    EXPECT_TRUE(eventually([&] {
        return entries_with("information", "are written to Log.db now") == 1;
    })) << testing::PrintToString(entries());
    EXPECT_EQ(service.stop(), "STATUS=SERVICE_STOPPED (exit code 0x00000000)");

    Lines expected{"10.0.0.1|one|SignIn_Success|1",
                   "10.0.0.1|two|SignIn_IP_AlreadySignedIn_Error|1",
                   "10.0.0.1|one|SignOut_Success|0", "10.0.0.1|two|SignIn_Success|1",
                   "10.0.0.1|two|SignOut_NetworkCommunication_Error|0"};
    if (fault == Fault::read_only) expected.insert(expected.begin(), "||Service_Started|0");
    Lines written = rows("Demo");
    // Attempts of the third client that met the address still signed in come before its
    // own sign-in and sign-out.
    written.erase(std::remove(written.begin(), written.end(),
                              "10.0.0.1|three|SignIn_IP_AlreadySignedIn_Error|1"),
                  written.end());
    ASSERT_EQ(written.size(), expected.size() + 3) << testing::PrintToString(written);
    EXPECT_EQ(Lines(written.begin(), written.begin() + expected.size()), expected);
    EXPECT_EQ(Lines(written.end() - 3, written.end()),
              (Lines{"10.0.0.1|three|SignIn_Success|1", "10.0.0.1|three|SignOut_Success|0",
                     "||Service_Stopped|0"}));
    EXPECT_EQ(entries_with("information", "has been made anew"), fault == Fault::full ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Service, BrokenFileSystem, testing::Values(Fault::full, Fault::read_only),
                         [](const auto& info) {
                             return info.param == Fault::full ? "Full" : "ReadOnly";
                         });

// Every event a client was answered 'o' for is in Log.db after the service is killed in the
// middle of a stream of sign-ins and sign-outs.
TEST_F(ServiceProcessTest, EveryAnsweredRowSurvivesAKill) {
    constexpr int kKills = 3;
    constexpr int kClients = 8;
    const auto port = free_port();
    root_.set_port("Demo", port);
    std::set<std::string> answered;
    std::mutex answered_mutex;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        host_test::ServiceProcess process({host_test::quorvane_binary(), "-run", "Demo"},
                                          {{"QUORVANE_ROOT", root_.path().string()},
                                           {"QUORVANE_EVENT_LOG", root_.event_log().string()}},
                                          root_ / "output.txt");
        ASSERT_TRUE(eventually([&] {
            try {
                connect(root_, port).close();
                return true;
            } catch (const std::exception&) {
                return false;
            }
        }));
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                const std::string address =
                    "10." + std::to_string(kill) + "." + std::to_string(i) + ".";
                try {
                    auto client = connect(root_, port);
                    client.opening("Demo", "pc", address);
                    for (int cycle = 0; !stop; ++cycle) {
                        // A new address per cycle: each answered request has a row of its own.
                        const std::string ip = address + std::to_string(cycle);
                        if (client.opening("Demo", "pc", ip) != "o00016\n") return;
                        for (const char* action : {"SignIn_Success", "SignOut_Success"}) {
                            const std::string reply =
                                action[4] == 'I' ? client.sign_in() : client.sign_out();
                            if (reply != "o\n") return;
                            std::lock_guard lock(answered_mutex);
                            answered.insert(ip + "|" + action);
                        }
                    }
                } catch (const std::exception&) {
                    // The service was killed under this client.
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700 + 300 * kill));
        process.signal(SIGKILL);
        process.wait(kPatience);
        stop = true;
        for (auto& client : clients) client.join();
    }
    // The last kill may leave a transaction's journal behind, which only a writer can roll
    // back: start the service once more, as an administrator would, before reading.
    {
        Service service(root_, "Demo");
        ASSERT_TRUE(service.ready()) << service.output();
        service.stop();
    }

    std::set<std::string> recorded;
    for (const std::string& row : rows("Demo")) {
        const auto first_bar = row.find('|');
        const auto second_bar = row.find('|', first_bar + 1);
        const auto third_bar = row.find('|', second_bar + 1);
        recorded.insert(row.substr(0, first_bar) + "|" +
                        row.substr(second_bar + 1, third_bar - second_bar - 1));
    }
    ASSERT_GT(answered.size(), 0u);
    std::vector<std::string> missing;
    std::set_difference(answered.begin(), answered.end(), recorded.begin(), recorded.end(),
                        std::back_inserter(missing));
    EXPECT_EQ(missing, std::vector<std::string>{}) << answered.size() << " answered";
}

// The "Port" setting as the start finds it: the port served is always named in an
// information entry, and a missing value or one that is no REG_DWORD gets a warning entry
// naming the registry file and key (the service then listens on a port the system chose).
TEST_F(ServiceProcessTest, StartNamesThePortServedAndWarnsOfAPortSettingThatIsNoNumber) {
    const auto port = free_port();
    struct Case {
        const char* what;
        std::string value;  // the "Port" line of the registry file; empty: no value
        bool warned;
        std::string warning = "The \"Port\" setting cannot be used as a port number: ";
    };
    char dword[9];
    std::snprintf(dword, sizeof dword, "%08x", port);
    const Case cases[] = {
        {"a REG_DWORD", std::string("\"Port\"=dword:") + dword, false},
        {"no value", "", true, "There is no \"Port\" setting: "},
        {"a number as text", "\"Port\"=\"" + std::to_string(port) + "\"", true},
        {"garbage bytes", "\"Port\"=hex:41,42,43,44,45,46", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_afresh_with_demo_values(c.value);
        Service service(root_, "Demo");
        ASSERT_TRUE(service.ready()) << service.output();
        service.stop();

        const Lines all = entries();
        const auto serving = std::find_if(all.begin(), all.end(), [](const std::string& line) {
            return line.rfind("information\tDemo\tServing instance \"Demo\" on TCP port ", 0) == 0;
        });
        ASSERT_NE(serving, all.end()) << testing::PrintToString(all);
        if (!c.warned) {
            EXPECT_EQ(entries_with("warning", ""), 0) << testing::PrintToString(all);
            if (!c.value.empty()) {
                EXPECT_EQ(*serving, serving_entry("instance \"Demo\"", port));
            }
            continue;
        }
        const std::string registry_file = (root_ / "etc/quorvane/registry.reg").string();
        const std::string value_or_key =
            c.value.empty() ? "the key Software\\Demo\\ in " + registry_file + " has no value"
                            : "the value \"Port\" of [HKEY_LOCAL_MACHINE\\Software\\Demo\\] in " +
                                  registry_file;
        EXPECT_EQ(entries_with("warning", c.warning + value_or_key), 1)
            << testing::PrintToString(all);
    }
}

// "HandshakeThreads" sets how many threads do the handshakes; a value the service cannot use
// is a warning, and the service starts with one thread per core (or the most allowed).
TEST_F(ServiceProcessTest, StartUsesTheHandshakeThreadsSettingAndWarnsOfOneItCannotUse) {
    const auto port = free_port();
    char dword[9];
    std::snprintf(dword, sizeof dword, "%08x", port);
    const unsigned cores = std::thread::hardware_concurrency();
    const struct {
        const char* what;
        std::string value;
        unsigned threads;
        const char* warning;  // empty: none
    } cases[] = {
        {"three", "\"HandshakeThreads\"=dword:00000003", 3, ""},
        {"zero: one per core", "\"HandshakeThreads\"=dword:00000000", cores, ""},
        {"a number as text", "\"HandshakeThreads\"=\"3\"", cores, "holds REG_SZ data"},
        {"beyond the most allowed", "\"HandshakeThreads\"=dword:00010000", 256,
         "asks for 65536 threads, more than the 256 allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_afresh_with_demo_values("\"Port\"=dword:" + std::string(dword) + "\n" + c.value);
        Service service(root_, "Demo");
        ASSERT_TRUE(service.ready()) << service.output();
        // A client signs in: the handshake ran on the pool however many threads it has.
        auto client = connect(root_, port);
        EXPECT_EQ(client.opening("Demo", "pc1", "192.0.2.7"), "o00016\n");
        client.close();
        service.stop();

        EXPECT_EQ(
            entries_with("information",
                         serving_entry("instance \"Demo\"", port, "Demo", c.threads).substr(17)),
            1)
            << testing::PrintToString(entries());
        if (*c.warning == '\0') {
            EXPECT_EQ(entries_with("warning", ""), 0) << testing::PrintToString(entries());
        } else {
            EXPECT_EQ(entries_with("warning",
                                   "The \"HandshakeThreads\" setting cannot be used as it is: "),
                      1)
                << testing::PrintToString(entries());
            EXPECT_EQ(entries_with("warning", c.warning), 1) << testing::PrintToString(entries());
        }
    }
}

// The local time text ("%Y-%m-%d %H:%M:%S") of `seconds` before now, as the service stamps
// rows.
std::string local_time_ago(std::time_t seconds) {
    const std::time_t when = std::time(nullptr) - seconds;
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// "KeepDays" = 30 over a Log.db with rows 40 days, 10 days and minutes old, while a report
// holds the file at the start and clients sign in: only the 40-day rows go, in steps that
// wait for the report like the rows do; every client is answered and every row lands in
// order. A "KeepDays" that is no number removes nothing and is warned of.
TEST_F(ServiceProcessTest, KeepDaysRemovesOnlyOldRowsWhileClientsSignInAndAReportReads) {
    const auto port = free_port();
    char dword[9];
    std::snprintf(dword, sizeof dword, "%08x", port);
    const struct {
        const char* what;
        const char* value;
        bool removes;
    } cases[] = {
        {"thirty days", "\"KeepDays\"=dword:0000001e", true},
        {"a number as text", "\"KeepDays\"=\"30\"", false},
    };
    const std::string schema =
        "CREATE TABLE LOG (client_ip TEXT, client_name TEXT, time TEXT, action TEXT, "
        "total_clients INTEGER)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(root_.database("Demo"));
        std::string rows_sql = schema + "; BEGIN;";
        for (int i = 0; i < 2500; ++i) {
            rows_sql += "INSERT INTO LOG VALUES ('10.9.0.1', 'old', '" +
                        local_time_ago(40 * 86400 + i) + "', 'SignIn_Success', 1);";
        }
        rows_sql += "INSERT INTO LOG VALUES ('10.9.0.2', 'ten days', '" +
                    local_time_ago(10 * 86400) + "', 'SignIn_Success', 1);";
        rows_sql += "INSERT INTO LOG VALUES ('10.9.0.3', 'minutes', '" + local_time_ago(300) +
                    "', 'SignIn_Success', 2); COMMIT;";
        make_database(root_, rows_sql);
        start_afresh_with_demo_values("\"Port\"=dword:" + std::string(dword) + "\n" + c.value);

        std::optional<ReportReading> report(std::in_place, root_.database("Demo"));
        Service service(root_, "Demo");
        ASSERT_TRUE(service.ready()) << service.output();
        // Answered although their rows wait for the report.
        std::vector<quorvane_client::Connection> clients;
        for (const auto& [name, address] : {std::pair{"pc1", "10.0.0.7"}, {"pc2", "10.0.0.8"}}) {
            clients.push_back(connect(root_, port));
            ASSERT_EQ(clients.back().opening("Demo", name, address), "o00016\n");
            EXPECT_EQ(clients.back().sign_in(), "o\n");
        }
        auto& client = clients[0];
        auto& other = clients[1];
        EXPECT_EQ(client.keep_alive(), "o\n");
        report.reset();
        if (c.removes) {
            EXPECT_TRUE(eventually([&] {
                return entries_with("information", "2500 rows older than") == 1;
            })) << testing::PrintToString(entries());
        }
        EXPECT_EQ(other.keep_alive(), "o\n");
        EXPECT_EQ(client.sign_out(), "o\n");
        EXPECT_EQ(other.sign_out(), "o\n");
        client.close();
        other.close();
        EXPECT_EQ(service.stop(), "STATUS=SERVICE_STOPPED (exit code 0x00000000)");

        Lines expected(c.removes ? 0 : 2500, "10.9.0.1|old|SignIn_Success|1");
        for (const char* row :
             {"10.9.0.2|ten days|SignIn_Success|1", "10.9.0.3|minutes|SignIn_Success|2",
              "||Service_Started|0", "10.0.0.7|pc1|SignIn_Success|1",
              "10.0.0.8|pc2|SignIn_Success|2", "10.0.0.7|pc1|SignOut_Success|1",
              "10.0.0.8|pc2|SignOut_Success|0", "||Service_Stopped|0"}) {
            expected.push_back(row);
        }
        EXPECT_EQ(rows("Demo"), expected);
        SQLite::Database db(root_.database("Demo").string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("SELECT sql FROM sqlite_master").getString(), schema);
        // The report's lock delayed the rows (one entry, as always), never a retention step.
        EXPECT_EQ(entries_with("error", ""), 1) << testing::PrintToString(entries());
        EXPECT_EQ(entries_with("warning", "The \"KeepDays\" setting cannot be used"),
                  c.removes ? 0 : 1)
            << testing::PrintToString(entries());
    }
}

// A reload applies a "KeepDays" written while the service runs, without a restart: its pass
// starts at once, and the clients signed in stay so.
TEST_F(ServiceProcessTest, AReloadAppliesANewKeepDays) {
    const auto port = free_port();
    char dword[9];
    std::snprintf(dword, sizeof dword, "%08x", port);
    std::string rows_sql =
        "CREATE TABLE LOG (client_ip TEXT, client_name TEXT, time TEXT, action TEXT, "
        "total_clients INTEGER); BEGIN;";
    for (int i = 0; i < 3; ++i) {
        rows_sql += "INSERT INTO LOG VALUES ('10.9.0.1', 'old', '" +
                    local_time_ago(40 * 86400 + i) + "', 'SignIn_Success', 1);";
    }
    make_database(root_, rows_sql + "COMMIT;");
    start_afresh_with_demo_values("\"Port\"=dword:" + std::string(dword));
    Service service(root_, "Demo");
    ASSERT_TRUE(service.ready()) << service.output();
    auto client = connect(root_, port);
    ASSERT_EQ(client.opening("Demo", "pc1", "10.0.0.7"), "o00016\n");
    ASSERT_EQ(client.sign_in(), "o\n");

    std::ofstream(root_ / "etc/quorvane/registry.reg", std::ios::app)
        << "\"KeepDays\"=dword:0000001e\n";
    service.signal(SIGHUP);
    EXPECT_TRUE(eventually([&] { return entries_with("information", "3 rows older than") == 1; }))
        << testing::PrintToString(entries());
    EXPECT_EQ(entries_with("information",
                           "The \"KeepDays\" setting is now 30 (it was 0): from "
                           "now on rows older than 30 days are removed "
                           "(\"KeepDays\")."),
              1)
        << testing::PrintToString(entries());
    // Back to keeping every row: said as plainly, though no pass follows to say it.
    std::ofstream(root_ / "etc/quorvane/registry.reg", std::ios::trunc)
        << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"
        << "\"Port\"=dword:" << dword << "\n";
    service.signal(SIGHUP);
    EXPECT_TRUE(eventually([&] {
        return entries_with("information",
                            "The \"KeepDays\" setting is now 0 (it was 30): from "
                            "now on every row is kept.") == 1;
    })) << testing::PrintToString(entries());
    EXPECT_EQ(client.keep_alive(), "o\n");
    EXPECT_EQ(client.sign_out(), "o\n");
    client.close();
    service.stop();
    EXPECT_EQ(rows("Demo"), (Lines{"||Service_Started|0", "10.0.0.7|pc1|SignIn_Success|1",
                                   "10.0.0.7|pc1|SignOut_Success|0", "||Service_Stopped|0"}));
}

// A soft descriptor limit far below the hard one (systemd's default of 1,024 is the usual
// case) is raised to the hard limit at start. The test lowers its own soft limit only for
// the moment the service is started, which inherits it.
TEST_F(ServiceProcessTest, StartRaisesTheSoftDescriptorLimitToTheHardLimit) {
    const auto port = free_port();
    root_.set_port("Demo", port);
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to lower under it";
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::optional<Service> service;
    service.emplace(root_, "Demo");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_TRUE(service->ready()) << service->output();

    std::string soft;
    std::ifstream limits("/proc/" + std::to_string(service->pid()) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            fields >> soft;
        }
    }
    EXPECT_EQ(soft, std::to_string(original.rlim_max));
    service->stop();
    EXPECT_EQ(entries_with("information", serving_entry("instance \"Demo\"", port).substr(17)), 1)
        << testing::PrintToString(entries());
}

// The open descriptors of a process.
std::size_t open_descriptors(pid_t pid) {
    const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
}

// Clients that sign in and then reset their connection leave nothing behind: each is signed
// out and its descriptor is closed at once, not when its keep-alive deadline (660 s) passes.
TEST_F(ServiceProcessTest, ClientsThatSignInAndResetFreeTheirDescriptorsAtOnce) {
    const auto started = start_demo();
    ASSERT_TRUE(started);
    Service& service = *started;
    const auto port = port_;
    // One client first, so that whatever the first connection sets up for good is counted.
    {
        auto warm = connect(root_, port);
        ASSERT_EQ(warm.opening("Demo", "warm", "10.0.1.0"), "o00016\n");
        warm.close();
    }
    ASSERT_TRUE(eventually([&] { return open_descriptors(service.pid()) <= 64; }));
    const std::size_t before = open_descriptors(service.pid());

    constexpr int clients = 20;
    for (int i = 0; i < clients; ++i) {
        auto client = connect(root_, port);
        const std::string address = "10.0.1." + std::to_string(i + 1);
        ASSERT_EQ(client.opening("Demo", "reset", address), "o00016\n");
        ASSERT_EQ(client.sign_in(), "o\n");
        client.drop();
    }
    const auto signed_out = [&] {
        Lines all;
        try {
            all = rows("Demo");
        } catch (const std::exception&) {
            return false;  // the service is writing a row this very moment
        }
        return std::count_if(all.begin(), all.end(), [](const std::string& row) {
                   return row.find("|SignOut_NetworkCommunication_Error|") != std::string::npos;
               }) == clients;
    };
    EXPECT_TRUE(eventually(signed_out));
    EXPECT_TRUE(eventually([&] { return open_descriptors(service.pid()) <= before; }))
        << open_descriptors(service.pid()) << " descriptors open, " << before << " before";
    service.stop();
}

// "SignInSeconds" bounds the time from a connection's handshake to its sign-in: a connection
// that only shook hands and one that opened are closed once it has passed, each with its row
// (the address and name it gave, the count then); a signed-in client stays.
TEST_F(ServiceProcessTest, ConnectionsThatDoNotSignInWithinSignInSecondsAreClosedWithTheirRow) {
    const auto port = free_port();
    char dword[9];
    std::snprintf(dword, sizeof dword, "%08x", port);
    start_afresh_with_demo_values("\"Port\"=dword:" + std::string(dword) +
                                  "\n\"SignInSeconds\"=dword:00000001");
    Service service(root_, "Demo");
    ASSERT_TRUE(service.ready()) << service.output();
    auto signed_in = connect(root_, port);
    ASSERT_EQ(signed_in.opening("Demo", "pc1", "10.0.2.1"), "o00016\n");
    ASSERT_EQ(signed_in.sign_in(), "o\n");
    auto opened = connect(root_, port);
    ASSERT_EQ(opened.opening("Demo", "pc2", "10.0.2.2"), "o00016\n");
    auto shook_hands = connect(root_, port);

    const auto timed_out = [&] {
        Lines all;
        try {
            all = rows("Demo");
        } catch (const std::exception&) {
            return std::vector<std::string>{};  // the service is writing a row this very moment
        }
        std::vector<std::string> found;
        std::copy_if(all.begin(), all.end(), std::back_inserter(found), [](const auto& row) {
            return row.find("|SignIn_Timeout_Error|") != std::string::npos;
        });
        return found;
    };
    ASSERT_TRUE(eventually([&] { return timed_out().size() == 2; })) << timed_out().size();
    const std::vector<std::string> found = timed_out();
    EXPECT_EQ(
        std::set<std::string>(found.begin(), found.end()),
        (std::set<std::string>{"10.0.2.2|pc2|SignIn_Timeout_Error|1", "||SignIn_Timeout_Error|1"}));
    EXPECT_THROW(opened.keep_alive(), quorvane_client::ClientError);
    EXPECT_THROW(shook_hands.keep_alive(), quorvane_client::ClientError);
    EXPECT_EQ(signed_in.keep_alive(), "o\n");
    service.stop();
}

// A shutdown notice stops the network work as a stop does: the worker ends (and is joined)
// before the service reports stopped and the process exits, and the stop is recorded.
TEST_F(ServiceProcessTest, ShutdownStopsTheWorkerBeforeTheProcessEnds) {
    const auto started = start_demo();
    ASSERT_TRUE(started);
    Service& service = *started;
    const auto port = port_;
    auto client = connect(root_, port);
    ASSERT_EQ(client.opening("Demo", "one", "10.0.0.1"), "o00016\n");
    ASSERT_EQ(client.sign_in(), "o\n");

    service.signal(SIGPWR);
    EXPECT_EQ(service.stopped(), "STATUS=SERVICE_STOPPED (exit code 0x00000000)");
    EXPECT_EQ(rows("Demo"), (Lines{"||Service_Started|0", "10.0.0.1|one|SignIn_Success|1",
                                   "||Service_Stopped|1"}));
    EXPECT_EQ(entries_with("information", "Quorvane in OnShutdown"), 1)
        << testing::PrintToString(entries());
    EXPECT_EQ(entries_with("error", ""), 0) << testing::PrintToString(entries());
}

// Instance names that would put Log.db anywhere but in a folder of their own under the
// Public Documents folder are refused before anything is made: `-run` says why, the start
// fails with ERROR_INVALID_NAME and an error entry, and no Log.db appears anywhere.
class InstanceNames : public ServiceProcessTest, public testing::WithParamInterface<std::string> {};

TEST_P(InstanceNames, ThatNameNoFolderOfTheirOwnAreRefusedBeforeAnythingIsMade) {
    const std::string& name = GetParam();
    root_.set_port(name, free_port());
    Service service(root_, name);
    EXPECT_EQ(service.stopped(), "STATUS=SERVICE_STOPPED (exit code 0x0000007b)");
    EXPECT_EQ(
        service.output().rfind(
            "The service start fails: the instance name \"" + name + "\" is not allowed: ", 0),
        0u)
        << service.output();
    EXPECT_EQ(entries_with("error", "the instance name cannot be used: the instance name \"" +
                                        name + "\" is not allowed: "),
              1)
        << testing::PrintToString(entries());
    EXPECT_FALSE(std::filesystem::exists(root_ / "var")) << "the data folder's parent was made";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
        EXPECT_NE(entry.path().filename(), "Log.db") << entry.path();
    }
}

// "../../../escape" would be <root>/escape, "a/b" a folder inside another instance's folder.
INSTANTIATE_TEST_SUITE_P(Service, InstanceNames,
                         testing::Values("../../../escape", "a/b", "/abs", ".", ".."),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// --- Client certificates ("ClientCertificates" = 1): the certificates come from the
// client_test_credentials fixture (tests/fixtures/make-client-test-certificates).

std::filesystem::path credentials_folder() {
    const char* folder = std::getenv("QUORVANE_TEST_CREDENTIALS");
    return folder == nullptr ? std::filesystem::path() : std::filesystem::path(folder);
}

// A certificate and key pair of the fixture, by the file stem under client-test/ ("WS-042"
// names the enrolled workstation under client/).
struct ClientCertificate {
    std::string cert;
    std::string key;
};
ClientCertificate fixture_certificate(const std::string& stem) {
    const auto folder = credentials_folder() / (stem == "WS-042" ? "client" : "client-test");
    return {(folder / (stem + ".pem")).string(), (folder / (stem + ".key")).string()};
}

// A connection that offers `certificate` and, when not empty, `session` for resumption.
quorvane_client::Connection connect_as(const TempRoot& root, std::uint16_t port,
                                       const std::optional<ClientCertificate>& certificate,
                                       const std::string& session = "") {
    quorvane_client::ClientOptions options;
    options.port = port;
    options.ca_file = (root / "client/ca.pem").string();
    options.timeout = 30s;
    options.session = session;
    if (certificate) {
        options.cert_file = certificate->cert;
        options.key_file = certificate->key;
    }
    return quorvane_client::Connection(options);
}

class ClientCertificates : public ServiceProcessTest {
protected:
    // Starts Demo on a free port with `setting` (a line of the registry file, empty for none)
    // and, `with_crl`, the fixture's CRL as 105.pem; `prepare`, when given, runs just before
    // the start. Null, with the test failed, when it does not run.
    std::unique_ptr<Service> start_with(const std::string& setting, bool with_crl = true,
                                        const std::function<void()>& prepare = {}) {
        port_ = free_port();
        char dword[9];
        std::snprintf(dword, sizeof dword, "%08x", port_);
        start_afresh_with_demo_values("\"Port\"=dword:" + std::string(dword) + "\n" + setting);
        const auto crl = root_ / "etc/quorvane/resources/PEM/105.pem";
        if (with_crl) {
            std::filesystem::copy_file(credentials_folder() / "client-test/crl.pem", crl,
                                       std::filesystem::copy_options::overwrite_existing);
        } else {
            std::filesystem::remove(crl);
        }
        if (prepare) prepare();
        auto service = std::make_unique<Service>(root_, "Demo");
        if (!service->ready()) {
            ADD_FAILURE() << "the service did not report running: " << service->output();
            return nullptr;
        }
        return service;
    }
    // The replies to an opening exchange as `name` from `address` and a sign-in, on a
    // connection of its own that offers `certificate`; the connection ends afterwards.
    std::string open_and_sign_in(const std::optional<ClientCertificate>& certificate,
                                 const std::string& name, const std::string& address) {
        auto client = connect_as(root_, port_, certificate);
        const std::string opened = client.opening("Demo", name, address);
        return opened + client.sign_in();
    }
    // The rows of the last run of Demo: from its last "Service_Started" row on.
    Lines rows_of_last_run() const {
        const Lines all = rows("Demo");
        const auto start = std::find(all.rbegin(), all.rend(), "||Service_Started|0");
        return Lines(start == all.rend() ? all.begin() : std::prev(start.base()), all.end());
    }
    long rows_with(const std::string& action) const {
        const Lines all = rows_of_last_run();
        return std::count_if(all.begin(), all.end(), [&](const std::string& row) {
            return row.find("|" + action + "|") != std::string::npos;
        });
    }
};

// A setting that is not 1 still requires certificates (with a warning): a setting meant to
// close the service must never leave it open by a slip of the pen.
TEST_F(ClientCertificates, RequiredRefuseEveryHandshakeWithoutAGoodCertificate) {
    const struct {
        const char* setting;
        const char* warning;  // empty: none
    } settings[] = {
        {"\"ClientCertificates\"=dword:00000001", ""},
        {"\"ClientCertificates\"=dword:00000002", "is 2, neither 0 (off) nor 1 (required)"},
        {"\"ClientCertificates\"=\"1\"", "holds REG_SZ data"},
    };
    const struct {
        const char* what;
        std::optional<ClientCertificate> certificate;
    } refused[] = {
        {"no certificate", std::nullopt},
        {"from another CA", fixture_certificate("other-ca")},
        {"expired", fixture_certificate("expired")},
        {"revoked", fixture_certificate("revoked")},
        {"for servers only", fixture_certificate("server-only")},
    };
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.setting);
        const auto service = start_with(setting.setting);
        ASSERT_TRUE(service);
        long failed = 0;
        for (const auto& c : refused) {
            SCOPED_TRACE(c.what);
            // TLS 1.3 lets the client finish first: the refusal arrives with the first reply.
            EXPECT_THROW(
                {
                    auto client = connect_as(root_, port_, c.certificate);
                    client.opening("Demo", "WS-042", "192.0.2.42");
                },
                quorvane_client::ClientError);
            // The row follows the alert the client has seen; a stop now would drop it.
            ++failed;
            EXPECT_TRUE(eventually([&] { return rows_with("HandshakeConnect_Error") == failed; }));
        }
        service->stop();
        EXPECT_EQ(rows_of_last_run(),
                  Lines({"||Service_Started|0", "||HandshakeConnect_Error|0",
                         "||HandshakeConnect_Error|0", "||HandshakeConnect_Error|0",
                         "||HandshakeConnect_Error|0", "||HandshakeConnect_Error|0",
                         "||Service_Stopped|0"}));
        if (*setting.warning == '\0') {
            EXPECT_EQ(entries_with("warning", ""), 0) << testing::PrintToString(entries());
        } else {
            EXPECT_EQ(entries_with("warning",
                                   "The \"ClientCertificates\" setting cannot be used "
                                   "as it is: "),
                      1)
                << testing::PrintToString(entries());
            EXPECT_EQ(entries_with("warning", setting.warning), 1)
                << testing::PrintToString(entries());
        }
    }
}

TEST_F(ClientCertificates, RequiredLetAGoodCertificateSignInUnderItsOwnNameOnly) {
    const auto service = start_with("\"ClientCertificates\"=dword:00000001");
    ASSERT_TRUE(service);
    const auto good = fixture_certificate("WS-042");
    {
        auto client = connect_as(root_, port_, good);
        EXPECT_EQ(client.opening("Demo", "WS-042", "192.0.2.42"), "o00016\n");
        EXPECT_EQ(client.sign_in(), "o\n");
        EXPECT_EQ(client.sign_out(), "o\n");
    }
    {
        // Another workstation's name: refused, nothing kept; the connection stays open, and
        // the certificate's own name then gets through on it.
        auto client = connect_as(root_, port_, good);
        EXPECT_EQ(client.opening("Demo", "WS-043", "192.0.2.43"), "n120\n");
        EXPECT_EQ(client.sign_in(), "n119\n");
        EXPECT_EQ(client.opening("Demo", "WS-042", "192.0.2.42"), "o00016\n");
        // A signed-in client may not change its story either: refused, and still signed in
        // under its own name (the sign-out row below names WS-042).
        EXPECT_EQ(client.sign_in(), "o\n");
        EXPECT_EQ(client.opening("Demo", "WS-043", "192.0.2.43"), "n120\n");
        EXPECT_EQ(client.sign_out(), "o\n");
    }
    {
        // The DNS alternative name matches whatever the case of its ASCII letters.
        auto client = connect_as(root_, port_, good);
        EXPECT_EQ(client.opening("Demo", "ws-042", "192.0.2.44"), "o00016\n");
    }
    // An ordinary TLS stack (Python's ssl module) presents the certificate as well.
    const auto python = test_support::run_program(
        {"/usr/bin/python3", PYTHON_TLS_CLIENT, std::to_string(port_),
         (root_ / "client/ca.pem").string(), good.cert, good.key, "Demo", "WS-042", "192.0.2.45"});
    EXPECT_EQ(python.output, "o00016\no\no\n");
    EXPECT_EQ(python.exit_code, 0);
    // And so does quorvane-probe.
    const auto probe = test_support::run_program(
        {QUORVANE_PROBE_PATH, "--port", std::to_string(port_), "--ca",
         (root_ / "client/ca.pem").string(), "--cert", good.cert, "--key", good.key, "--instance",
         "Demo", "--name", "WS-042", "--address", "192.0.2.46", "sign-in"});
    EXPECT_NE(probe.output.find("opening -> \"o00016\\n\""), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("sign-in -> \"o\\n\""), std::string::npos) << probe.output;
    EXPECT_EQ(probe.exit_code, 0) << probe.output;
    // The probe leaves without signing out; its row follows the end of its connection.
    EXPECT_TRUE(eventually([&] { return rows_with("SignOut_NetworkCommunication_Error") == 1; }));
    service->stop();

    EXPECT_EQ(
        rows("Demo"),
        Lines({"||Service_Started|0", "192.0.2.42|WS-042|SignIn_Success|1",
               "192.0.2.42|WS-042|SignOut_Success|0", "192.0.2.42|WS-042|SignIn_Success|1",
               "192.0.2.42|WS-042|SignOut_Success|0", "192.0.2.45|WS-042|SignIn_Success|1",
               "192.0.2.45|WS-042|SignOut_Success|0", "192.0.2.46|WS-042|SignIn_Success|1",
               "192.0.2.46|WS-042|SignOut_NetworkCommunication_Error|0", "||Service_Stopped|0"}));
}

// 104.pem may list several CAs, and a reload (SIGHUP) reads it and 105.pem again: a
// workstation of a CA that make-credentials --client-ca adds is refused until the reload, and
// then signs in beside those of the set's own CA; a 105.pem that cannot be read leaves the
// service on what it had.
TEST_F(ClientCertificates, RequiredAcceptEveryCaListedIn104AsReadAtTheLastReload) {
    const test_support::TempFolder set("quorvane-client-ca");
    for (const char* part : {"ca", "client", "etc"}) {
        std::filesystem::copy(credentials_folder() / part, set / part,
                              std::filesystem::copy_options::recursive);
    }
    const auto made = test_support::run_program(
        {MAKE_CREDENTIALS, "--client", "WS-777", "--client-ca", set.path().string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const ClientCertificate separate{(set / "client/WS-777.pem").string(),
                                     (set / "client/WS-777.key").string()};
    const auto pem = root_ / "etc/quorvane/resources/PEM";
    // The fixture's CRL covers the set's own CA only; this run checks no revocation.
    const auto service = start_with("\"ClientCertificates\"=dword:00000001", false);
    ASSERT_TRUE(service);
    EXPECT_THROW(open_and_sign_in(separate, "WS-777", "192.0.2.77"), quorvane_client::ClientError);

    std::filesystem::copy_file(set / "etc/quorvane/resources/PEM/104.pem", pem / "104.pem",
                               std::filesystem::copy_options::overwrite_existing);
    service->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] {
        return entries_with("information", "The credentials were reloaded") == 1;
    })) << testing::PrintToString(entries());
    EXPECT_EQ(open_and_sign_in(separate, "WS-777", "192.0.2.77"), "o00016\no\n");
    EXPECT_EQ(open_and_sign_in(fixture_certificate("WS-042"), "WS-042", "192.0.2.42"),
              "o00016\no\n");

    std::ofstream(pem / "105.pem") << "not a CRL\n";
    service->signal(SIGHUP);
    EXPECT_TRUE(eventually([&] {
        return entries_with("error",
                            "The credentials cannot be reloaded: use_crl: no CRL can be "
                            "read from " +
                                (pem / "105.pem").string()) == 1;
    })) << testing::PrintToString(entries());
    EXPECT_EQ(open_and_sign_in(separate, "WS-777", "192.0.2.78"), "o00016\no\n");
    service->stop();
    EXPECT_EQ(rows_with("SignIn_Success"), 3);
    EXPECT_EQ(rows_with("HandshakeConnect_Error"), 1);
}

// Off (the setting absent or 0) nothing changes: no certificate is asked for, and a client
// that offers one anyway signs in under any name as before.
TEST_F(ClientCertificates, OffAskForNoCertificateAndIgnoreAnOfferedOne) {
    for (const std::string setting : {"", "\"ClientCertificates\"=dword:00000000"}) {
        SCOPED_TRACE(setting);
        const auto service = start_with(setting);
        ASSERT_TRUE(service);
        EXPECT_EQ(open_and_sign_in(std::nullopt, "pc1", "192.0.2.1"), "o00016\no\n");
        EXPECT_EQ(open_and_sign_in(fixture_certificate("WS-042"), "pc2", "192.0.2.2"),
                  "o00016\no\n");
        service->stop();
        EXPECT_EQ(rows_with("SignIn_Success"), 2);
        EXPECT_EQ(rows_with("HandshakeConnect_Error"), 0);
        EXPECT_EQ(entries_with("warning", ""), 0) << testing::PrintToString(entries());
    }
}

// --- Resumption with client certificates required: CAs of the test's own in 104.pem and their
// CRLs in 105.pem, and workstation certificates made for each case, so that a certificate can
// end or a CRL go stale a few seconds after the test began.

// A session as a client that ignores its ticket's lifetime offers it: its age reset to nothing.
std::string with_age_reset(const std::string& session) {
    const auto* in = reinterpret_cast<const unsigned char*>(session.data());
    SSL_SESSION* parsed = d2i_SSL_SESSION(nullptr, &in, static_cast<long>(session.size()));
    if (parsed == nullptr) return {};
    SSL_SESSION_set_time(parsed, static_cast<long>(std::time(nullptr)));
    std::string bytes(static_cast<std::size_t>(i2d_SSL_SESSION(parsed, nullptr)), '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    i2d_SSL_SESSION(parsed, &out);
    SSL_SESSION_free(parsed);
    return bytes;
}

// The lifetime in seconds that the server gave the ticket of `session`.
long ticket_lifetime(const std::string& session) {
    const auto* in = reinterpret_cast<const unsigned char*>(session.data());
    SSL_SESSION* parsed = d2i_SSL_SESSION(nullptr, &in, static_cast<long>(session.size()));
    if (parsed == nullptr) return -1;
    const auto lifetime = static_cast<long>(SSL_SESSION_get_ticket_lifetime_hint(parsed));
    SSL_SESSION_free(parsed);
    return lifetime;
}

class ClientCertificateResumption : public ClientCertificates {
protected:
    using PemPair = test_support::PemPair;
    using Clock = std::chrono::system_clock;

    // One connection's outcome: whether it resumed, and the replies to an opening exchange as
    // WS-042 and a sign-in, or "refused" when the service refused the client.
    struct Attempt {
        bool resumed = false;
        std::string replies;
        std::string session;  // the session the connection's newest ticket resumes
    };

    // Starts Demo requiring client certificates of `authorities`, with `crls` as 105.pem.
    std::unique_ptr<Service> start_requiring(const std::vector<PemPair>& authorities,
                                             const std::string& crls) {
        return start_with("\"ClientCertificates\"=dword:00000001", false, [&] {
            std::string cas;
            for (const PemPair& authority : authorities) cas += authority.certificate;
            write_pem(104, cas);
            write_pem(105, crls);
        });
    }
    void write_pem(int resource, const std::string& text) {
        std::ofstream(root_ / "etc/quorvane/resources/PEM" / (std::to_string(resource) + ".pem"),
                      std::ios::trunc)
            << text;
    }
    // A workstation certificate WS-042 of `authority` ending at `not_after`, in files of its
    // own under the root.
    ClientCertificate workstation(const PemPair& authority, Clock::time_point not_after) {
        const PemPair pair = test_support::issue_client_certificate(
            authority, "WS-042", Clock::now() - std::chrono::hours(1), not_after);
        const std::string stem = (root_ / ("workstation-" + std::to_string(++made_))).string();
        std::ofstream(stem + ".pem") << pair.certificate;
        std::ofstream(stem + ".key") << pair.key;
        certificates_.push_back(pair.certificate);
        return {stem + ".pem", stem + ".key"};
    }
    // A connection as `certificate`, offering `session` when it is not empty, that opens
    // and signs in from `address`.
    Attempt attempt(const ClientCertificate& certificate, const std::string& session,
                    const std::string& address) {
        Attempt outcome;
        try {
            auto client = connect_as(root_, port_, certificate, session);
            outcome.resumed = client.resumed();
            outcome.replies = client.opening("Demo", "WS-042", address);
            outcome.replies += client.sign_in();
            outcome.session = client.session();
        } catch (const quorvane_client::ClientError&) {
            outcome.replies = "refused";
        }
        return outcome;
    }

    std::vector<std::string> certificates_;  // PEM of each workstation(), in order
    int made_ = 0;
};

// A certificate that holds resumes, under its own name; each ticket, from a full handshake or
// from a resumption, lives no longer than the certificate (and at most the 7,200 s that
// OpenSSL gives a session).
TEST_F(ClientCertificateResumption, AValidCertificateResumesWithTicketsThatEndWithIt) {
    const PemPair authority = test_support::make_certificate_authority("Workstation CA");
    const auto in_a_day = Clock::now() + std::chrono::hours(24);
    const auto service =
        start_requiring({authority}, test_support::make_crl(authority, {}, in_a_day));
    ASSERT_TRUE(service);
    const struct {
        const char* label;
        std::chrono::seconds ends_in;
        long longest_lifetime;
        long shortest_lifetime;
    } cases[] = {
        {"ends in ten days", std::chrono::hours(240), 7200, 7200},
        {"ends in an hour", std::chrono::hours(1), 3600, 3500},
    };
    int address = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ClientCertificate certificate = workstation(authority, Clock::now() + c.ends_in);
        const Attempt full = attempt(certificate, "", "192.0.2." + std::to_string(++address));
        EXPECT_FALSE(full.resumed);
        EXPECT_EQ(full.replies, "o00016\no\n");
        ASSERT_FALSE(full.session.empty()) << "the service sent no ticket";
        EXPECT_LE(ticket_lifetime(full.session), c.longest_lifetime);
        EXPECT_GE(ticket_lifetime(full.session), c.shortest_lifetime);

        const Attempt resumed =
            attempt(certificate, full.session, "192.0.2." + std::to_string(++address));
        EXPECT_TRUE(resumed.resumed);
        EXPECT_EQ(resumed.replies, "o00016\no\n");
        ASSERT_FALSE(resumed.session.empty());
        EXPECT_LE(ticket_lifetime(resumed.session), c.longest_lifetime);
        EXPECT_GE(ticket_lifetime(resumed.session), c.shortest_lifetime);
    }
    service->stop();
    EXPECT_EQ(rows_with("SignIn_Success"), 4);
    EXPECT_EQ(rows_with("HandshakeConnect_Error"), 0);
}

// A ticket taken while its certificate was accepted is not resumed once the certificate has
// ended, once a CRL read at a reload lists it, or once its CA's CRL has passed its next update;
// the client then makes a full handshake and is refused on its certificate. The client here
// offers each ticket whatever its lifetime says, as an attacker's would.
TEST_F(ClientCertificateResumption, ATicketDoesNotResumeOnceItsCertificateIsRefused) {
    const PemPair authority = test_support::make_certificate_authority("Workstation CA");
    const PemPair stale_authority = test_support::make_certificate_authority("Stale CA");
    const auto in_a_day = Clock::now() + std::chrono::hours(24);
    // Long enough for the start and the first handshakes on a busy machine.
    const auto soon = Clock::now() + std::chrono::seconds(8);
    const std::string stale_crl = test_support::make_crl(stale_authority, {}, soon);
    const auto service = start_requiring(
        {authority, stale_authority}, test_support::make_crl(authority, {}, in_a_day) + stale_crl);
    ASSERT_TRUE(service);

    const ClientCertificate ending = workstation(authority, soon);
    const ClientCertificate of_stale_ca = workstation(stale_authority, in_a_day);
    const Attempt ending_full = attempt(ending, "", "192.0.2.1");
    ASSERT_EQ(ending_full.replies, "o00016\no\n");
    const Attempt stale_full = attempt(of_stale_ca, "", "192.0.2.2");
    ASSERT_EQ(stale_full.replies, "o00016\no\n");
    // A resumption before the end hands out tickets that end with the certificate too.
    const Attempt ending_resumed = attempt(ending, ending_full.session, "192.0.2.3");
    ASSERT_TRUE(Clock::now() < soon) << "the machine was too slow for this test's timing";
    EXPECT_TRUE(ending_resumed.resumed);
    EXPECT_EQ(ending_resumed.replies, "o00016\no\n");
    for (const std::string& session : {ending_full.session, ending_resumed.session}) {
        EXPECT_LE(ticket_lifetime(session), 8);
    }

    // Certificate times are whole seconds, and the end's own second still counts.
    std::this_thread::sleep_until(soon + std::chrono::seconds(2));
    for (const std::string& session : {ending_full.session, ending_resumed.session}) {
        const Attempt after_end = attempt(ending, with_age_reset(session), "192.0.2.4");
        EXPECT_FALSE(after_end.resumed);
        EXPECT_EQ(after_end.replies, "refused");
    }
    const Attempt after_stale =
        attempt(of_stale_ca, with_age_reset(stale_full.session), "192.0.2.5");
    EXPECT_FALSE(after_stale.resumed);
    EXPECT_EQ(after_stale.replies, "refused");

    // Revoked: the CRL that lists the certificate is read at a reload.
    const ClientCertificate revoked = workstation(authority, in_a_day);
    const ClientCertificate kept = workstation(authority, in_a_day);
    const Attempt revoked_full = attempt(revoked, "", "192.0.2.6");
    ASSERT_EQ(revoked_full.replies, "o00016\no\n");
    write_pem(105, test_support::make_crl(authority, {certificates_[2]}, in_a_day) +
                       test_support::make_crl(stale_authority, {}, in_a_day));
    service->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] {
        return entries_with("information", "The credentials were reloaded") == 1;
    })) << testing::PrintToString(entries());
    const Attempt after_revocation = attempt(revoked, revoked_full.session, "192.0.2.7");
    EXPECT_FALSE(after_revocation.resumed);
    EXPECT_EQ(after_revocation.replies, "refused");
    // Beside them, a certificate that holds still resumes.
    const Attempt kept_full = attempt(kept, "", "192.0.2.8");
    const Attempt kept_resumed = attempt(kept, kept_full.session, "192.0.2.9");
    EXPECT_TRUE(kept_resumed.resumed);
    EXPECT_EQ(kept_resumed.replies, "o00016\no\n");

    service->stop();
    EXPECT_EQ(rows_with("HandshakeConnect_Error"), 4);
    EXPECT_EQ(rows_with("SignIn_Success"), 6);
}

// The start entry says which optional features are in force, so that an administrator sees
// at a glance what a start has put in place.
TEST_F(ClientCertificates, TheStartEntryListsTheOptionalFeaturesInForce) {
    const std::uint16_t metrics_port = free_port();
    char dword[9];
    std::snprintf(dword, sizeof dword, "%08x", metrics_port);
    const auto service = start_with(
        "\"ClientCertificates\"=dword:00000001\n"
        "\"KeepDays\"=dword:0000001e\n\"MetricsPort\"=dword:" +
        std::string(dword));
    ASSERT_TRUE(service);
    service->stop();
    const std::string expected = serving_entry("instance \"Demo\"", port_);
    EXPECT_EQ(entries_with("information",
                           expected.substr(17, expected.find("; client") - 17) +
                               "; client certificates: required; retention: rows older than 30 "
                               "days are removed (\"KeepDays\"); metrics: http://127.0.0.1:" +
                               std::to_string(metrics_port) + "/metrics."),
              1)
        << testing::PrintToString(entries());
}

// --- Reload: SIGHUP, which "systemctl reload" sends after its check --------------------------

// A client that verifies the server against `ca_pem` (written to a file under `root`).
quorvane_client::Connection connect_verifying(const TempRoot& root, std::uint16_t port,
                                              const std::string& ca_pem) {
    const std::filesystem::path file = root / "client/other-ca.pem";
    std::ofstream(file, std::ios::trunc) << ca_pem;
    quorvane_client::ClientOptions options;
    options.port = port;
    options.ca_file = file.string();
    options.timeout = 30s;
    return quorvane_client::Connection(options);
}

bool handshake_verifies(const TempRoot& root, std::uint16_t port) {
    try {
        connect(root, port).close();
        return true;
    } catch (const quorvane_client::ClientError&) {
        return false;
    }
}

TEST_F(ServiceProcessTest, AReloadPutsNewCredentialsInUseAndKeepsSignedInClients) {
    const auto service = start_demo();
    ASSERT_TRUE(service);
    auto signed_in = connect(root_, port_);
    ASSERT_EQ(signed_in.opening("Demo", "early", "10.0.0.1"), "o00016\n");
    ASSERT_EQ(signed_in.sign_in(), "o\n");

    const auto now = std::chrono::system_clock::now();
    const auto authority = test_support::make_certificate_authority("Renewal CA");
    test_support::install_server_credentials(
        root_.path(), test_support::issue_server_certificate(authority, "renewed.example", now - 1h,
                                                             now + 24h * 365));
    service->signal(SIGHUP);
    ASSERT_TRUE(eventually(
        [&] { return entries_with("information", "The credentials were reloaded: ") == 1; },
        kPatience))
        << testing::PrintToString(entries());
    EXPECT_EQ(entries_with("information", "the server certificate is now \"CN=renewed.example\""),
              1);

    // New handshakes are served with the new certificate: a client of the new CA gets
    // through, one that knows only the old CA does not.
    auto renewed = connect_verifying(root_, port_, authority.certificate);
    EXPECT_EQ(renewed.opening("Demo", "late", "10.0.0.2"), "o00016\n");
    EXPECT_EQ(renewed.sign_in(), "o\n");
    EXPECT_FALSE(handshake_verifies(root_, port_));
    // The refused handshake's row, before the rows that follow.
    const auto refused = [&] {
        const Lines now = rows("Demo");
        return std::find(now.begin(), now.end(), "||HandshakeConnect_Error|2") != now.end();
    };
    EXPECT_TRUE(eventually(refused, kPatience));
    // The client signed in before the reload keeps its session.
    EXPECT_EQ(signed_in.keep_alive(), "o\n");
    EXPECT_EQ(signed_in.sign_out(), "o\n");
    renewed.close();
    service->stop();
    EXPECT_EQ(rows("Demo"),
              (Lines{"||Service_Started|0", "10.0.0.1|early|SignIn_Success|1",
                     "10.0.0.2|late|SignIn_Success|2", "||HandshakeConnect_Error|2",
                     "10.0.0.1|early|SignOut_Success|1",
                     "10.0.0.2|late|SignOut_NetworkCommunication_Error|0", "||Service_Stopped|0"}));
}

// Files a reload cannot use leave the credentials in use as they were: the entry names the
// file and the cause in the words of a failed start, and clients are served on.
TEST_F(ServiceProcessTest, AReloadThatCannotUseTheFilesKeepsTheCredentialsInUse) {
    const auto service = start_demo();
    ASSERT_TRUE(service);
    const std::filesystem::path resources = root_ / "etc/quorvane/resources";
    const std::string pem = (resources / "PEM").string();
    const struct {
        const char* name;
        std::string file;      // broken, then put back
        std::string contents;  // empty: the file is removed
        std::string cause;
    } cases[] = {
        {"certificate missing", pem + "/101.pem", "",
         "use_certificate_chain: no certificate can be read from " + pem + "/101.pem"},
        {"passphrase wrong", (resources / "passphrase").string(), "Wr0ng-Pass\n",
         "use_private_key: the private key in " + pem +
             "/103.pem cannot be decrypted: the "
             "passphrase in " +
             (resources / "passphrase").string() + " is wrong"},
        {"key of another certificate", pem + "/103.pem",
         test_support::make_certificate_authority("unrelated").key,
         "use_private_key: the private key in " + pem +
             "/103.pem does not match the "
             "certificate in " +
             pem + "/101.pem"},
    };
    long failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ifstream original(c.file, std::ios::binary);
        const std::string kept{std::istreambuf_iterator<char>(original), {}};
        original.close();
        if (c.contents.empty()) {
            std::filesystem::remove(c.file);
        } else {
            std::ofstream(c.file, std::ios::trunc) << c.contents;
        }
        service->signal(SIGHUP);
        ++failures;
        ASSERT_TRUE(eventually(
            [&] {
                return entries_with("error", "The credentials cannot be reloaded: ") == failures;
            },
            kPatience))
            << testing::PrintToString(entries());
        EXPECT_EQ(entries_with("error", "The credentials cannot be reloaded: " + c.cause), 1)
            << testing::PrintToString(entries());
        EXPECT_TRUE(handshake_verifies(root_, port_)) << "the credentials in use were dropped";
        std::ofstream(c.file, std::ios::trunc) << kept;
    }
    EXPECT_EQ(entries_with("information", "The credentials were reloaded"), 0);
    service->stop();
}

// A certificate that ends within 30 days is warned about at start and at each reload; one
// that has ended is an error.
TEST_F(ServiceProcessTest, ACertificateNearItsEndIsWarnedAboutAtStartAndReload) {
    const auto now = std::chrono::system_clock::now();
    const auto authority = test_support::make_certificate_authority("Short CA");
    const struct {
        const char* name;
        std::chrono::system_clock::time_point not_after;
        std::string type;
        std::string text;
    } cases[] = {
        {"ten days left", now + 24h * 10 + 1h, "warning", " UTC, in 10 days. Put a renewed"},
        {"ended yesterday", now - 24h, "error", "\" expired on "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root_.event_log());
        std::filesystem::remove(root_ / "notify");
        test_support::install_server_credentials(
            root_.path(), test_support::issue_server_certificate(authority, "short.example",
                                                                 now - 24h * 60, c.not_after));
        const auto service = start_demo();
        ASSERT_TRUE(service);
        const std::string subject = "The server certificate \"CN=short.example\"";
        EXPECT_EQ(entries_with(c.type, subject), 1) << testing::PrintToString(entries());
        EXPECT_EQ(entries_with(c.type, c.text), 1) << testing::PrintToString(entries());
        service->signal(SIGHUP);
        EXPECT_TRUE(eventually([&] { return entries_with(c.type, subject) == 2; }, kPatience))
            << testing::PrintToString(entries());
        service->stop();
    }
}

}  // namespace
