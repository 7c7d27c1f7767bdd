// quorvane-loadgen: many concurrent TLS 1.3 clients of a running service on loopback, driven
// from one thread with Asio coroutines, so that thousands of connections cost no threads and
// the generator leaves the second core to the service.
//
// --workers N runs the clients on N threads instead (handshake and session scenarios), each
// with an I/O context and TLS context of its own and an equal share of the clients and of
// --concurrency; they start together and report one result. One thread makes the client's
// side of about 1,000 ECDSA handshakes a second, so a server faster than that needs more.
// The report gives the processor time of the service and of the generator over the run (and
// per handshake), which other work on the machine disturbs far less than the rate.
//
// Scenarios (--scenario):
//   handshake  connect, full TLS handshake, close_notify, wait for the server to close. Speaks
//              no protocol, so it also runs against any TLS server (openssl s_server).
//   session    connect, handshake, opening exchange, then --cycles times (sign-in,
//              --keepalives keep-alives, sign-out), close. With --start-together every client
//              waits after its opening exchange until all have got that far, so that the
//              rates of the cycles hold no handshakes (and neither does the service's
//              processor time over them, reported apart with --service-pid).
//   idle       connect, handshake, opening, sign-in, then hold the signed-in connection until
//              every client is in, read the service's resident memory, wait --hold-seconds,
//              sign out and close.
//   connect    connect over plain TCP and send nothing, so that no TLS handshake starts; once
//              every client is connected and the service holds a descriptor for each, read the
//              service's resident memory as idle does, wait --hold-seconds, check that the
//              service still holds every connection and close them all. The service ends a
//              connection whose handshake has not finished within its handshake bound (30 s at
//              this writing), so connecting, settling and holding must take less than that.
//   paced      connect, handshake, opening, sign-in; once every client is in, each sends one
//              keep-alive per --interval-ms at a random phase of its own for --duration
//              seconds, on a fixed schedule driven by timers, then signs out. A keep-alive's
//              latency counts from its send to its reply; how late each send timer fired is
//              reported apart (the generator's own delay), and so is every send held back
//              because the previous reply came after the send was due.
// --cert FILE --key FILE makes every client present that certificate, for a service that
// requires client certificates.
// --resume makes every client offer the newest session ticket the generator has received (from
// any earlier client) for resumption; the clients before the first ticket arrives make full
// handshakes. The report counts the handshakes that the server resumed.
// --steady N adds N clients that sign in first, send a keep-alive every
// --steady-interval-ms while the main group runs, then sign out; their latencies before the
// main group (baseline) and during it are reported apart; with --start-together "during"
// begins when the cycles start, so that it too holds no handshakes.
// --proxy-delay-ms MS sends every client through a TCP proxy inside the generator that holds
// each chunk MS in each direction (a round trip of twice that); the report says when the last
// sign-in reply arrived, counted from the start of the main group.
// --arrivals-per-s R starts the main group's clients at R per second instead of all at once.
// --stall-per-s R opens R plain connections per second that each send one byte of a TLS
// ClientHello (0x16) and then nothing, from --stall-lead-seconds before the main group until it
// ends; the service is expected to close them at its handshake bound. "signed_in" (connect to
// the sign-in's reply) is the figure to compare with and without them.
//
// Every run is bounded: each step by --step-timeout-ms, the whole run by --time-limit.
// The report ends with one line "RESULT key=value ..." for scripts.

#include <sys/resource.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/loadgen/delay_proxy.h"
#include "bench/loadgen/stats.h"
#include "client/quorvane_client.h"

namespace loadgen {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

enum class Scenario { handshake, session, idle, connect, paced };

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string ca_file;    // empty: the server is not verified
    std::string cert_file;  // with key_file: every client presents this certificate
    std::string key_file;
    bool resume = false;  // offer the newest session ticket received
    std::string instance;
    Scenario scenario = Scenario::session;
    std::size_t clients = 100;
    std::size_t concurrency = 64;  // connection set-ups in flight at once
    std::size_t cycles = 1;
    std::size_t keepalives = 0;
    bool start_together = false;
    double hold_seconds = 2;
    std::size_t steady = 0;
    unsigned steady_interval_ms = 100;
    double steady_warmup_seconds = 1;
    unsigned proxy_delay_ms = 0;    // 0: no proxy
    double arrivals_per_s = 0;      // 0: as fast as --concurrency allows
    double stall_per_s = 0;         // 0: no stalled connections
    double stall_lead_seconds = 1;  // the stalls run alone this long first
    unsigned interval_ms = 100;     // paced: each client's time between keep-alives
    double duration_seconds = 20;   // paced: how long the keep-alives go on
    long service_pid = 0;
    unsigned step_timeout_ms = 30000;
    double time_limit_seconds = 120;
    std::string tag;  // makes client addresses unique across runs
    std::size_t workers = 1;
};

const char* const usage_text =
    "usage: quorvane-loadgen --port N [--host 127.0.0.1] [--ca FILE] [--instance NAME]\n"
    "         [--cert FILE --key FILE] [--resume]\n"
    "         [--scenario handshake|session|idle|connect|paced] [--clients N]\n"
    "         [--concurrency N] [--cycles N] [--keepalives N] [--start-together]\n"
    "         [--hold-seconds S] [--steady N] [--steady-interval-ms MS]\n"
    "         [--steady-warmup-seconds S] [--interval-ms MS] [--duration S]\n"
    "         [--proxy-delay-ms MS] [--arrivals-per-s R] [--stall-per-s R]\n"
    "         [--stall-lead-seconds S]\n"
    "         [--service-pid PID] [--step-timeout-ms MS] [--time-limit S] [--tag TEXT]\n"
    "         [--workers N]\n";

