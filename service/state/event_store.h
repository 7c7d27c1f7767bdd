#pragma once
// The event log store: the table LOG in Log.db, appended to by one writer thread of its own,
// so that no thread that records an event ever waits on SQLite.
//
//   append() (any thread)          writer thread
//   ---------------------          -------------
//   stamp the time, queue row -->  take every row waiting, in order;
//   returns its number             open Log.db, insert them in one transaction, commit,
//                                  close; call back whoever waits for them
//
// A row is stamped with the local time of its event when it is queued, so its time does not
// move when the file is busy. Rows are written in the order they were queued, as many as
// are waiting in one transaction; Log.db is opened for each batch and closed after it, so
// the file may be moved or removed between batches (a missing Log.db is made anew, with an
// event-log entry saying so).
//
// When a batch cannot be written (the file is locked by a reader, the disk is full or
// read-only, the folder cannot be made), its rows stay queued in order and the writer tries
// again with a growing pause (50 ms doubling up to 1 s). One error entry goes to the event
// log when rows start waiting (with SQLite's or the file system's message), one information
// entry when the backlog has been written. Beyond `queue_bound` waiting rows a new row is
// dropped; the entries say how many were.
//
// Waiting for a row: when_written() calls back once the row is committed, or once the
// patience has passed while it still waits (a client is then answered although its row is
// not yet in the file; the row stays queued). Callbacks run on the writer thread (or, when
// the row is already written, on the caller's), one at a time, never with a lock of the store
// held; they must be short (post the real work elsewhere).
//
// Event-log entries go under the source name given to set_event_source (platform/event_log.h).
//
// Threads: every member may be called from any thread, except that close() and the
// destructor must not be called from a callback.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/state/log_action.h"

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

class EventStore {
public:
    // Where Log.db lies; called before each batch (it may make the data folder again) and by
    // open(). May throw; a throw counts as a failed batch, with the exception's message.
    using PathSource = std::function<std::filesystem::path()>;

    static constexpr std::size_t default_queue_bound = 100000;
    static constexpr std::chrono::milliseconds default_patience{1000};

    explicit EventStore(std::size_t queue_bound = default_queue_bound,
                        std::chrono::milliseconds patience = default_patience);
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

    // The number of the last row queued (0 when none).
    std::uint64_t rows_queued() const;

    // Calls `done` once row `row` and every row before it are committed, or once the
    // patience has passed since this call, whichever comes first; at once (on this thread)
    // when they are already committed or no writer runs.
    void when_written(std::uint64_t row, std::function<void()> done);

    // Forgets every callback not yet called, without calling it, and waits until no callback
    // runs. For the owner of what the callbacks refer to (an I/O context) before it goes.
    void drop_waiters();

    // Waits until every row queued so far is committed, at most `limit`. True when it is.
    bool flush(std::chrono::milliseconds limit);

    // Writes what is queued (for at most `limit`), then stops the writer thread and discards
    // what could not be written. Returns the unwritten rows (oldest first) and the number of
    // rows dropped at the bound and not yet reported; callbacks still waiting are called.
    // open() starts the writer again.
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
    struct Waiter {
        std::uint64_t row;
        std::chrono::steady_clock::time_point patience_ends;
        std::function<void()> done;
    };

    void run_writer();
    // Opens `database`, inserts `batch` in one transaction, commits and closes. Returns the
    // empty string on success, else the failure's message. Called without mutex_ held.
    static std::string write_batch(const std::vector<const EventRow*>& batch,
                                   const std::filesystem::path& database);
    // Whether row `row` and every row before it have left the queue. Under mutex_.
    bool is_written(std::uint64_t row) const;
    // Moves the waiters that are due (row written or patience over) out of waiters_.
    std::vector<std::function<void()>> take_due_waiters(std::chrono::steady_clock::time_point now);
    void call(std::vector<std::function<void()>> callbacks);
    void report(bool error, const std::string& message);

    const std::size_t queue_bound_;
    const std::chrono::milliseconds patience_;

    mutable std::mutex mutex_;  // guards everything below but the thread and callback_mutex_
    std::condition_variable changed_;
    std::deque<Queued> queue_;
    std::vector<Waiter> waiters_;
    std::uint64_t last_number_ = 0;    // of the last row queued
    std::uint64_t written_up_to_ = 0;  // every row up to this number is committed
    std::uint64_t dropped_ = 0;        // rows dropped at the bound, not yet reported
    PathSource database_path_;
    bool had_database_ = false;  // a Log.db existed once: its absence means it was removed
    std::string event_source_;
    bool running_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stop_by_{};
    std::thread writer_;

    std::mutex callback_mutex_;  // held while callbacks run, and by drop_waiters()
};
