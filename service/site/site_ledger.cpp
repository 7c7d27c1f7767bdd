#include "service/site/site_ledger.h"

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>

#include "logformat/log_time.h"
#include "service/site/peer_probe.h"
#include "service/site/site_schema_setup.h"

namespace {

constexpr std::chrono::milliseconds kLeaseWatchPeriod{250};

// Whether a connection string carries a password, which belongs in a password file.
bool names_password(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (options == nullptr) {
        std::string message = error != nullptr ? error : "it cannot be read";
        PQfreemem(error);
        throw std::runtime_error("the \"SiteDatabase\" setting is no connection string: " +
                                 message);
    }
    bool found = false;
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (std::string(option->keyword) == "password" && option->val != nullptr &&
            *option->val != '\0') {
            found = true;
        }
    }
    PQconninfoFree(options);
    return found;
}

}  // namespace

SiteLedger::SiteLedger(Settings settings, Report report)
    : settings_(std::move(settings)),
      report_(std::move(report)),
      lease_(settings_.conninfo, settings_.node, settings_.health, report_,
             [this](std::int32_t count) { site_count_ = count; }),
      spool_(settings_.spool_file, settings_.conninfo, settings_.node, report_,
             [this](std::int32_t count) { site_count_ = count; }),
      sign_ins_(settings_.conninfo, "quorvane " + settings_.node + " sign-ins") {}

SiteLedger::~SiteLedger() {
    close(std::chrono::milliseconds(0));
}

void SiteLedger::open() {
    if (names_password(settings_.conninfo)) {
        throw std::runtime_error(
            "the \"SiteDatabase\" setting holds a password, which the registry file must not "
            "keep; remove \"password=...\" from it and put the password in the service user's "
            "password file (~/.pgpass, or the file PGPASSFILE names)");
    }
    try {
        PgConnection setup(settings_.conninfo, "quorvane " + settings_.node + " setup");
        ensure_site_schema(setup);
        epoch_ = lease_.take_epoch();
        spool_.start(epoch_);
        lease_.hold(spool_);
    } catch (const SiteDatabaseError& error) {
        throw std::runtime_error(std::string(error.what()) +
                                 ". Check the \"SiteDatabase\" setting, the server and the role's "
                                 "password file; the node starts once the site database serves it");
    }
    standing_ = Standing::leased;
    sign_in_thread_ = std::thread([this] { sign_in_loop(); });
}

void SiteLedger::attach(asio::io_context& io_context, std::function<void()> lease_lost) {
    {
        // The sign-in thread posts its decisions to it.
        std::lock_guard lock(requests_mutex_);
        io_context_ = &io_context;
    }
    watch_ = std::make_unique<CommitWatch>(io_context, spool_, settings_.patience);
    lease_lost_ = std::move(lease_lost);
    lease_timer_ = std::make_unique<asio::steady_timer>(io_context);
    attached_ = std::make_shared<bool>(true);
    watch_lease();
}

void SiteLedger::detach() {
    if (attached_) *attached_ = false;
    attached_.reset();
    lease_timer_.reset();
    watch_.reset();
    pending_.clear();
    std::lock_guard lock(requests_mutex_);
    io_context_ = nullptr;
}

SiteSpool::Left SiteLedger::close(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(requests_mutex_);
        // Once closed, the lease has been given up (or left to run out): nothing more to do.
        if (closed_) return closed_left_;
        stopping_ = true;
    }
    requests_changed_.notify_all();
    if (sign_in_thread_.joinable()) sign_in_thread_.join();
    const SiteSpool::Left left = spool_.close(limit);
    // Only with every row sent is the "Service_Stopped" row in the record, which ends the
    // node's sessions there; otherwise the other nodes end them once the lease runs out.
    lease_.release(/*give_up=*/left.unsent == 0 && left.unspooled == 0);
    standing_ = Standing::stepped_aside;
    std::lock_guard lock(requests_mutex_);
    closed_ = true;
    closed_left_ = left;
    return left;
}

void SiteLedger::watch_lease() {
    const Clock::time_point now = Clock::now();
    if (now - lease_.renewed_at() < kLeaseTrust) {
        standing_ = Standing::leased;
    } else if (standing_ != Standing::stepped_aside && !asking_peers_ && now >= next_ask_) {
        if (standing_ == Standing::leased) standing_ = Standing::unsure;
        ask_peers();
    }
    lease_timer_->expires_after(kLeaseWatchPeriod);
    lease_timer_->async_wait([this](const std::error_code& error) {
        if (!error) watch_lease();
    });
}

void SiteLedger::ask_peers() {
    const std::vector<SiteLease::Peer> peers = lease_.peers();
    if (peers.empty()) {
        conclude(false);
        return;
    }
    struct Round {
        std::size_t waiting;
        bool settled = false;
    };
    auto round = std::make_shared<Round>(Round{peers.size()});
    asking_peers_ = true;
    for (const SiteLease::Peer& peer : peers) {
        ask_holds_lease(
            *io_context_, peer.host, peer.port, std::chrono::seconds(1),
            [this, round, attached = attached_](std::optional<std::chrono::seconds> held_for) {
                if (!*attached) return;
                if (held_for && *held_for >= kPeerSettled) round->settled = true;
                if (--round->waiting == 0) conclude(round->settled);
            });
    }
}

