#include "service/site/site_spool.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>
#include <vector>

#include "logformat/log_actions.h"
#include "logformat/log_time.h"
#include "service/site/site_log_rows.h"
#include "service/store/backoff.h"

namespace {

constexpr std::size_t kBatchRows = 1000;
// How long a small batch waits for more rows before it is sent.
constexpr std::chrono::milliseconds kGatherTime{100};
constexpr int kBusyTimeoutMs = 5000;

SQLite::Database open_spool(const std::filesystem::path& file) {
    SQLite::Database database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    database.setBusyTimeout(kBusyTimeoutMs);
    // The writer and the sender use the file at once: one adds rows while the other reads and
    // removes sent ones. Every commit reaches the disk before a reply leaves.
    database.exec("PRAGMA journal_mode=WAL");
    database.exec("PRAGMA synchronous=FULL");
    database.exec(
        "CREATE TABLE IF NOT EXISTS SPOOL (sequence INTEGER PRIMARY KEY, client_ip BLOB NOT NULL, "
        "client_name BLOB NOT NULL, time TEXT NOT NULL, action TEXT NOT NULL, "
        "release_epoch INTEGER NOT NULL)");
    return database;
}

}  // namespace

SiteSpool::SiteSpool(std::filesystem::path file, std::string conninfo, std::string node,
                     Report report, CountSeen count_seen)
    : file_(std::move(file)),
      site_(std::move(conninfo), "quorvane " + node + " spool"),
      node_(std::move(node)),
      report_(std::move(report)),
      count_seen_(std::move(count_seen)) {}

SiteSpool::~SiteSpool() {
    close(std::chrono::milliseconds(0));
}

void SiteSpool::start(std::int64_t epoch) {
    next_sequence_ = epoch << 32;
    try {
        SQLite::Database database = open_spool(file_);
        SQLite::Statement count(database, "SELECT count(*) FROM SPOOL");
        count.executeStep();
        std::lock_guard lock(mutex_);
        unsent_in_file_ = static_cast<std::size_t>(count.getColumn(0).getInt64());
        stopping_ = false;
    } catch (const std::exception& error) {
        throw std::runtime_error("the spool " + file_.string() +
                                 " cannot be opened: " + error.what());
    }
    writer_ = std::thread([this] { write_loop(); });
    sender_ = std::thread([this] { send_loop(); });
}

std::int64_t SiteSpool::take_sequence() {
    return ++next_sequence_;
}

std::uint64_t SiteSpool::append(SpoolRow row) {
    if (row.time.empty()) row.time = logformat::local_log_time(std::time(nullptr)).text();
    std::lock_guard lock(mutex_);
    if (row.sequence == 0) row.sequence = take_sequence();
    queue_.push_back(Queued{numbered_ + 1, std::move(row)});
    ++numbered_;
    changed_.notify_all();
    return numbered_;
}

bool SiteSpool::is_written(std::uint64_t row) const {
    std::lock_guard lock(mutex_);
    return row <= spooled_;
}

void SiteSpool::set_commit_listener(std::function<void()> listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

std::uint64_t SiteSpool::rows_queued() const {
    std::lock_guard lock(mutex_);
    return numbered_;
}

std::size_t SiteSpool::rows_waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + unsent_in_file_;
}

bool SiteSpool::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [this] { return queue_.empty() && unsent_in_file_ == 0; });
}

SiteSpool::Left SiteSpool::close(std::chrono::milliseconds limit) {
    if (!writer_.joinable()) {
        std::lock_guard lock(mutex_);
        return Left{unsent_in_file_, queue_.size()};
    }
    flush(limit);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    writer_.join();
    sender_.join();
    std::lock_guard lock(mutex_);
    return Left{unsent_in_file_, queue_.size()};
}

void SiteSpool::note_failure(bool& reported, const std::string& what, const std::exception& error) {
    if (reported) return;
    reported = true;
    if (report_) report_(what + ": " + error.what(), true);
}

