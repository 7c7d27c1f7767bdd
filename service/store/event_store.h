#pragma once
// The event log store: the table LOG in Log.db, appended to by one writer thread of its own,
// so that no thread that records an event ever waits on SQLite.
//
//   append() (any thread)          writer thread
//   ---------------------          -------------
//   stamp the time, queue row -->  take up to 1,000 waiting rows, in order;
//   returns its number             open Log.db, insert them in one transaction, commit,
//                                  close; tell the commit listener
//
// A row is stamped with the local time of its event when it is queued, so its time does not
// move when the file is busy. Rows are written in the order they were queued, at most
// `max_batch_rows` in one transaction, so that one batch takes milliseconds whatever the
// backlog; Log.db is opened for each batch and closed after it, so the file may be moved or
// removed between batches (a missing Log.db is made anew, with an event-log entry saying so).
//
// When a batch cannot be written (the file is locked by a reader, the disk is full or
// read-only, the folder cannot be made, memory runs out), its rows stay queued in order and
// the writer tries again with a growing pause (50 ms doubling up to 1 s; backoff.h). One error
// entry goes to the event log when rows start waiting (with SQLite's or the file system's
// message), one information entry when the backlog has been written. Beyond `queue_bound`
// waiting rows a new row is dropped; the entries say how many were. Nothing that fails in the
// writer thread ends it or the process: the attempt is given up, reported, and tried again.
//
// Waiting for a row: the store itself calls nobody back per row. It tells one commit listener
// (set_commit_listener) after each batch it has written, and anyone may ask is_written(); a
// reply that waits for its row does so on its own thread (commit_watch.h). The listener is
// called with the listener lock held, so once set_commit_listener() has replaced it, the old
// one is never called again and no call of it is still running.
//
// Retention (set_keep_days): when rows are kept for N days, the writer removes the rows older
// than local midnight N days ago (log_retention.h) when it starts, after the setting changes
// and then once a day (retention_schedule.h). Each step is one short transaction of at most
// 1,000 rows, put between two batches: when rows wait, the writer alternates one batch and one
// step, so a new row waits behind at most one step and is never held back or reordered. A step
// that meets a reader's lock is tried again after a pause, like a batch, without an entry;
// another failure gives one error entry per pass. A pass that removed rows ends with an
// information entry saying how many and the oldest time kept; each committed step adds the rows
// it removed to quorvane_retention_rows_removed_total. Retention never runs while the store
// closes.
//
// Event-log entries go under the source name given to set_event_source (platform/event_log.h).
//
// Threads: every member may be called from any thread, except that close() and the
// destructor must not be called from the commit listener.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/state/log_action.h"
#include "service/store/backoff.h"
#include "service/store/commit_source.h"
#include "service/store/retention_schedule.h"

// One row of LOG, as queued.
struct EventRow {
    std::string client_ip;
    std::string client_name;
    std::string time;  // local time of the event, "%Y-%m-%d %H:%M:%S"
    LogAction action;
    std::int32_t total_clients;
};

// The row as one readable line for the event log: every field named, texts quoted with
// \, " and control bytes escaped.
std::string describe_row(const EventRow& row);

class EventStore final : public CommitSource {
public:
    // Where Log.db lies; called before each batch (it may make the data folder again) and by
    // open(). May throw; a throw counts as a failed batch, with the exception's message.
    using PathSource = std::function<std::filesystem::path()>;

    static constexpr std::size_t default_queue_bound = 100000;
    // The most rows one transaction takes.
    static constexpr std::size_t max_batch_rows = 1000;

    // The writer's named steps, for a test that makes one of them fail (TestHooks).
    enum class WriterStep {
        take_batch,
        write_batch,
        report_entries,
        tell_listener,
        remove_old_rows
    };
    // Tests only: `before_step` runs on the writer thread before each step (tell_listener:
    // with the listener lock held, right before the listener is called); a test throws
    // std::bad_alloc from it to stand in for memory running out there, or sleeps in it to
    // widen a window. `retention_period`, when set, replaces the day between two retention
    // passes, so that a test sees a pass come again. Must be set before open().
    struct TestHooks {
        std::function<void(WriterStep)> before_step;
        std::optional<std::chrono::milliseconds> retention_period = std::nullopt;
    };

