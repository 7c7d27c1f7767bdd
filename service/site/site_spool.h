#pragma once
// The node's spool: every row of the site's record except a sign-in's (which its own
// transaction writes) is first made durable in the node's Spool.db, then sent to the site
// database in order of its sequence number, in batches. A reply that waits for its row waits
// for the spool's commit (through a CommitWatch, as with Log.db), so an acknowledged row is
// never lost, not at a kill -9 and not while the site database cannot be reached; it is sent
// once the database is back.
//
//   append() (any thread)      writer thread                 sender thread
//   ---------------------      -------------                 -------------
//   queue row -----------> up to 1,000 rows into SPOOL   --> up to 1,000 rows, by sequence,
//   returns its number         in one transaction; commit;   into the site's log in one
//                              tell the commit listener      transaction (with the releases
//                          removes the rows sent  <--------- of sign-outs)
//                              (in the same transactions)
//
// The writer alone writes the file, so neither thread ever waits for the other's lock.
//
// A row that releases an address (a sign-out) removes the address from the site's signed-in
// table in the same transaction as its row, and its total_clients is the site's count after
// that. A row is stored in the site once whatever happens: (node, sequence) is unique, and a
// batch sent again after a lost commit adds nothing. A "SignOut_NodeLost_Error" row whose
// address another node had already released (it reaped this node's sessions first) is left
// out, so that a session ends once in the record.
//
// Failures: a batch that cannot be written to Spool.db, or sent, stays and is tried again
// after a growing pause (50 ms doubling up to 2 s); `report` hears of the first failure of a
// run of them and of the recovery.
//
// Threads: every member from any thread, except that close() and the destructor must not be
// called from the commit listener.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/site/pg_connection.h"

namespace SQLite {
class Database;
}
#include "service/store/commit_source.h"

// One row of the site's record as the spool keeps it.
struct SpoolRow {
    std::string client_ip;
    std::string client_name;
    std::string time;    // "YYYY-MM-DD HH:MM:SS", the node's local time of the event
    std::string action;  // the action name
    std::int64_t sequence = 0;
    // Non-zero: the row releases `client_ip`, held by this node's run with this epoch.
    std::int64_t release_epoch = 0;
};

class SiteSpool final : public CommitSource {
public:
    // What the spool tells its owner: a failure (`failed` true) or a recovery, in words.
    using Report = std::function<void(const std::string& text, bool failed)>;
    // The site's count of signed-in clients as a sent batch saw it.
    using CountSeen = std::function<void(std::int32_t)>;

    // Spool.db at `file` (made when missing), sending as node `node` over its own connection
    // `conninfo`. Threads start with start().
    SiteSpool(std::filesystem::path file, std::string conninfo, std::string node, Report report,
              CountSeen count_seen);
    // As close(0).
    ~SiteSpool() override;
    SiteSpool(const SiteSpool&) = delete;
    SiteSpool& operator=(const SiteSpool&) = delete;

    // Opens Spool.db (making it and its table when missing) and starts both threads; rows left
    // by an earlier run are sent first. This run's rows are numbered in the site as
    // `epoch` * 2^32 + 1, 2, ...: a node's numbers rise from run to run without a counter kept
    // on disk. Throws std::runtime_error naming the file when it cannot be opened.
    void start(std::int64_t epoch);

    // The next sequence number of this run, for a row the caller writes itself (a sign-in's).
    std::int64_t take_sequence();

    // Queues `row` and returns its number (1, 2, ...). A row with no time gets the local time
    // now, one with no sequence the next one (under the queue's lock, so that the rows enter
    // Spool.db in the order of their numbers). Never waits. Throws std::bad_alloc.
    std::uint64_t append(SpoolRow row);

    bool is_written(std::uint64_t row) const override;
    void set_commit_listener(std::function<void()> listener) override;

    // The number of the last row appended (0: none).
    std::uint64_t rows_queued() const;
    // Rows not yet in the site database: queued, or in Spool.db and unsent.
    std::size_t rows_waiting() const;
    // Waits up to `limit` until every row appended so far is in the site database.
    bool flush(std::chrono::milliseconds limit);
    // Writes what is queued into Spool.db, tries to send it for up to `limit`, then stops both
    // threads. Returns the rows left unsent (they stay in Spool.db for the next start) and
    // those that could not even be written to Spool.db.
    struct Left {
        std::size_t unsent = 0;
        std::size_t unspooled = 0;
    };
    Left close(std::chrono::milliseconds limit);

private:
    struct Queued {
        std::uint64_t number;
        SpoolRow row;
    };
    void write_loop();
    void send_loop();
    // Sends the oldest rows of Spool.db; returns how many were sent (0: none waited).
    std::size_t send_batch(SQLite::Database& database);
    void note_failure(bool& reported, const std::string& what, const std::exception& error);
    void note_recovery(bool& reported, const std::string& what);

    const std::filesystem::path file_;
    PgConnection site_;
    const std::string node_;
    Report report_;
    CountSeen count_seen_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Queued> queue_;        // appended, not yet in Spool.db
    std::uint64_t numbered_ = 0;      // the last number given
    std::uint64_t spooled_ = 0;       // every row up to this number is in Spool.db
    std::size_t unsent_in_file_ = 0;  // rows in Spool.db not yet sent
    std::vector<std::int64_t> sent_;  // sent rows the writer is to remove from Spool.db
    // Sender thread only: the highest sequence sent in this run.
    std::int64_t sent_through_ = 0;
    bool stopping_ = false;
    int flushing_ = 0;  // callers of flush() waiting: the sender sends without gathering
    std::atomic<std::int64_t> next_sequence_{0};
    std::mutex listener_mutex_;
    std::function<void()> listener_;
    std::thread writer_;
    std::thread sender_;
};