void SiteSpool::note_recovery(bool& reported, const std::string& what) {
    if (!reported) return;
    reported = false;
    if (report_) report_(what, false);
}

void SiteSpool::write_loop() {
    std::optional<SQLite::Database> database;
    Backoff backoff(std::chrono::milliseconds(50), std::chrono::seconds(2));
    bool failure_reported = false;
    for (;;) {
        std::vector<Queued> batch;
        std::vector<std::int64_t> sent;
        {
            std::unique_lock lock(mutex_);
            changed_.wait_until(lock, backoff.retry_at(), [this] { return stopping_; });
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty() || !sent_.empty(); });
            if (queue_.empty() && (stopping_ || sent_.empty())) return;
            // Once stopping, one last attempt at what waits; what it leaves is reported by close().
            const std::size_t take = std::min(queue_.size(), kBatchRows);
            batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
            sent = sent_;
        }
        // New rows and the removal of sent ones in one transaction: this thread alone writes
        // the file, so the sender never waits for its lock (nor it for the sender's).
        try {
            if (!database) database.emplace(open_spool(file_));
            SQLite::Transaction transaction(*database);
            SQLite::Statement insert(
                *database,
                "INSERT OR IGNORE INTO SPOOL (sequence, client_ip, client_name, "
                "time, action, release_epoch) VALUES (?, ?, ?, ?, ?, ?)");
            for (const Queued& queued : batch) {
                const SpoolRow& row = queued.row;
                insert.bind(1, static_cast<std::int64_t>(row.sequence));
                insert.bind(2, row.client_ip.data(), static_cast<int>(row.client_ip.size()));
                insert.bind(3, row.client_name.data(), static_cast<int>(row.client_name.size()));
                insert.bind(4, row.time);
                insert.bind(5, row.action);
                insert.bind(6, static_cast<std::int64_t>(row.release_epoch));
                insert.exec();
                insert.reset();
            }
            SQLite::Statement remove(*database, "DELETE FROM SPOOL WHERE sequence = ?");
            for (const std::int64_t sequence : sent) {
                remove.bind(1, sequence);
                remove.exec();
                remove.reset();
            }
            transaction.commit();
        } catch (const std::exception& error) {
            database.reset();
            backoff.failed(Backoff::Clock::now());
            note_failure(failure_reported,
                         "Rows of the site's record cannot be written to the spool " +
                             file_.string() + "; they wait in memory",
                         error);
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            continue;
        }
        backoff.succeeded();
        note_recovery(failure_reported, "The spool " + file_.string() + " takes rows again.");
        {
            std::lock_guard lock(mutex_);
            queue_.erase(queue_.begin(),
                         queue_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
            sent_.erase(sent_.begin(), sent_.begin() + static_cast<std::ptrdiff_t>(sent.size()));
            if (!batch.empty()) spooled_ = batch.back().number;
            unsent_in_file_ += batch.size();
            changed_.notify_all();
        }
        if (batch.empty()) continue;
        std::lock_guard lock(listener_mutex_);
        if (listener_) {
            try {
                listener_();
            } catch (...) {
                // A listener's failure goes no further: waiting replies still leave at their
                // patience.
            }
        }
    }
}

void SiteSpool::send_loop() {
    Backoff backoff(std::chrono::milliseconds(50), std::chrono::seconds(2));
    bool failure_reported = false;
    std::optional<SQLite::Database> database;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait_until(lock, backoff.retry_at(), [this] { return stopping_; });
            changed_.wait(lock, [this] { return stopping_ || unsent_in_file_ > 0; });
            if (stopping_) return;
        }
        try {
            if (!database) database.emplace(open_spool(file_));
            const std::size_t sent = send_batch(*database);
            backoff.succeeded();
            if (sent > 0 && sent < kBatchRows) {
                // The rows are durable in the spool already, so nothing waits for them: the next
                // batch gathers for a moment, and the site database's commits (each a flush of
                // its log to disk) stay few, leaving the disk to the sign-ins' own commits.
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, kGatherTime, [this] {
                    return stopping_ || flushing_ > 0 || unsent_in_file_ >= kBatchRows;
                });
            }
            note_recovery(failure_reported,
                          "The site database takes this node's rows again; the spooled rows are "
                          "being sent in order.");
        } catch (const std::exception& error) {
            site_.abandon_transaction();
            database.reset();
            backoff.failed(Backoff::Clock::now());
            note_failure(failure_reported,
                         "This node's rows cannot be sent to the site database; they wait in the "
                         "spool " +
                             file_.string() + " and follow in order once it is back",
                         error);
        }
    }
}