    explicit EventStore(std::size_t queue_bound = default_queue_bound);
    // Closes as close(10 s) does, without event-log entries for what is left.
    ~EventStore();

    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // The source name of the store's event-log entries (empty until set).
    void set_event_source(const std::string& source_name);

    // Makes Log.db at `database_path()` ready and starts the writer thread if it is not
    // running. Creates LOG with its five columns when it is missing; an existing LOG of the
    // right shape (five columns named and typed as the store writes them, constraints
    // aside) is left alone. Throws std::runtime_error naming the file and what to do when
    // Log.db cannot be made or opened at all, is not a database, or holds a LOG of another
    // shape, and whatever `database_path` throws. A database that is merely busy, read-only
    // or on a full disk is no failure: the table is then made by the first batch, and rows
    // wait until it can be.
    void open(PathSource database_path);

    // Queues one row stamped with the current local time and returns its number (1, 2, ...
    // in queue order). Never waits on the file. Throws only std::bad_alloc. A row beyond the
    // bound is dropped (its number is still given; waiting for it ends with the patience).
    std::uint64_t append(const std::string& client_ip, const std::string& client_name,
                         LogAction action, std::int32_t total_clients);

    // The rows queued and not yet written (those of a batch being written included).
    std::size_t rows_waiting() const;

    // The number of the last row queued (0 when none).
    std::uint64_t rows_queued() const;

    // Whether row `row` and every row before it have left the queue: committed, or dropped at
    // the bound. True as well when no writer runs (nothing would ever write them).
    bool is_written(std::uint64_t row) const override;

    // Makes `listener` the one the writer calls after each batch it has committed (empty:
    // none), and returns once no call of the previous listener runs any more. The listener
    // runs on the writer thread with the listener lock held: it must be short, must not wait,
    // and must not call set_commit_listener(); what it throws is reported and goes no
    // further. Not from the listener itself.
    void set_commit_listener(std::function<void()> listener) override;

    // Keep the rows of the last `days` days, removing older ones (see above); 0 keeps every
    // row. A new value starts a pass at once (with its cut-off); the same value again changes
    // nothing. Any thread; may be called before open() and while the writer runs.
    void set_keep_days(std::uint32_t days);
    std::uint32_t keep_days() const;

    // Tests only; see TestHooks.
    void set_test_hooks(TestHooks hooks);

    // Waits until every row queued so far is committed, at most `limit`. True when it is.
    bool flush(std::chrono::milliseconds limit);

    // Writes what is queued (for at most `limit`, a batch waiting for a reader's lock
    // included), then stops the writer thread and discards what could not be written. Returns
    // the unwritten rows (oldest first) and the number of rows dropped at the bound and not yet
    // reported. open() starts the writer again.
    struct Unwritten {
        std::vector<EventRow> rows;
        std::uint64_t dropped = 0;
    };
    Unwritten close(std::chrono::milliseconds limit);

private:
    struct Queued {
        std::uint64_t number;
        EventRow row;
    };
    // What the writer carries from one round to the next.
    struct WriterState {
        explicit WriterState(std::chrono::steady_clock::duration retention_period);

        // Since when rows wait (the time text of the first failed batch's oldest row); empty
        // while batches succeed.
        std::string waiting_since;
        // A batch found Log.db gone; kept over failed attempts, which may leave an empty file.
        bool made_anew = false;
        // The pause after a failed batch.
        Backoff batches;
        // An attempt that failed before its rows reached the file (memory ran out) has been
        // reported; cleared by the next attempt that reaches the file.
        bool attempt_failure_reported = false;
        RetentionSchedule retention;
        // The last task was a batch: a due retention step goes next, even when rows wait.
        bool last_was_batch = false;
    };
    // One batch of rows on its way to the file, as taken under the lock.
    struct Attempt {
        std::vector<const EventRow*> batch;
        PathSource path_source;
        bool had_database = false;
        int busy_timeout_ms = 0;
    };
    // What the writer does next.
    enum class WriterTask { batch, remove_old_rows, stop };
    // One event-log entry: whether it is an error, and its text.
    using Entry = std::pair<bool, std::string>;

