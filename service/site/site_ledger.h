#pragma once
// The ledger of a node in a site: who is signed in and the rows of the record live in the
// site's PostgreSQL database, shared by every node (site_schema.sql), so that an address signs
// in once in the whole site and total_clients counts the whole site.
//
//   sign_in (I/O thread)                      sign-in thread (own connection)
//     no lease held: done(record_unreachable)
//     queue the request, arm 1 s patience --> one statement: the claim on the address (its
//                                             primary key refuses a second one anywhere), the
//                                             row, the site's count -- only while this node's
//                                             lease is valid; the sign-ins waiting together
//                                             share one transaction and its commit
//     done(decision) <--post-- result
//     patience over first: done(record_unreachable); a claim committed after that is
//     released again with a "SignOut_NetworkCommunication_Error" row
//
//   sign_out, log_event: the row goes into the spool (site_spool.h), durable before the reply,
//     sent in order; a sign-out's release of the address travels with its row
//   the lease (site_lease.h): renewed every second on its own connection. 6 s after the last
//     renewal the node takes no sign-ins and asks the other nodes' health endpoints whether
//     one of them holds its lease (peer_probe.h):
//       - one has held it without a break for 6 s or more: this node is cut off, and that node
//         will end this node's sessions once its lease runs out (10 s after the last renewal,
//         and only after 11 s of its own unbroken renewals). This node steps aside: its
//         lease_lost handler closes its clients' connections, which sign in on that node.
//       - none does (none answers, or none holds a lease long enough): the database is out
//         for everyone, and no node can end another's sessions. The node keeps its clients
//         (keep-alives go on), refuses sign-ins with 121, and asks again every second.
//     Once renewed, it serves again.
//
// Keep-alives never reach the ledger: the 660 s deadline is the session's own timer.
//
// Threads: as ClientLedger; open() and close() on the host's worker thread.

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "service/site/pg_connection.h"
#include "service/site/site_lease.h"
#include "service/site/site_spool.h"
#include "service/store/client_ledger.h"
#include "service/store/commit_watch.h"

class SiteLedger final : public ClientLedger {
public:
    using Clock = std::chrono::steady_clock;
    // How long after its last renewal the node still takes sign-ins and keeps its clients.
    static constexpr std::chrono::seconds kLeaseTrust{6};
    using Report = std::function<void(const std::string& text, bool failed)>;

    // How long a peer must have held its lease without a break before this node, unable to
    // renew its own, steps aside for it: 6 s before the peer may end this node's sessions.
    static constexpr std::chrono::seconds kPeerSettled{6};
    // The most sign-ins that share one transaction (and its commit).
    static constexpr std::size_t kSignInsPerTransaction = 64;

    // Where the node stands in its site (see above).
    enum class Standing { leased, unsure, database_out, stepped_aside };

    struct Settings {
        std::string conninfo;
        std::string node;
        std::filesystem::path spool_file;
        SiteLease::Health health;
        std::chrono::milliseconds patience = CommitWatch::default_patience;
    };

    SiteLedger(Settings settings, Report report);
    ~SiteLedger() override;

    // Makes the site's tables when missing (as far as the role may), takes the node's epoch and
    // lease, ends what earlier runs left signed in, and starts the spool. Throws
    // std::runtime_error saying what failed and what to do.
    void open();

    // Serves `io_context` from now on (replies wait for spooled rows; the lease is watched every
    // 250 ms), until detach(). `lease_lost` is called on the I/O thread when the node stops
    // trusting its lease.
    void attach(asio::io_context& io_context, std::function<void()> lease_lost);
    // On the I/O thread, or once it no longer runs: stops serving it; sign-ins waiting are
    // dropped unanswered.
    void detach();

    // Sends what waits for up to `limit`, stops the threads, and gives up the lease and this
    // run's sessions. Returns what the spool could not send (it stays in the spool file). Once
    // done, a further call returns the same at once.
    SiteSpool::Left close(std::chrono::milliseconds limit);

    // The health endpoint's body: whether it holds its lease (and since when without a break),
    // or serves its clients while the database is out for everyone; nothing once it has
    // stepped aside (or stopped).
    std::optional<std::string> health() const;

    // ClientLedger.
    void sign_in(const std::string& client_ip, const std::string& client_name,
                 SignInDone done) override;
    bool sign_out(const std::string& client_ip, const std::string& client_name,
                  LogAction action) override;
    void log_event(const std::string& client_ip, const std::string& client_name,
                   LogAction action) override;
    std::int32_t client_count() override;
    RecordMark record_mark() override;
    void when_recorded(RecordMark mark, std::function<void()> done) override;
    std::size_t rows_waiting() override;

private:
    struct Request {
        std::uint64_t id;
        std::string client_ip;
        std::string client_name;
        Clock::time_point patience_ends;
    };
    struct Pending {
        SignInDone done;
        std::unique_ptr<asio::steady_timer> patience;
    };
    void sign_in_loop();
    // Decides the sign-ins of `batch` in one transaction; for each, its decision, or nothing
    // when the lease was not valid. Throws what PgConnection throws (nothing decided then).
    std::vector<std::optional<SignInDecision>> decide(const std::vector<Request>& batch);
    // I/O thread: the decision on request `id` came.
    void decided(std::uint64_t id, const std::string& client_ip, const std::string& client_name,
                 SignInDecision decision);
    void watch_lease();
    // Asks every peer's health endpoint, then concludes().
    void ask_peers();
    void conclude(bool peer_settled);

    Settings settings_;
    Report report_;
    SiteLease lease_;
    SiteSpool spool_;
    PgConnection sign_ins_;
    std::int64_t epoch_ = 0;
    std::atomic<std::int32_t> site_count_{0};
    std::atomic<Standing> standing_{Standing::stepped_aside};

    // I/O thread only.
    asio::io_context* io_context_ = nullptr;
    std::unique_ptr<CommitWatch> watch_;
    std::unique_ptr<asio::steady_timer> lease_timer_;
    std::function<void()> lease_lost_;
    bool asking_peers_ = false;
    Clock::time_point next_ask_{};
    // Shared with the peers' probes, which may answer after detach().
    std::shared_ptr<bool> attached_;
    std::unordered_map<std::uint64_t, Pending> pending_;
    std::uint64_t next_request_ = 0;
    std::unordered_set<std::string> held_;  // addresses signed in through this node

    // The sign-in thread's queue.
    std::mutex requests_mutex_;
    std::condition_variable requests_changed_;
    std::deque<Request> requests_;
    bool stopping_ = false;
    bool closed_ = false;  // close() has run; what it left:
    SiteSpool::Left closed_left_{};
    std::thread sign_in_thread_;
};