Options parse_options(int argc, char** argv) {
    Options o;
    o.tag = std::to_string(::getpid());
    auto need = [&](int& i) -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    auto number = [&](int& i) -> unsigned long long {
        std::string flag = argv[i];
        std::string text = need(i);
        std::size_t used = 0;
        unsigned long long value = 0;
        try {
            value = std::stoull(text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != text.size() || text.empty() || text[0] == '-')
            throw std::invalid_argument(flag + " wants a whole number, not \"" + text + "\"");
        return value;
    };
    auto decimal = [&](int& i) -> double {  // seconds or a rate: a number, 0 or more
        std::string flag = argv[i];
        std::string text = need(i);
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(value >= 0) || value > 1e9)
            throw std::invalid_argument(flag + " wants a number of 0 or more, not \"" + text +
                                        "\"");
        return value;
    };
    auto scenario = [&](int& i) {
        std::string name = need(i);
        if (name == "handshake") return Scenario::handshake;
        if (name == "session") return Scenario::session;
        if (name == "idle") return Scenario::idle;
        if (name == "connect") return Scenario::connect;
        if (name == "paced") return Scenario::paced;
        throw std::invalid_argument("unknown scenario \"" + name + "\"");
    };
    const std::map<std::string, std::function<void(int&)>> flags = {
        {"--host", [&](int& i) { o.host = need(i); }},
        {"--port",
         [&](int& i) {
             auto port = number(i);
             if (port == 0 || port > 65535) throw std::invalid_argument("--port must be 1..65535");
             o.port = static_cast<unsigned short>(port);
         }},
        {"--ca", [&](int& i) { o.ca_file = need(i); }},
        {"--cert", [&](int& i) { o.cert_file = need(i); }},
        {"--key", [&](int& i) { o.key_file = need(i); }},
        {"--resume", [&](int&) { o.resume = true; }},
        {"--instance", [&](int& i) { o.instance = need(i); }},
        {"--scenario", [&](int& i) { o.scenario = scenario(i); }},
        {"--clients", [&](int& i) { o.clients = number(i); }},
        {"--concurrency", [&](int& i) { o.concurrency = number(i); }},
        {"--cycles", [&](int& i) { o.cycles = number(i); }},
        {"--keepalives", [&](int& i) { o.keepalives = number(i); }},
        {"--start-together", [&](int&) { o.start_together = true; }},
        {"--hold-seconds", [&](int& i) { o.hold_seconds = decimal(i); }},
        {"--steady", [&](int& i) { o.steady = number(i); }},
        {"--steady-interval-ms", [&](int& i) { o.steady_interval_ms = number(i); }},
        {"--steady-warmup-seconds", [&](int& i) { o.steady_warmup_seconds = decimal(i); }},
        {"--interval-ms",
         [&](int& i) {
             o.interval_ms = number(i);
             if (o.interval_ms == 0) throw std::invalid_argument("--interval-ms must be 1 or more");
         }},
        {"--duration", [&](int& i) { o.duration_seconds = decimal(i); }},
        {"--proxy-delay-ms", [&](int& i) { o.proxy_delay_ms = number(i); }},
        {"--arrivals-per-s", [&](int& i) { o.arrivals_per_s = decimal(i); }},
        {"--stall-per-s", [&](int& i) { o.stall_per_s = decimal(i); }},
        {"--stall-lead-seconds", [&](int& i) { o.stall_lead_seconds = decimal(i); }},
        {"--service-pid", [&](int& i) { o.service_pid = static_cast<long>(number(i)); }},
        {"--step-timeout-ms", [&](int& i) { o.step_timeout_ms = number(i); }},
        {"--time-limit", [&](int& i) { o.time_limit_seconds = decimal(i); }},
        {"--tag", [&](int& i) { o.tag = need(i); }},
        {"--workers", [&](int& i) { o.workers = number(i); }},
    };
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << usage_text;
            std::exit(0);
        }
        auto handler = flags.find(flag);
        if (handler == flags.end()) throw std::invalid_argument("unknown option \"" + flag + "\"");
        handler->second(i);
    }
    if (o.port == 0) throw std::invalid_argument("--port is required");
    if (o.concurrency == 0) throw std::invalid_argument("--concurrency must be at least 1");
    if (o.instance.size() > 999) throw std::invalid_argument("--instance is over 999 bytes");
    if (o.workers == 0 || o.workers > 64) throw std::invalid_argument("--workers must be 1..64");
    if (o.workers > 1) {
        // The workers share nothing while they run: each scenario step that waits for every
        // client, or a schedule of its own (steady clients, arrivals, stalls, the proxy), would
        // need one across them.
        if (o.scenario != Scenario::handshake && o.scenario != Scenario::session)
            throw std::invalid_argument("--workers goes with the handshake and session scenarios");
        if (o.start_together || o.steady || o.arrivals_per_s > 0 || o.stall_per_s > 0 ||
            o.proxy_delay_ms)
            throw std::invalid_argument(
                "--workers does not go with --start-together, --steady, --arrivals-per-s, "
                "--stall-per-s or --proxy-delay-ms");
        if (o.concurrency < o.workers)
            throw std::invalid_argument("--concurrency must be at least --workers");
    }
    return o;
}

// Reads one "Name:   N kB" line of /proc/<pid>/status; nullopt when the process or the line
// is gone.
std::optional<long> proc_status_kib(long pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            line[key.size()] == ':')
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return std::nullopt;
}

// Scheduling time of every thread of process `pid` so far, from /proc/<pid>/task/*/schedstat:
// time on a CPU and time runnable but waiting for one (in the run queue).
struct CpuTimes {
    double running_ms = 0;
    double waiting_ms = 0;
};
std::optional<CpuTimes> proc_cpu_times(long pid) {
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
    if (ec) return std::nullopt;
    CpuTimes total;
    for (auto end = std::filesystem::directory_iterator(); tasks != end; tasks.increment(ec)) {
        if (ec) return std::nullopt;
        std::ifstream in(tasks->path() / "schedstat");
        double running_ns = 0, waiting_ns = 0;
        if (in >> running_ns >> waiting_ns) {  // a thread that ended meanwhile has none
            total.running_ms += running_ns / 1e6;
            total.waiting_ms += waiting_ns / 1e6;
        }
    }
    return total;
}

// Counts the open descriptors of process `pid`; nullopt when they cannot be listed.
std::optional<long> proc_open_files(long pid) {
    std::error_code ec;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return std::nullopt;
    long count = 0;
    for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(ec)) {
        if (ec) return std::nullopt;
        ++count;
    }
    return count;
}

