#include "service/site/site_lease.h"

#include <vector>

#include "logformat/log_actions.h"
#include "logformat/log_time.h"
#include "service/site/site_log_rows.h"
#include "service/site/site_spool.h"

namespace {

const std::string kValidityText =
    "interval '" + std::to_string(SiteLease::kValidity.count()) + " seconds'";

}  // namespace

SiteLease::SiteLease(std::string conninfo, std::string node, Health health, Report report,
                     CountSeen count_seen)
    : site_(std::move(conninfo), "quorvane " + node + " lease"),
      node_(std::move(node)),
      report_(std::move(report)),
      health_(std::move(health)),
      count_seen_(std::move(count_seen)) {}

SiteLease::~SiteLease() {
    release(false);
}

std::int64_t SiteLease::take_epoch() {
    epoch_ = site_.run("SELECT nextval('node_epoch')").as_int64(0, 0);
    return epoch_;
}

void SiteLease::hold(SiteSpool& spool) {
    spool_ = &spool;
    renew_and_reap();
    stopping_ = false;
    thread_ = std::thread([this] { renew_loop(); });
}

void SiteLease::release(bool give_up) {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_changed_.notify_all();
        thread_.join();
    }
    if (!give_up || epoch_ == 0) return;
    try {
        site_.run("BEGIN");
        site_.run("DELETE FROM signed_in WHERE node = $1 AND epoch = $2",
                  PgParams().text(node_).int64(epoch_));
        site_.run("DELETE FROM lease WHERE node = $1 AND epoch = $2",
                  PgParams().text(node_).int64(epoch_));
        site_.run("COMMIT");
    } catch (const std::exception& error) {
        site_.abandon_transaction();
        if (report_) {
            report_(std::string("The node's lease could not be given up at its stop (") +
                        error.what() + "); the other nodes end its sessions once it runs out.",
                    true);
        }
    }
}

void SiteLease::renew_loop() {
    bool failing = false;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // After a failure the next attempt comes sooner, so that a node is back soon after
            // the database.
            const auto pause = failing ? std::chrono::seconds(1) : kRenewEvery;
            if (stop_changed_.wait_for(lock, pause, [this] { return stopping_; })) return;
        }
        try {
            renew_and_reap();
            if (failing && report_) {
                report_("The node holds its lease in the site database again.", false);
            }
            failing = false;
        } catch (const std::exception& error) {
            site_.abandon_transaction();
            unbroken_since_ = Clock::time_point{};
            if (!failing && report_) {
                report_(std::string("The node cannot renew its lease in the site database: ") +
                            error.what() +
                            ". It takes no sign-ins from 6 s after the last renewal, and closes "
                            "its clients' connections once another node still holds its lease, "
                            "so that they sign in there.",
                        true);
            }
            failing = true;
        }
    }
}

void SiteLease::renew_and_reap() {
    const Clock::time_point sent = Clock::now();
    const PgParams lease = PgParams()
                               .text(node_)
                               .int64(epoch_)
                               .text(health_.host)
                               .int32(static_cast<std::int32_t>(health_.port));
    const std::string health_columns =
        "COALESCE(NULLIF($3, ''), host(inet_client_addr())), NULLIF($4, 0)";
    const std::int64_t renewed = site_
                                     .run("UPDATE lease SET expires_at = now() + " + kValidityText +
                                              ", (health_host, health_port) = (SELECT " +
                                              health_columns + ") WHERE node = $1 AND epoch = $2",
                                          lease)
                                     .rows_changed();
    if (renewed == 0) {
        // At the start, or after the lease ran out and another node removed it (its sessions
        // ended with it): the lease is taken (again) under this run's epoch.
        site_.run(
            "INSERT INTO lease (node, epoch, expires_at, health_host, health_port) "
            "SELECT $1, $2, now() + " +
                kValidityText + ", " + health_columns +
                " ON CONFLICT (node) DO UPDATE SET epoch = EXCLUDED.epoch, "
                "expires_at = EXCLUDED.expires_at, health_host = EXCLUDED.health_host, "
                "health_port = EXCLUDED.health_port",
            lease);
    }
    renewed_at_ = sent;
    if (unbroken_since_.load() == Clock::time_point{}) unbroken_since_ = sent;

    const PgResult found = site_.run(
        "SELECT node, health_host, health_port::int8 FROM lease WHERE node <> $1 "
        "AND health_host IS NOT NULL AND health_port IS NOT NULL",
        PgParams().text(node_));
    std::vector<Peer> peers;
    for (int i = 0; i < found.rows(); ++i) {
        peers.push_back(Peer{std::string(found.bytes(i, 0)), std::string(found.bytes(i, 1)),
                             static_cast<std::uint16_t>(found.as_int64(i, 2))});
    }
    {
        std::lock_guard lock(peers_mutex_);
        peers_ = std::move(peers);
    }
    reap(sent - unbroken_since_.load() >= kUnbrokenBeforeReaping);
}

std::optional<SiteLease::Clock::time_point> SiteLease::unbroken_since() const {
    const Clock::time_point since = unbroken_since_.load();
    if (since == Clock::time_point{}) return std::nullopt;
    return since;
}

std::vector<SiteLease::Peer> SiteLease::peers() const {
    std::lock_guard lock(peers_mutex_);
    return peers_;
}

void SiteLease::reap(bool others) {
    site_.run("BEGIN");
    if (others) {
        site_.run("DELETE FROM lease WHERE expires_at < now() AND node <> $1",
                  PgParams().text(node_));
    }
    // This node's earlier runs always; the sessions no lease covers only when `others`.
    const PgResult ended = site_.run(
        "DELETE FROM signed_in s WHERE (s.node = $1 AND s.epoch <> $2) OR ($3 = 1 AND NOT "
        "EXISTS (SELECT 1 FROM lease l WHERE l.node = s.node AND l.epoch = s.epoch)) "
        "RETURNING s.client_ip, s.client_name",
        PgParams().text(node_).int64(epoch_).int64(others ? 1 : 0));
    std::int64_t total = site_.run("SELECT count(*) FROM signed_in").as_int64(0, 0);
    if (count_seen_) count_seen_(static_cast<std::int32_t>(total));
    if (ended.rows() == 0) {
        site_.run("COMMIT");
        return;
    }
    const std::string time = logformat::local_log_time(std::time(nullptr)).text();
    SiteLogRows rows;
    // The count after each session's end: the ones ended after it are still in.
    total += ended.rows();
    for (int i = 0; i < ended.rows(); ++i) {
        rows.add(ended.bytes(i, 0), ended.bytes(i, 1), time, logformat::kSignOutNodeLostError,
                 --total, node_, spool_->take_sequence());
    }
    rows.insert(site_);
    site_.run("COMMIT");
}