std::size_t SiteSpool::send_batch(SQLite::Database& database) {
    struct Pending {
        SpoolRow row;
        bool released = false;
    };
    std::vector<Pending> rows;
    {
        SQLite::Statement select(database,
                                 "SELECT sequence, client_ip, client_name, time, action, "
                                 "release_epoch FROM SPOOL WHERE sequence > ? ORDER BY sequence "
                                 "LIMIT " +
                                     std::to_string(kBatchRows));
        select.bind(1, sent_through_);
        while (select.executeStep()) {
            SpoolRow row;
            row.sequence = select.getColumn(0).getInt64();
            const SQLite::Column ip = select.getColumn(1);
            row.client_ip.assign(static_cast<const char*>(ip.getBlob()),
                                 static_cast<std::size_t>(ip.getBytes()));
            const SQLite::Column name = select.getColumn(2);
            row.client_name.assign(static_cast<const char*>(name.getBlob()),
                                   static_cast<std::size_t>(name.getBytes()));
            row.time = select.getColumn(3).getString();
            row.action = select.getColumn(4).getString();
            row.release_epoch = select.getColumn(5).getInt64();
            rows.push_back(Pending{std::move(row)});
        }
    }
    if (rows.empty()) {
        std::lock_guard lock(mutex_);
        unsent_in_file_ = 0;
        changed_.notify_all();
        return 0;
    }

    // The releases, the count after them and the rows commit together.
    site_.run("BEGIN");
    std::vector<std::pair<std::string, PgParams>> releases;
    std::vector<Pending*> releasing;
    for (Pending& pending : rows) {
        if (pending.row.release_epoch == 0) continue;
        releases.emplace_back(
            "DELETE FROM signed_in WHERE client_ip = $1 AND node = $2 AND epoch = $3",
            PgParams().bytes(pending.row.client_ip).text(node_).int64(pending.row.release_epoch));
        releasing.push_back(&pending);
    }
    if (!releases.empty()) {
        const std::vector<PgResult> released = site_.run_together(releases);
        for (std::size_t i = 0; i < released.size(); ++i) {
            releasing[i]->released = released[i].rows_changed() > 0;
        }
    }
    std::int64_t total = site_.run("SELECT count(*) FROM signed_in").as_int64(0, 0);
    if (count_seen_) count_seen_(static_cast<std::int32_t>(total));
    // Each row's count is the count after its own event: the releases after it had not
    // happened yet.
    std::vector<std::int64_t> totals(rows.size());
    for (std::size_t i = rows.size(); i-- > 0;) {
        totals[i] = total;
        if (rows[i].released) ++total;
    }
    SiteLogRows batch;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SpoolRow& row = rows[i].row;
        // A lost node's session ends once: when another node has ended it, this row goes.
        if (row.action == logformat::kSignOutNodeLostError && !rows[i].released) continue;
        batch.add(row.client_ip, row.client_name, row.time, row.action, totals[i], node_,
                  row.sequence);
    }
    batch.insert(site_);
    site_.run("COMMIT");

    // The writer removes them from the file; until then they are not read again.
    sent_through_ = rows.back().row.sequence;
    std::lock_guard lock(mutex_);
    for (const Pending& pending : rows) sent_.push_back(pending.row.sequence);
    unsent_in_file_ -= std::min(unsent_in_file_, rows.size());
    changed_.notify_all();
    return rows.size();
}