// Reply text with its line feed shown, for failure causes.
std::string printable(const std::string& text) {
    std::string out;
    for (char ch : text) out += (ch == '\n') ? std::string("\\n") : std::string(1, ch);
    return out;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A steady-clock instant as local wall-clock time with microseconds, as strace -tt prints it,
// so that a slow request can be found in a trace of the service.
std::string wall_clock(Clock::time_point t) {
    auto wall = std::chrono::system_clock::now() +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06lld", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<long long>(micros % 1000000));
    return text;
}

// --resume: the newest session that carries a ticket, shared by every client of a worker. Each
// worker runs on one thread and OpenSSL calls remember_ticket() on the thread of the
// handshake, so one variable per thread serves.
using Ticket = std::shared_ptr<SSL_SESSION>;
Ticket& newest_ticket() {
    thread_local Ticket newest;
    return newest;
}
// OpenSSL's callback for each new session of a connection; keeps it (returns 1: ours now).
int remember_ticket(SSL*, SSL_SESSION* session) {
    if (SSL_SESSION_is_resumable(session) != 1) {
        SSL_SESSION_free(session);
    } else {
        newest_ticket() = Ticket(session, SSL_SESSION_free);
    }
    return 1;
}

// One client connection. Owned by the coroutine that drives it.
struct Client {
    Client(asio::io_context& io, asio::ssl::context& tls) : stream(io, tls), timer(io) {}
    SslStream stream;
    asio::steady_timer timer;  // steady clients: the pause between keep-alives
    std::string opening;
    std::string reply;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point started{};  // when its connect began
    bool timed_out = false;
    bool main_group = true;  // false for the steady clients
    bool signed_in = false;  // its first sign-in has been answered
};

class LoadRun {
public:
    LoadRun(asio::io_context& io, asio::ssl::context& tls, Options options)
        : io_(io),
          tls_(tls),
          o_(std::move(options)),
          hold_(io),
          settle_(io),
          sweep_(io),
          limit_(io),
          arrivals_(io),
          stall_timer_(io),
          rng_(std::random_device{}()) {
        tcp::resolver resolver(io_);
        endpoint_ = *resolver.resolve(o_.host, std::to_string(o_.port)).begin();
        if (!endpoint_.address().is_loopback())
            throw std::invalid_argument(
                "the load generator talks to loopback addresses only, not " +
                endpoint_.address().to_string());
        if (o_.proxy_delay_ms > 0) {
            proxy_ = std::make_unique<DelayProxy>(io_, endpoint_,
                                                  std::chrono::milliseconds(o_.proxy_delay_ms));
            endpoint_ = proxy_->endpoint();
        }
        hold_.expires_at(Clock::time_point::max());
    }

    void start() {
        if (o_.service_pid) {
            rss_start_ = proc_status_kib(o_.service_pid, "VmRSS");
            files_start_ = proc_open_files(o_.service_pid);
        }
        sample_memory();
        arm_sweep();
        limit_.expires_after(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(o_.time_limit_seconds)));
        limit_.async_wait([this](std::error_code ec) {
            if (!ec) abort_run();
        });
        if (o_.stall_per_s > 0) start_stalls();
        if (o_.steady == 0 && o_.stall_per_s > 0) {
            settle_.expires_after(std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(o_.stall_lead_seconds)));
            settle_.async_wait([this](std::error_code ec) {
                if (!ec && !aborted_) start_main_group();
            });
        } else if (o_.steady == 0) {
            start_main_group();
        } else {
            for (std::size_t i = 0; i < o_.steady; ++i)
                enqueue([this, i] { spawn(steady_client(i)); });
        }
    }

    // Processor time over the whole run, measured around it by main().
    struct Cost {
        std::optional<double> service_ms;  // the service's threads (--service-pid)
        double generator_ms = 0;           // every thread of this process
    };
    void print_report(std::ostream& out, const Cost& cost) const;
    int exit_code() const { return (aborted_ || stats_.failure_total() > 0) ? 3 : 0; }

    // Takes in the figures of `other`, another worker of the same run that has finished, so
    // that this one reports the whole run: counts add up, the run's span reaches from the
    // earliest start to the latest end.
    void absorb(const LoadRun& other) {
        stats_.absorb(other.stats_);
        auto earliest = [](Clock::time_point& mine, Clock::time_point theirs) {
            if (theirs != Clock::time_point{} && (mine == Clock::time_point{} || theirs < mine))
                mine = theirs;
        };
        auto latest = [](Clock::time_point& mine, Clock::time_point theirs) {
            mine = std::max(mine, theirs);
        };
        o_.clients += other.o_.clients;
        o_.concurrency += other.o_.concurrency;
        main_started_ = main_started_ || other.main_started_;
        aborted_ = aborted_ || other.aborted_;
        main_ok_ += other.main_ok_;
        main_failed_ += other.main_failed_;
        main_handshakes_ += other.main_handshakes_;
        resumed_ += other.resumed_;
        rows_ += other.rows_;
        earliest(main_start_, other.main_start_);
        latest(main_end_, other.main_end_);
        latest(last_main_handshake_, other.last_main_handshake_);
        earliest(first_main_request_, other.first_main_request_);
        latest(last_main_reply_, other.last_main_reply_);
        latest(last_sign_in_, other.last_sign_in_);
        rss_peak_ = std::max(rss_peak_, other.rss_peak_);
        if (other.hwm_ && (!hwm_ || *other.hwm_ > *hwm_)) hwm_ = other.hwm_;
    }