void SiteLedger::conclude(bool peer_settled) {
    asking_peers_ = false;
    next_ask_ = Clock::now() + std::chrono::seconds(1);
    // Renewed in the meantime: nothing to decide.
    if (standing_ == Standing::leased || standing_ == Standing::stepped_aside) return;
    if (!peer_settled) {
        standing_ = Standing::database_out;
        return;
    }
    standing_ = Standing::stepped_aside;
    if (lease_lost_) lease_lost_();
}

std::optional<std::string> SiteLedger::health() const {
    switch (standing_.load()) {
        case Standing::leased: {
            const auto since = lease_.unbroken_since();
            return lease_held_text(std::chrono::duration_cast<std::chrono::seconds>(
                since ? Clock::now() - *since : Clock::duration::zero()));
        }
        case Standing::unsure:
        case Standing::database_out:
            return std::string(kHealthServingWithoutSite);
        case Standing::stepped_aside:
            break;
    }
    return std::nullopt;
}

void SiteLedger::sign_in(const std::string& client_ip, const std::string& client_name,
                         SignInDone done) {
    if (standing_ != Standing::leased || io_context_ == nullptr) {
        done(SignInDecision::record_unreachable);
        return;
    }
    const std::uint64_t id = ++next_request_;
    auto patience = std::make_unique<asio::steady_timer>(*io_context_);
    patience->expires_after(settings_.patience);
    patience->async_wait([this, id](const std::error_code& error) {
        if (error) return;
        const auto found = pending_.find(id);
        if (found == pending_.end()) return;
        SignInDone late = std::move(found->second.done);
        pending_.erase(found);
        late(SignInDecision::record_unreachable);
    });
    pending_.emplace(id, Pending{std::move(done), std::move(patience)});
    {
        std::lock_guard lock(requests_mutex_);
        requests_.push_back(Request{id, client_ip, client_name, Clock::now() + settings_.patience});
    }
    requests_changed_.notify_one();
}

void SiteLedger::sign_in_loop() {
    bool failing = false;
    for (;;) {
        std::vector<Request> batch;
        {
            std::unique_lock lock(requests_mutex_);
            requests_changed_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
            if (stopping_) return;
            // A request whose patience is over has been answered already: no claim for it.
            const Clock::time_point now = Clock::now();
            while (!requests_.empty() && batch.size() < kSignInsPerTransaction) {
                if (requests_.front().patience_ends > now) {
                    batch.push_back(std::move(requests_.front()));
                }
                requests_.pop_front();
            }
        }
        if (batch.empty()) continue;
        std::vector<std::optional<SignInDecision>> decisions;
        // A connection the server ended while it was idle (a restart of the database) is found
        // out by the statement: it did not run then, and goes once more on a new connection.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                decisions = decide(batch);
                if (failing && report_) {
                    report_("Sign-ins are decided in the site database again.", false);
                }
                failing = false;
                break;
            } catch (const std::exception& error) {
                // Otherwise the patience answers the clients (121), and the next requests open
                // a new connection.
                sign_ins_.abandon_transaction();
                if (!failing && report_) {
                    report_(std::string("A sign-in could not be decided in the site database (") +
                                error.what() +
                                "); sign-ins are refused with 121 until it can be reached.",
                            true);
                }
                failing = true;
                const auto* site_error = dynamic_cast<const SiteDatabaseError*>(&error);
                if (site_error == nullptr || !site_error->surely_not_run() ||
                    Clock::now() >= batch.front().patience_ends) {
                    break;
                }
            }
        }
        std::lock_guard lock(requests_mutex_);
        if (io_context_ == nullptr) continue;
        for (std::size_t i = 0; i < decisions.size(); ++i) {
            if (!decisions[i]) continue;
            Request& request = batch[i];
            asio::post(*io_context_, [this, id = request.id, ip = std::move(request.client_ip),
                                      name = std::move(request.client_name),
                                      made = *decisions[i]] { decided(id, ip, name, made); });
        }
    }
}

namespace {

// The bytes as lower-case hexadecimal digits, which an array literal carries as they are.
std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        text += kDigits[static_cast<unsigned char>(byte) >> 4];
        text += kDigits[static_cast<unsigned char>(byte) & 0xF];
    }
    return text;
}

}  // namespace