    void run_writer() noexcept;
    // The writer's steps, in the order of one round.
    //
    // Waits until a task is due: a batch (rows wait and no pause after a failure runs) or a
    // retention step (state.retention says one is due); when both are, the one that did not
    // run last. `stop` when the writer is to stop (stopping, and the queue is empty or the
    // stop limit has passed). REQUIRES: mutex_ held (through `lock`).
    WriterTask wait_for_work(std::unique_lock<std::mutex>& lock, WriterState& state);
    // The oldest rows (at most max_batch_rows) with what writing them needs; while the store
    // stops, a reader's lock is waited for only until the stop limit. REQUIRES: mutex_ held.
    Attempt take_attempt();
    // The oldest rows, at most max_batch_rows. Rows are only added at the back while the lock
    // is away, which leaves these elements where they are. REQUIRES: mutex_ held.
    std::vector<const EventRow*> take_batch();
    // Writes the attempt's batch to the file its path source names (notes in `state` when that
    // file was removed) and counts the commit's time. Returns the empty string on success,
    // else the failure's message. Called without mutex_ held; never throws.
    std::string write_attempt(const Attempt& attempt, std::filesystem::path& database,
                              WriterState& state) noexcept;
    // Settles the attempt that ended in `failure` (empty: written): reports what there is to
    // say, lets written rows leave the queue and tells the listener. REQUIRES: mutex_ not held.
    void finish_attempt(const Attempt& attempt, const std::string& failure,
                        const std::filesystem::path& database, WriterState& state) noexcept;
    // An attempt that failed before its rows reached the file (`what` it could not do): its
    // rows stay queued and wait out a pause; reported once until an attempt reaches the file.
    // REQUIRES: mutex_ not held.
    void give_up_attempt(const char* what, const std::exception& error,
                         WriterState& state) noexcept;
    // Opens `database`, inserts `batch` in one transaction, commits and closes, waiting at
    // most `busy_timeout_ms` for another connection's lock. Returns the empty string on
    // success, else the failure's message. Called without mutex_ held.
    static std::string write_batch(const std::vector<const EventRow*>& batch,
                                   const std::filesystem::path& database, int busy_timeout_ms);
    // Updates `state` after a batch that ended in `failure` (empty: written) and returns the
    // entries to report about it. REQUIRES: mutex_ held.
    std::vector<Entry> settle_batch(const std::string& failure,
                                    const std::filesystem::path& database,
                                    const std::string& oldest_time, WriterState& state);
    // Runs the next step of the retention pass in `state` (beginning one when none is under
    // way) and reports its end or its first failure. REQUIRES: mutex_ not held; takes it
    // briefly.
    void remove_old_rows(WriterState& state) noexcept;
    // The information entry at the end of a pass that removed rows. REQUIRES: mutex_ not held.
    void report_pass_end(const RetentionPass& pass, std::uint32_t keep_days) noexcept;
    // Reports each entry. REQUIRES: mutex_ not held (the event log may take its time).
    void report_entries(const std::vector<Entry>& entries) noexcept;
    // The first `count` rows leave the queue; wakes whoever waits in flush(). REQUIRES:
    // mutex_ held.
    void retire_rows(std::size_t count) noexcept;
    // Calls the commit listener. REQUIRES: mutex_ not held; takes listener_mutex_.
    void tell_listener() noexcept;
    // Runs the test hook of `step`, if any. Any thread of the writer.
    void before(WriterStep step);
    // Whether row `row` and every row before it have left the queue. REQUIRES: mutex_ held.
    bool is_written_locked(std::uint64_t row) const;
    // Writes one entry to the event log; a failure to do so (memory) is swallowed.
    void report(bool error, std::string_view message) noexcept;

    const std::size_t queue_bound_;

    mutable std::mutex mutex_;  // guards everything below but the thread and the listener
    std::condition_variable changed_;
    std::deque<Queued> queue_;
    std::uint64_t last_number_ = 0;  // of the last row queued
    std::uint64_t dropped_ = 0;      // rows dropped at the bound, not yet reported
    PathSource database_path_;
    bool had_database_ = false;  // a Log.db existed once: its absence means it was removed
    std::string event_source_;
    bool running_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stop_by_{};
    std::thread writer_;
    // The days kept, with a count of its changes, so that the writer drops a pass begun for
    // an older value.
    RetentionSchedule::Setting retention_setting_;
    TestHooks hooks_;  // set before the writer starts; read by the writer only

    std::mutex listener_mutex_;  // guards listener_; held while it is called
    std::function<void()> listener_;
};