private:
    // --- launching: at most o_.concurrency connection set-ups in flight ---
    void enqueue(std::function<void()> launch) {
        pending_.push_back(std::move(launch));
        launch_more();
    }
    void launch_more() {
        while (!aborted_ && setups_in_flight_ < o_.concurrency && !pending_.empty()) {
            auto launch = std::move(pending_.front());
            pending_.pop_front();
            ++setups_in_flight_;
            launch();
        }
    }
    void setup_finished() {
        --setups_in_flight_;
        launch_more();
    }
    void spawn(awaitable<void> body) {
        ++live_;
        asio::co_spawn(io_, std::move(body), [this](std::exception_ptr error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    stats_.fail(Kind::connect, std::string("internal error: ") + e.what());
                }
            }
            --live_;
            maybe_finish();
        });
    }

    void start_main_group() {
        main_start_ = Clock::now();
        main_started_ = true;
        if (o_.clients == 0) {
            main_group_done();
            return;
        }
        if (o_.arrivals_per_s > 0) {
            arrive_at_rate(0);
            return;
        }
        for (std::size_t i = 0; i < o_.clients; ++i) enqueue([this, i] { spawn(main_client(i)); });
    }

    // --arrivals-per-s: starts main client `index` now and arms the timer for the next one, on
    // a schedule counted from the start of the main group, so that delays do not add up.
    void arrive_at_rate(std::size_t index) {
        if (aborted_) return;
        ++setups_in_flight_;  // set_up() counts it off again
        spawn(main_client(index));
        if (index + 1 >= o_.clients) return;
        arrivals_.expires_at(
            main_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              double(index + 1) / o_.arrivals_per_s)));
        arrivals_.async_wait([this, index](std::error_code ec) {
            if (!ec) arrive_at_rate(index + 1);
        });
    }

    // --- stalled connections: plain TCP, one byte of a ClientHello, then silence ---
    void start_stalls() {
        rlimit limit{};
        std::size_t files = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            files = limit.rlim_cur;
        std::size_t reserved = o_.clients + o_.steady + 200;
        stall_budget_ = files > reserved ? files - reserved : 0;
        stall_start_ = Clock::now();
        open_due_stalls();
    }
    // Opens every stalled connection due by now, then waits for the next one's time.
    void open_due_stalls() {
        if (stalls_stopped_) return;
        auto due = [this](std::size_t k) {
            return stall_start_ + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(double(k) / o_.stall_per_s));
        };
        for (auto now = Clock::now(); due(stalls_due_) <= now; ++stalls_due_) {
            if (stallers_.size() >= stall_budget_) {
                ++stalls_refused_;
                continue;
            }
            spawn(stalled_connection());
        }
        stall_timer_.expires_at(due(stalls_due_));
        stall_timer_.async_wait([this](std::error_code ec) {
            if (!ec) open_due_stalls();
        });
    }
    awaitable<void> stalled_connection() {
        tcp::socket socket(io_);
        stallers_.insert(&socket);
        stalls_open_max_ = std::max(stalls_open_max_, stallers_.size());
        auto [connect_ec] = co_await socket.async_connect(endpoint_, use_tuple);
        if (connect_ec) {
            if (!stalls_stopped_) ++stalls_failed_;
        } else {
            ++stalls_opened_;
            std::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            const unsigned char handshake_record = 0x16;  // the first byte of a ClientHello
            auto [write_ec, written] =
                co_await asio::async_write(socket, asio::buffer(&handshake_record, 1), use_tuple);
            auto stalled_at = Clock::now();
            if (!write_ec) {
                // Nothing more is sent; whatever comes back (an alert or the end) is the service
                // giving up on the connection.
                unsigned char byte = 0;
                co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
            }
            if (!stalls_stopped_)
                stall_held_s_.push_back(seconds_between(stalled_at, Clock::now()));
        }
        stallers_.erase(&socket);
    }
    void stop_stalls() {
        stalls_stopped_ = true;
        stall_timer_.cancel();
        for (tcp::socket* socket : stallers_) {
            std::error_code ignored;
            socket->close(ignored);
        }
    }

    // --- one client's steps ---
    // The client stays listed for the watchdog for exactly as long as it exists, however its
    // coroutine ends.
    std::shared_ptr<Client> make_client() {
        std::shared_ptr<Client> client(new Client(io_, tls_), [this](Client* gone) {
            clients_.erase(gone);
            delete gone;
        });
        clients_.insert(client.get());
        return client;
    }
    void forget(Client& client) {
        std::error_code ignored;
        client.stream.lowest_layer().close(ignored);
    }
    void arm_step(Client& client) {
        client.deadline = Clock::now() + std::chrono::milliseconds(o_.step_timeout_ms);
    }
    std::string cause(const Client& client, const std::error_code& ec) const {
        if (client.timed_out)
            return "no answer within " + std::to_string(o_.step_timeout_ms) + " ms";
        if (aborted_) return "run stopped at the time limit";
        return ec.message();
    }

    // Connect and, except for the main group of the connect scenario, handshake; records both
    // latencies and any failure. Calls setup_finished().
    awaitable<bool> set_up(Client& client) {
        bool ok = false;
        arm_step(client);
        auto t0 = Clock::now();
        client.started = t0;
        auto [connect_ec] =
            co_await client.stream.lowest_layer().async_connect(endpoint_, use_tuple);
        auto t1 = Clock::now();
        if (connect_ec) {
            stats_.fail(Kind::connect, cause(client, connect_ec));
        } else {
            stats_.record(Kind::connect, t0, t1);
            std::error_code ignored;
            client.stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
            ok = (o_.scenario == Scenario::connect && client.main_group) ||
                 co_await handshake(client, t1);
        }
        client.deadline = Clock::time_point::max();
        setup_finished();
        co_return ok && !aborted_;
    }

    awaitable<bool> handshake(Client& client, Clock::time_point connected) {
        arm_step(client);
        if (o_.resume) {
            if (const Ticket ticket = newest_ticket()) {
                SSL_set_session(client.stream.native_handle(), ticket.get());
            }
        }
        auto [ec] =
            co_await client.stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
        auto done = Clock::now();
        if (ec) {
            stats_.fail(Kind::handshake, cause(client, ec));
            co_return false;
        }
        stats_.record(Kind::handshake, connected, done);
        if (SSL_session_reused(client.stream.native_handle()) == 1) ++resumed_;
        if (client.main_group) {
            ++main_handshakes_;
            last_main_handshake_ = done;
        }
        co_return true;
    }

    // Sends one request and reads its one-line reply; a reply other than `expected` is a
    // failure named after the reply.
    awaitable<bool> request(Client& client, std::string_view bytes, std::string_view expected,
                            Kind kind) {
        if (aborted_) co_return false;
        arm_step(client);
        auto sent = Clock::now();
        auto [write_ec, written] =
            co_await asio::async_write(client.stream, asio::buffer(bytes), use_tuple);
        if (write_ec) {
            stats_.fail(kind, "write: " + cause(client, write_ec));
            co_return false;
        }
        client.reply.clear();
        auto [read_ec, length] = co_await asio::async_read_until(
            client.stream, asio::dynamic_buffer(client.reply), '\n', use_tuple);
        auto done = Clock::now();
        client.deadline = Clock::time_point::max();
        if (read_ec) {
            stats_.fail(kind, "read: " + cause(client, read_ec));
            co_return false;
        }
        if (client.reply != expected) {
            stats_.fail(kind, "reply \"" + printable(client.reply) + "\"");
            co_return false;
        }
        stats_.record(kind, sent, done);
        if (kind == Kind::sign_in && client.main_group && !client.signed_in) {
            client.signed_in = true;
            stats_.record(Kind::signed_in, client.started, done);
            last_sign_in_ = done;
        }
        if (client.main_group) {
            if (first_main_request_ == Clock::time_point{}) first_main_request_ = sent;
            last_main_reply_ = done;
            if (kind == Kind::sign_in || kind == Kind::sign_out) ++rows_;
        }
        co_return true;
    }

    std::string address(char group, std::size_t index) const {
        return "lg" + o_.tag + "-" + group + std::to_string(index);
    }

    awaitable<void> main_client(std::size_t index) {
        auto client = make_client();
        client->opening = quorvane_client::encode_opening_request(
            o_.instance, "loadgen-" + std::to_string(index), address('m', index));
        bool ok = co_await set_up(*client);
        if (ok) {
            switch (o_.scenario) {
                case Scenario::handshake:
                    ok = co_await close_after_handshake(*client);
                    break;
                case Scenario::session:
                    ok = co_await session_body(*client);
                    break;
                case Scenario::idle:
                    ok = co_await idle_body(*client);
                    break;
                case Scenario::connect:
                    ok = co_await connect_body(*client);
                    break;
                case Scenario::paced:
                    ok = co_await paced_body(*client);
                    break;
            }
        } else if (o_.scenario == Scenario::idle || o_.scenario == Scenario::connect) {
            client_established();
        } else if ((o_.scenario == Scenario::session && o_.start_together) ||
                   o_.scenario == Scenario::paced) {
            arrive();
        }
        forget(*client);
        ok ? ++main_ok_ : ++main_failed_;
        if (main_ok_ + main_failed_ == o_.clients) main_group_done();
    }

    awaitable<bool> close_after_handshake(Client& client) {
        // close_notify, then wait for the server to end the connection: the server has then
        // finished its side of the handshake (session tickets included).
        arm_step(client);
        auto [ec] = co_await client.stream.async_shutdown(use_tuple);
        client.deadline = Clock::time_point::max();
        if (client.timed_out || aborted_) {
            stats_.fail(Kind::handshake, "close: " + cause(client, ec));
            co_return false;
        }
        co_return true;
    }

    awaitable<bool> session_body(Client& client) {
        bool opened = co_await request(client, client.opening, "o00016\n", Kind::opening);
        if (o_.start_together) {
            arrive();
            // Released by arrive() of the last client, through the hold timer.
            if (opened && arrived_ < o_.clients) co_await hold_.async_wait(use_tuple);
        }
        if (!opened || aborted_) co_return false;
        for (std::size_t c = 0; c < o_.cycles; ++c) {
            if (!co_await request(client, "4", "o\n", Kind::sign_in)) co_return false;
            for (std::size_t k = 0; k < o_.keepalives; ++k)
                if (!co_await request(client, "5", "o\n", Kind::keep_alive)) co_return false;
            if (!co_await request(client, "6", "o\n", Kind::sign_out)) co_return false;
        }
        co_return true;
    }

    // Signs in, waits until every client is in, then sends its keep-alives on a fixed schedule
    // (a random phase, then one per interval) until the duration is over, and signs out. The
    // schedule does not slip: a send held back by a late reply goes at once, and the next
    // keeps its own time.
    awaitable<bool> paced_body(Client& client) {
        bool ok = co_await request(client, client.opening, "o00016\n", Kind::opening) &&
                  co_await request(client, "4", "o\n", Kind::sign_in);
        arrive();
        if (ok && arrived_ < o_.clients) co_await hold_.async_wait(use_tuple);
        if (!ok || aborted_) co_return false;
        const auto interval =
            std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(o_.interval_ms));
        const auto end = cycles_start_ + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(o_.duration_seconds));
        std::uniform_int_distribution<Clock::rep> phase(0, interval.count() - 1);
        for (auto due = cycles_start_ + Clock::duration(phase(rng_)); due < end; due += interval) {
            if (Clock::now() >= due) {
                ++paced_held_back_;
            } else {
                client.timer.expires_at(due);
                co_await client.timer.async_wait(use_tuple);
                if (aborted_) co_return false;
                stats_.record(Kind::timer_late, due, Clock::now());
            }
            if (!co_await request(client, "5", "o\n", Kind::paced_keep_alive)) co_return false;
        }
        co_return co_await request(client, "6", "o\n", Kind::sign_out);
    }

    awaitable<bool> idle_body(Client& client) {
        bool ok = co_await request(client, client.opening, "o00016\n", Kind::opening) &&
                  co_await request(client, "4", "o\n", Kind::sign_in);
        if (!co_await held(ok, Kind::sign_out)) co_return false;
        co_return co_await request(client, "6", "o\n", Kind::sign_out);
    }

    awaitable<bool> connect_body(Client& client) {
        if (!co_await held(true, Kind::connect)) co_return false;
        // Still held by the service: nothing to read and no end of stream.
        auto& socket = client.stream.next_layer();
        std::error_code ec;
        char byte = 0;
        socket.non_blocking(true, ec);
        if (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
        if (ec == asio::error::would_block) co_return true;
        stats_.fail(Kind::connect, "not held until the release: " +
                                       (ec ? ec.message() : std::string("the service sent data")));
        co_return false;
    }

    // Idle and connect scenarios: counts the client as held when `ok`, then waits with every
    // other held client on the one hold timer, which is cancelled once the service's memory
    // has been read and the hold is over. False when the client is not held or the run
    // stopped meanwhile (then `next`, the step that follows the hold, is a failure).
    awaitable<bool> held(bool ok, Kind next) {
        if (ok) ++held_;
        client_established();
        if (!ok) co_return false;
        co_await hold_.async_wait(use_tuple);
        if (aborted_) {
            stats_.fail(next, "not done: the run stopped at the time limit");
            co_return false;
        }
        co_return true;
    }

    // --start-together: once every client has finished (or failed) its opening exchange, the
    // cycles start, and the request and row rates are measured from then on.
    void arrive() {
        if (++arrived_ != o_.clients) return;
        cycles_start_ = Clock::now();
        first_main_request_ = cycles_start_;
        if (o_.service_pid) cycles_service_start_ = proc_cpu_times(o_.service_pid);
        hold_.cancel();
        if (o_.scenario == Scenario::paced) measure_paced_cpu();
    }

    // The paced scenario: how long the service's threads and the generator's ran and how long
    // they waited for a CPU, over the keep-alives' duration (a busy machine makes both wait).
    void measure_paced_cpu() {
        auto read = [this] {
            return std::pair(o_.service_pid ? proc_cpu_times(o_.service_pid) : std::nullopt,
                             proc_cpu_times(::getpid()));
        };
        auto start = read();
        settle_.expires_at(cycles_start_ + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(o_.duration_seconds)));
        settle_.async_wait([this, start, read](std::error_code ec) {
            if (ec) return;
            auto end = read();
            auto difference = [](const std::optional<CpuTimes>& a,
                                 const std::optional<CpuTimes>& b) -> std::optional<CpuTimes> {
                if (!a || !b) return std::nullopt;
                return CpuTimes{b->running_ms - a->running_ms, b->waiting_ms - a->waiting_ms};
            };
            paced_service_cpu_ = difference(start.first, end.first);
            paced_own_cpu_ = difference(start.second, end.second);
        });
    }

    void client_established() {
        if (++established_ != o_.clients) return;
        // A signed-in client has been accepted; a connected one may still wait in the
        // listener's queue.
        if (o_.scenario == Scenario::connect) {
            wait_accepted(Clock::now() + std::chrono::milliseconds(o_.step_timeout_ms));
        } else {
            settle_and_read_memory();
        }
    }

    // Waits until the service holds a descriptor for every held connection, checking every
    // 100 ms, for one step's time at most; then reads its memory all the same.
    void wait_accepted(Clock::time_point until) {
        auto files = o_.service_pid ? proc_open_files(o_.service_pid) : std::nullopt;
        long accepted = (files && files_start_) ? *files - *files_start_ : long(held_);
        if (accepted >= long(held_) || Clock::now() >= until) {
            if (accepted < long(held_))
                stats_.fail(Kind::connect, "the service took " + std::to_string(accepted) + " of " +
                                               std::to_string(held_) + " connections within " +
                                               std::to_string(o_.step_timeout_ms) + " ms");
            settle_and_read_memory();
            return;
        }
        settle_.expires_after(std::chrono::milliseconds(100));
        settle_.async_wait([this, until](std::error_code ec) {
            if (!ec && !aborted_) wait_accepted(until);
        });
    }

    void settle_and_read_memory() {
        // All in: let the service settle, read its memory, hold, then release everyone.
        settle_.expires_after(std::chrono::seconds(1));
        settle_.async_wait([this](std::error_code ec) {
            if (ec || aborted_) return;
            if (o_.service_pid) rss_held_ = proc_status_kib(o_.service_pid, "VmRSS");
            sample_memory();
            settle_.expires_after(std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(o_.hold_seconds)));
            settle_.async_wait([this](std::error_code ec2) {
                if (!ec2) hold_.cancel();
            });
        });
    }

    awaitable<void> steady_client(std::size_t index) {
        auto client = make_client();
        client->main_group = false;
        client->opening = quorvane_client::encode_opening_request(
            o_.instance, "steady-" + std::to_string(index), address('s', index));
        bool ok = co_await set_up(*client) &&
                  co_await request(*client, client->opening, "o00016\n", Kind::opening) &&
                  co_await request(*client, "4", "o\n", Kind::sign_in);
        steady_signed_in();
        while (ok && !main_finished_ && !aborted_) {
            ok = co_await request(*client, "5", "o\n", Kind::steady_keep_alive);
            if (!ok || main_finished_) break;
            client->timer.expires_after(std::chrono::milliseconds(o_.steady_interval_ms));
            co_await client->timer.async_wait(use_tuple);
        }
        if (ok && !aborted_) co_await request(*client, "6", "o\n", Kind::sign_out);
        forget(*client);
    }

    void steady_signed_in() {
        if (++steady_ready_ != o_.steady) return;
        // A quiet spell first, so that the steady clients' latency has a baseline.
        steady_ready_at_ = Clock::now();
        settle_.expires_after(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(o_.steady_warmup_seconds)));
        settle_.async_wait([this](std::error_code ec) {
            if (!ec && !aborted_) start_main_group();
        });
    }

    void main_group_done() {
        if (main_finished_) return;
        main_end_ = Clock::now();
        main_finished_ = true;
        // --start-together: the service's processor time over the cycles alone, without the
        // handshakes and openings before them (an RSA handshake costs as much as hundreds of
        // requests, and its cost varies with what else the machine runs).
        if (cycles_service_start_) {
            if (const auto end = proc_cpu_times(o_.service_pid))
                cycles_service_ms_ = end->running_ms - cycles_service_start_->running_ms;
        }
        stop_stalls();
        arrivals_.cancel();
        // Wake the steady clients from their pause so that they sign out now.
        for (Client* client : clients_) client->timer.cancel();
        maybe_finish();
    }

    void maybe_finish() {
        if (live_ != 0 || !(main_finished_ || aborted_)) return;
        finished_ = true;
        if (o_.service_pid) hwm_ = proc_status_kib(o_.service_pid, "VmHWM");
        sample_memory();
        sweep_.cancel();
        limit_.cancel();
        settle_.cancel();
        hold_.cancel();
        if (proxy_) proxy_->stop();
    }

    // --- watchdog, memory sampling and the time limit ---
    void arm_sweep() {
        sweep_.expires_after(std::chrono::milliseconds(100));
        sweep_.async_wait([this](std::error_code ec) {
            if (ec || finished_) return;
            auto now = Clock::now();
            for (Client* client : clients_) {
                if (client->deadline < now && !client->timed_out) {
                    client->timed_out = true;
                    std::error_code ignored;
                    client->stream.lowest_layer().close(ignored);
                }
            }
            sample_memory();
            arm_sweep();
        });
    }
    void sample_memory() {
        if (!o_.service_pid) return;
        if (auto rss = proc_status_kib(o_.service_pid, "VmRSS"); rss && *rss > rss_peak_)
            rss_peak_ = *rss;
    }
    void abort_run() {
        if (finished_) return;
        aborted_ = true;
        pending_.clear();
        for (Client* client : clients_) {
            std::error_code ignored;
            client->stream.lowest_layer().close(ignored);
            client->timer.cancel();
        }
        hold_.cancel();
        settle_.cancel();
        main_group_done();
    }

    asio::io_context& io_;
    asio::ssl::context& tls_;
    Options o_;
    tcp::endpoint endpoint_;
    Stats stats_;

    asio::steady_timer hold_;         // idle clients wait on it
    asio::steady_timer settle_;       // warm-up, settle and hold pauses
    asio::steady_timer sweep_;        // watchdog and memory sampling
    asio::steady_timer limit_;        // the whole run's time limit
    asio::steady_timer arrivals_;     // --arrivals-per-s: the next main client's start
    asio::steady_timer stall_timer_;  // --stall-per-s: the next stalled connection's start
    std::mt19937_64 rng_;             // the paced clients' phases
    std::unique_ptr<DelayProxy> proxy_;

    std::deque<std::function<void()>> pending_;
    std::size_t setups_in_flight_ = 0;
    std::size_t live_ = 0;
    std::unordered_set<Client*> clients_;

    bool main_started_ = false;
    bool main_finished_ = false;
    bool aborted_ = false;
    bool finished_ = false;
    std::size_t main_ok_ = 0;
    std::size_t main_failed_ = 0;
    std::size_t main_handshakes_ = 0;
    std::size_t resumed_ = 0;  // handshakes the server resumed from a ticket
    std::size_t rows_ = 0;
    std::size_t established_ = 0;
    std::size_t arrived_ = 0;
    std::size_t held_ = 0;
    std::size_t steady_ready_ = 0;
    std::size_t paced_held_back_ = 0;
    std::optional<CpuTimes> paced_service_cpu_;  // over the paced keep-alives' duration
    std::optional<CpuTimes> paced_own_cpu_;
    std::optional<CpuTimes> cycles_service_start_;  // --start-together: when the cycles began
    std::optional<double> cycles_service_ms_;       // and the service's time over them

    std::unordered_set<tcp::socket*> stallers_;  // stalled connections open now
    std::size_t stall_budget_ = 0;               // descriptors they may take
    std::size_t stalls_due_ = 0;
    std::size_t stalls_opened_ = 0;
    std::size_t stalls_failed_ = 0;
    std::size_t stalls_refused_ = 0;
    std::size_t stalls_open_max_ = 0;
    bool stalls_stopped_ = false;
    std::vector<double> stall_held_s_;  // how long the service kept each one it ended
    Clock::time_point stall_start_{};
    Clock::time_point last_sign_in_{};

    Clock::time_point steady_ready_at_{};
    Clock::time_point main_start_{};
    Clock::time_point main_end_{};
    Clock::time_point last_main_handshake_{};
    Clock::time_point first_main_request_{};
    Clock::time_point last_main_reply_{};
    Clock::time_point cycles_start_{};

    std::optional<long> rss_start_;
    std::optional<long> files_start_;
    std::optional<long> rss_held_;
    std::optional<long> hwm_;
    long rss_peak_ = 0;
};