std::vector<std::optional<ClientLedger::SignInDecision>> SiteLedger::decide(
    const std::vector<Request>& batch) {
    // The sign-ins waiting together, in the order they came, in one statement and so in one
    // transaction with one commit. Each address is claimed in turn (the primary key refuses a
    // second claim anywhere in the site, and within the batch the first of two); each gets its
    // row, with the site's count after it; and nothing at all happens unless this node's lease
    // is valid by the database's clock.
    static const std::string kSignIns =
        "WITH held AS (SELECT 1 FROM lease WHERE node = $3 AND epoch = $4 AND expires_at > now()), "
        "req AS (SELECT r.ord, decode(r.ip, 'hex') AS ip, decode(r.nm, 'hex') AS name, r.seq "
        "  FROM unnest($1::text[], $2::text[], $5::int8[]) WITH ORDINALITY AS r(ip, nm, seq, "
        "ord)), "
        "claim AS (INSERT INTO signed_in (client_ip, client_name, node, epoch) "
        "  SELECT ip, name, $3, $4 FROM req WHERE EXISTS (SELECT 1 FROM held) ORDER BY ord "
        "  ON CONFLICT (client_ip) DO NOTHING RETURNING client_ip), "
        "firsts AS (SELECT ip, min(ord) AS ord FROM req GROUP BY ip), "
        "decided AS (SELECT r.ord, r.ip, r.name, r.seq, (f.ord = r.ord AND EXISTS "
        "  (SELECT 1 FROM claim c WHERE c.client_ip = r.ip)) AS took "
        "  FROM req r JOIN firsts f ON f.ip = r.ip), "
        "counted AS (SELECT d.*, (SELECT count(*) FROM signed_in) + "
        "  sum(CASE WHEN d.took THEN 1 ELSE 0 END) OVER (ORDER BY d.ord) AS total FROM decided d), "
        "written AS (INSERT INTO log (client_ip, client_name, time, action, total_clients, node, "
        "  sequence) SELECT ip, name, $6, CASE WHEN took THEN 'SignIn_Success' "
        "  ELSE 'SignIn_IP_AlreadySignedIn_Error' END, total, $3, seq FROM counted "
        "  WHERE EXISTS (SELECT 1 FROM held) ORDER BY ord) "
        "SELECT ord, took, total, EXISTS (SELECT 1 FROM held) FROM counted ORDER BY ord";
    std::vector<std::string> addresses;
    std::vector<std::string> names;
    std::vector<std::int64_t> sequences;
    for (const Request& request : batch) {
        addresses.push_back(hex(request.client_ip));
        names.push_back(hex(request.client_name));
        sequences.push_back(spool_.take_sequence());
    }
    const std::vector<PgResult> results = sign_ins_.run_in_one_transaction(
        {{kSignIns, PgParams()
                        .text_array(addresses)
                        .text_array(names)
                        .text(settings_.node)
                        .int64(epoch_)
                        .int64_array(sequences)
                        .text(logformat::local_log_time(std::time(nullptr)).text())}});
    std::vector<std::optional<SignInDecision>> decisions(batch.size());
    const PgResult& result = results.at(0);
    for (int row = 0; row < result.rows(); ++row) {
        const auto index = static_cast<std::size_t>(result.as_int64(row, 0) - 1);
        if (index >= decisions.size() || result.as_int64(row, 3) == 0) continue;
        site_count_ = static_cast<std::int32_t>(result.as_int64(row, 2));
        decisions[index] = result.as_int64(row, 1) != 0 ? SignInDecision::signed_in
                                                        : SignInDecision::already_signed_in;
    }
    return decisions;
}

void SiteLedger::decided(std::uint64_t id, const std::string& client_ip,
                         const std::string& client_name, SignInDecision decision) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
        // The client was refused at the patience while the claim was on its way: the address
        // is released again, with a row, so that the record holds no session nobody has.
        if (decision == SignInDecision::signed_in) {
            spool_.append(SpoolRow{client_ip, client_name, "",
                                   action_name(LogAction::SignOut_NetworkCommunication_Error), 0,
                                   epoch_});
        }
        return;
    }
    SignInDone done = std::move(found->second.done);
    pending_.erase(found);
    if (decision == SignInDecision::signed_in) held_.insert(client_ip);
    done(decision);
}

bool SiteLedger::sign_out(const std::string& client_ip, const std::string& client_name,
                          LogAction action) {
    if (held_.erase(client_ip) == 0) return false;
    spool_.append(SpoolRow{client_ip, client_name, "", action_name(action), 0, epoch_});
    return true;
}

void SiteLedger::log_event(const std::string& client_ip, const std::string& client_name,
                           LogAction action) {
    spool_.append(SpoolRow{client_ip, client_name, "", action_name(action), 0, 0});
}

std::int32_t SiteLedger::client_count() {
    return site_count_.load();
}

ClientLedger::RecordMark SiteLedger::record_mark() {
    return spool_.rows_queued();
}

void SiteLedger::when_recorded(RecordMark mark, std::function<void()> done) {
    wait_for_rows(watch_.get(), spool_.rows_queued(), mark, std::move(done));
}

std::size_t SiteLedger::rows_waiting() {
    return spool_.rows_waiting();
}
