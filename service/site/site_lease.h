#pragma once
// A node's lease in the site database, and the reaping of lost nodes' sessions.
//
// At its start a node takes a new epoch (the sequence node_epoch) and its lease row, valid for
// 10 s by the database's clock; then a thread of its own renews it every second over a
// connection of its own. After each renewal the node ends, in one transaction, every signed-in
// session that no live lease covers: those of a node whose lease has run out (killed, stopped
// without a word, cut off) and those of this node's own earlier runs. Each ended session gets one
// row "SignOut_NodeLost_Error", written by this node under its own name and numbers, with the
// site's count after it. Several live nodes may reap at once: the rows they delete are locked,
// so each session is ended by exactly one of them.
//
// renewed_at() tells the node how fresh its lease is, on its own steady clock: the moment the
// last successful renewal was sent (the database's expiry lies at least 10 s after it). The
// node stops taking sign-ins once that lies 6 s back, and steps aside when another node holds
// its lease, 4 s before that node may end its sessions (site_ledger.h).
//
// Threads: take_epoch(), hold() and release() on the thread that starts and stops the node;
// renewed_at(), unbroken_since() and peers() from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/site/pg_connection.h"

class SiteSpool;

class SiteLease {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kValidity{10};
    static constexpr std::chrono::seconds kRenewEvery{1};
    // Another node's sessions are ended only by a node that has renewed this long without a
    // break.
    static constexpr std::chrono::seconds kUnbrokenBeforeReaping = kValidity + kRenewEvery;
    using Report = std::function<void(const std::string& text, bool failed)>;
    // The site's count of signed-in clients as each renewal saw it.
    using CountSeen = std::function<void(std::int32_t)>;

    // Where another node can ask this node's health endpoint; an empty host: the address the
    // database sees this node's connection come from. Port 0: there is no endpoint.
    struct Health {
        std::string host;
        std::uint16_t port = 0;
    };
    // Another node's health endpoint, as the lease table had it at the last renewal.
    struct Peer {
        std::string node;
        std::string host;
        std::uint16_t port = 0;
    };

    SiteLease(std::string conninfo, std::string node, Health health, Report report,
              CountSeen count_seen);
    ~SiteLease();
    SiteLease(const SiteLease&) = delete;
    SiteLease& operator=(const SiteLease&) = delete;

    // Takes a new epoch. Throws SiteDatabaseError.
    std::int64_t take_epoch();
    // Takes the lease under the epoch, ends the sessions no lease covers (rows numbered by
    // `spool`), and starts renewing. Throws SiteDatabaseError.
    void hold(SiteSpool& spool);
    // Stops renewing. With `give_up`, also removes the lease and this run's sessions in one
    // transaction (a clean stop: the node's "Service_Stopped" row ends its sessions in the
    // record); a failure there is left to the other nodes' reaping.
    void release(bool give_up);

    Clock::time_point renewed_at() const { return renewed_at_.load(); }
    // Since when the lease has been renewed without a break; nothing after a failed renewal.
    std::optional<Clock::time_point> unbroken_since() const;
    // The other nodes' health endpoints as last seen.
    std::vector<Peer> peers() const;

private:
    void renew_loop();
    // Renews the lease (taking it again when it was lost), then reaps. Throws.
    void renew_and_reap();
    void reap(bool others);

    PgConnection site_;
    const std::string node_;
    Report report_;
    SiteSpool* spool_ = nullptr;
    std::int64_t epoch_ = 0;
    const Health health_;
    // Since when renewals have succeeded without a break (the epoch of the clock: the last one
    // failed).
    std::atomic<Clock::time_point> unbroken_since_{Clock::time_point{}};
    mutable std::mutex peers_mutex_;
    std::vector<Peer> peers_;
    std::atomic<Clock::time_point> renewed_at_{Clock::time_point{}};
    CountSeen count_seen_;
    std::mutex mutex_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;
    std::thread thread_;
};