void LoadRun::print_report(std::ostream& out, const Cost& cost) const {
    const char* scenario_names[] = {"handshake", "session", "idle", "connect", "paced"};
    const char* scenario = scenario_names[static_cast<int>(o_.scenario)];
    std::ostringstream result;
    result << "RESULT scenario=" << scenario << " clients=" << o_.clients << " ok=" << main_ok_
           << " failed=" << main_failed_ << " aborted=" << (aborted_ ? 1 : 0);

    char line[256];
    out << "scenario " << scenario << ": " << o_.clients << " clients, " << o_.concurrency
        << " set-ups in flight at most";
    if (o_.workers > 1) out << ", on " << o_.workers << " worker threads";
    if (o_.scenario == Scenario::session)
        out << ", " << o_.cycles << " cycle(s) of sign-in, " << o_.keepalives
            << " keep-alive(s), sign-out"
            << (o_.start_together ? ", started together after every opening exchange" : "");
    if (o_.steady)
        out << "; " << o_.steady << " steady clients, one keep-alive each per "
            << o_.steady_interval_ms << " ms";
    out << "\n";
    double main_seconds = main_started_ ? seconds_between(main_start_, main_end_) : 0;
    std::snprintf(line, sizeof line, "main group: %zu completed, %zu failed in %.3f s%s\n",
                  main_ok_, main_failed_, main_seconds,
                  aborted_ ? " (STOPPED AT THE TIME LIMIT)" : "");
    out << line;
    result << " elapsed_s=" << main_seconds;

    double handshake_seconds =
        main_handshakes_ ? seconds_between(main_start_, last_main_handshake_) : 0;
    double handshakes_per_s = handshake_seconds > 0 ? main_handshakes_ / handshake_seconds : 0;
    double request_seconds = seconds_between(first_main_request_, last_main_reply_);
    std::size_t requests = 0;
    // With --start-together the rates count only what was sent once the cycles started.
    auto rate_start = o_.start_together ? cycles_start_ : main_start_;
    for (Kind kind : {Kind::opening, Kind::sign_in, Kind::keep_alive, Kind::sign_out})
        requests += stats_.window(kind, rate_start, main_end_).count;
    double requests_per_s = request_seconds > 0 ? requests / request_seconds : 0;
    double rows_per_s = request_seconds > 0 ? rows_ / request_seconds : 0;
    std::snprintf(line, sizeof line,
                  "rates: %.1f handshakes/s, %.1f requests/s, %.1f rows/s (%zu rows: sign-ins "
                  "and sign-outs answered 'o')\n",
                  handshakes_per_s, requests_per_s, rows_per_s, rows_);
    out << line;
    if (o_.resume) {
        std::snprintf(line, sizeof line, "resumed from a session ticket: %zu handshake(s)\n",
                      resumed_);
        out << line;
    }
    if (cycles_service_ms_ && requests > 0) {
        std::snprintf(line, sizeof line,
                      "the service's processor time over the cycles alone: %.1f ms (%.2f ms per "
                      "1,000 requests)\n",
                      *cycles_service_ms_, *cycles_service_ms_ * 1000 / requests);
        out << line;
        result << " cycles_service_cpu_ms=" << *cycles_service_ms_
               << " cycles_service_cpu_per_1000_ms=" << *cycles_service_ms_ * 1000 / requests;
    }
    result << " handshakes=" << main_handshakes_ << " handshakes_per_s=" << handshakes_per_s
           << " resumed=" << resumed_ << " requests=" << requests
           << " requests_per_s=" << requests_per_s << " rows=" << rows_
           << " rows_per_s=" << rows_per_s << " workers=" << o_.workers;

    // Processor time per handshake: the whole run's over the main group's handshakes (for the
    // handshake scenario that is all there is; for the others it holds their requests too).
    auto per_handshake = [&](double ms) { return main_handshakes_ ? ms / main_handshakes_ : 0; };
    if (cost.service_ms) {
        std::snprintf(line, sizeof line,
                      "processor time over the run: the service %.1f ms (%.3f ms per handshake), "
                      "the load generator %.1f ms (%.3f ms per handshake)\n",
                      *cost.service_ms, per_handshake(*cost.service_ms), cost.generator_ms,
                      per_handshake(cost.generator_ms));
        result << " service_cpu_ms=" << *cost.service_ms
               << " service_cpu_per_handshake_ms=" << per_handshake(*cost.service_ms);
    } else {
        std::snprintf(line, sizeof line,
                      "processor time over the run: the load generator %.1f ms (%.3f ms per "
                      "handshake)\n",
                      cost.generator_ms, per_handshake(cost.generator_ms));
    }
    out << line;
    result << " loadgen_cpu_ms=" << cost.generator_ms
           << " loadgen_cpu_per_handshake_ms=" << per_handshake(cost.generator_ms);

    out << "latency (ms)            count      p50      p99      max\n";
    auto row = [&](const std::string& label, const std::string& key, const Percentiles& p) {
        if (p.count == 0) return;
        std::snprintf(line, sizeof line, "  %-20s %8zu %8.3f %8.3f %8.3f\n", label.c_str(), p.count,
                      p.p50, p.p99, p.max);
        out << line;
        result << " " << key << "_n=" << p.count << " " << key << "_p50_ms=" << p.p50 << " " << key
               << "_p99_ms=" << p.p99 << " " << key << "_max_ms=" << p.max;
    };
    for (Kind kind : all_kinds) {
        if (kind == Kind::steady_keep_alive) continue;
        if (main_started_)
            row(kind_name(kind), kind_name(kind), stats_.window(kind, main_start_, main_end_));
    }
    if (o_.steady) {
        row("steady before main", "steady_before",
            stats_.window(Kind::steady_keep_alive, steady_ready_at_, main_start_));
        if (main_started_)
            row("steady during main", "steady_during",
                stats_.window(Kind::steady_keep_alive, rate_start, main_end_));
    }

    double last = last_sign_in_ != Clock::time_point{} && main_started_
                      ? seconds_between(main_start_, last_sign_in_)
                      : 0;
    result << " last_sign_in_s=" << last;
    if (proxy_) {
        std::snprintf(line, sizeof line,
                      "through the delaying proxy (%u ms each way): last sign-in reply %.3f s "
                      "after the start; %zu link(s), %zu failed to reach the service\n",
                      o_.proxy_delay_ms, last, proxy_->accepted(), proxy_->failed());
        out << line;
        result << " proxy_links=" << proxy_->accepted() << " proxy_failed=" << proxy_->failed();
    }
    if (o_.stall_per_s > 0) {
        Percentiles held = percentiles(stall_held_s_);
        std::snprintf(
            line, sizeof line,
            "stalled connections (%.0f/s, one byte each): %zu opened, %zu failed to "
            "connect, %zu not opened for lack of descriptors, %zu open at most at once; "
            "%zu ended by the service after %.1f s (median; %.1f to %.1f s)\n",
            o_.stall_per_s, stalls_opened_, stalls_failed_, stalls_refused_, stalls_open_max_,
            held.count, held.p50,
            held.count ? *std::min_element(stall_held_s_.begin(), stall_held_s_.end()) : 0,
            held.max);
        out << line;
        result << " stalls_opened=" << stalls_opened_ << " stalls_failed=" << stalls_failed_
               << " stalls_refused=" << stalls_refused_ << " stalls_open_max=" << stalls_open_max_
               << " stalls_ended=" << held.count << " stalls_ended_p50_s=" << held.p50;
    }
    if (o_.scenario == Scenario::paced) {
        std::snprintf(line, sizeof line,
                      "paced: one keep-alive per %u ms per client for %.1f s; %zu send(s) held "
                      "back because the previous reply came after they were due\n",
                      o_.interval_ms, o_.duration_seconds, paced_held_back_);
        // Monotonic seconds beside the wall clock: perf sched record -k CLOCK_MONOTONIC stamps
        // its events so, which places each slow request among the service's scheduling.
        out << line
            << "slowest paced keep-alives (send time: wall clock, CLOCK_MONOTONIC s; latency):\n";
        for (const Sample& s : stats_.slowest(Kind::paced_keep_alive, main_start_, main_end_, 10)) {
            std::snprintf(line, sizeof line, "  %s  %.6f  %.3f ms\n", wall_clock(s.sent).c_str(),
                          std::chrono::duration<double>(s.sent.time_since_epoch()).count(),
                          s.millis);
            out << line;
        }
        result << " paced_held_back=" << paced_held_back_;
        auto cpu = [&](const char* who, const char* key, const std::optional<CpuTimes>& times) {
            if (!times) return;
            std::snprintf(line, sizeof line,
                          "%s over the keep-alives' %.1f s: %.1f ms on a CPU, %.1f ms runnable "
                          "but waiting for one\n",
                          who, o_.duration_seconds, times->running_ms, times->waiting_ms);
            out << line;
            result << " " << key << "_running_ms=" << times->running_ms << " " << key
                   << "_waiting_ms=" << times->waiting_ms;
        };
        cpu("the service's threads", "service_cpu", paced_service_cpu_);
        cpu("the load generator", "loadgen_cpu", paced_own_cpu_);
    }

    if (stats_.failures().empty()) {
        out << "failures: none\n";
    } else {
        out << "failures by kind:\n";
        for (const auto& [what, count] : stats_.failures())
            out << "  " << count << " x " << what << "\n";
    }
    result << " failures=" << stats_.failure_total();

    if (o_.service_pid) {
        auto mib = [](long kib) { return kib / 1024.0; };
        std::snprintf(line, sizeof line,
                      "service pid %ld: resident %.1f MiB at start, %.1f MiB peak (sampled "
                      "every 100 ms), VmHWM %.1f MiB\n",
                      o_.service_pid, mib(rss_start_.value_or(0)), mib(rss_peak_),
                      mib(hwm_.value_or(0)));
        out << line;
        result << " rss_start_kib=" << rss_start_.value_or(0) << " rss_peak_kib=" << rss_peak_
               << " hwm_kib=" << hwm_.value_or(0);
        bool idle = o_.scenario == Scenario::idle;
        if ((idle || o_.scenario == Scenario::connect) && rss_held_ && rss_start_ && held_) {
            const char* held_what = idle ? "sessions signed in and held"
                                         : "connections held without starting their handshake";
            const char* unit = idle ? "session" : "connection";
            double per_held = double(*rss_held_ - *rss_start_) / double(held_);
            std::snprintf(line, sizeof line,
                          "%s: %zu %s; resident %.1f MiB -> %.1f MiB, %.1f KiB per %s\n", scenario,
                          held_, held_what, mib(*rss_start_), mib(*rss_held_), per_held, unit);
            out << line;
            result << " held=" << held_ << " rss_held_kib=" << *rss_held_ << " kib_per_" << unit
                   << "=" << per_held;
        }
    }
    out << result.str() << "\n";
}

// Lets the process hold one descriptor per client: soft limit up to the hard one.
void raise_open_file_limit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
        std::cerr << "quorvane-loadgen: warning: the open-file limit is " << limit.rlim_cur
                  << " but this run wants about " << wanted
                  << " descriptors; raise it with ulimit -n (as root: also the hard limit)\n";
}

// The clients' TLS context: TLS 1.3 only, the server verified against --ca when given, the
// client certificate of --cert, tickets kept for --resume.
asio::ssl::context make_tls_context(const Options& options) {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    SSL_CTX* native = tls.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // Idle connections keep no record buffers, so that 10,000 of them stay affordable.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    if (options.resume) {
        // Every new session (one per ticket) is handed to remember_ticket() and kept by it;
        // the context itself stores none.
        SSL_CTX_set_session_cache_mode(native,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(native, remember_ticket);
    } else {
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    }
    if (!options.ca_file.empty()) {
        tls.load_verify_file(options.ca_file);
        tls.set_verify_mode(asio::ssl::verify_peer);
    }
    if (!options.cert_file.empty()) {
        // One certificate for every client: the service verifies each handshake's anew.
        tls.use_certificate_chain_file(options.cert_file);
        tls.use_private_key_file(options.key_file, asio::ssl::context::pem);
    }
    return tls;
}

// This process's processor time so far (every thread, user and system), in milliseconds.
double own_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace
}  // namespace loadgen

int main(int argc, char** argv) {
    using namespace loadgen;
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::cerr << "quorvane-loadgen: " << e.what() << "\n" << usage_text;
        return 1;
    }
    // Stalled connections live until the service's handshake bound (30 s) ends them.
    auto stalls = static_cast<std::size_t>(options.stall_per_s * 35);
    raise_open_file_limit(options.clients + options.steady + stalls + 64);
    try {
        // One worker per thread, each with its share of the clients and of the set-ups in
        // flight; a tag of its own keeps the client addresses apart.
        struct Worker {
            explicit Worker(const Options& options) : tls(make_tls_context(options)) {}
            asio::io_context io{1};
            asio::ssl::context tls;
            std::optional<LoadRun> run;
        };
        std::vector<std::unique_ptr<Worker>> workers;
        for (std::size_t w = 0; w < options.workers; ++w) {
            Options share = options;
            share.clients =
                options.clients / options.workers + (w < options.clients % options.workers);
            share.concurrency =
                options.concurrency / options.workers + (w < options.concurrency % options.workers);
            if (options.workers > 1) share.tag = options.tag + "w" + std::to_string(w);
            auto& worker = *workers.emplace_back(std::make_unique<Worker>(share));
            worker.run.emplace(worker.io, worker.tls, share);
        }
        const double no_figure = -1;
        auto service_ms = [&options, no_figure] {
            const auto times =
                options.service_pid ? proc_cpu_times(options.service_pid) : std::nullopt;
            return times ? times->running_ms : no_figure;
        };
        const double service_before = service_ms();
        const double own_before = own_cpu_ms();
        std::vector<std::thread> threads;
        for (std::size_t w = 1; w < workers.size(); ++w) {
            threads.emplace_back([&worker = *workers[w]] {
                worker.run->start();
                worker.io.run();
            });
        }
        workers[0]->run->start();
        workers[0]->io.run();
        for (auto& thread : threads) thread.join();
        LoadRun::Cost cost;
        cost.generator_ms = own_cpu_ms() - own_before;
        // A server that ended meanwhile (a zombie reads as no time at all) gives no figure.
        const double service_after = service_ms();
        if (service_before != no_figure && service_after >= service_before)
            cost.service_ms = service_after - service_before;
        LoadRun& run = *workers[0]->run;
        for (std::size_t w = 1; w < workers.size(); ++w) run.absorb(*workers[w]->run);
        run.print_report(std::cout, cost);
        return run.exit_code();
    } catch (const std::exception& e) {
        std::cerr << "quorvane-loadgen: " << e.what() << "\n";
        return 2;
    }
}
