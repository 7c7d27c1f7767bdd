#include "service/state/event_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "logformat/log_table.h"
#include "logformat/log_time.h"
#include "platform/event_log.h"
#include "service/state/quoted_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const int kOpenFlags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;
// A batch meets a reader's lock: wait this long for it, then give the batch up and try again
// after a pause. Short, so that the writer is back soon to answer waiters whose patience ran
// out and to notice a stop.
constexpr int kBatchBusyTimeoutMs = 100;
// At start: a reader's lock is no reason to fail, but a writer of another program may be in
// the middle of a short transaction.
constexpr int kOpenBusyTimeoutMs = 1000;
constexpr auto kFirstPause = 50ms;
constexpr auto kLongestPause = 1000ms;
// How long the destructor lets queued rows be written.
constexpr auto kCloseLimit = 10s;

// Per connection: keep the rollback journal file between transactions (its header is zeroed
// at each commit) rather than creating and deleting it for every batch: a batch then skips a
// file creation, a directory sync and an unlink. The same rollback journal with the same
// syncs, so durability and the report tool's read-only access are unchanged; Log.db-journal
// stays beside Log.db.
constexpr const char* kKeepJournalFile = "PRAGMA journal_mode=PERSIST";

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Failures that mean the file is no database the service can use, as opposed to one that is
// busy, full or read-only at the moment.
bool unusable_file(const SQLite::Exception& error) {
    const int code = error.getErrorCode() & 0xFF;
    return code == SQLITE_CANTOPEN || code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

std::string rows_text(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " row" : " rows");
}

}  // namespace

std::string describe_row(const EventRow& row) {
    return "client_ip=" + quoted_text(row.client_ip) +
           " client_name=" + quoted_text(row.client_name) +
           " action=" + quoted_text(action_name(row.action)) +
           " total_clients=" + std::to_string(row.total_clients) + " time=" + quoted_text(row.time);
}

EventStore::EventStore(std::size_t queue_bound, std::chrono::milliseconds patience)
    : queue_bound_(queue_bound), patience_(patience) {}

EventStore::~EventStore() {
    close(kCloseLimit);
}

void EventStore::set_event_source(const std::string& source_name) {
    std::lock_guard lock(mutex_);
    event_source_ = source_name;
}

void EventStore::open(PathSource database_path) {
    const std::filesystem::path path = database_path();
    const std::string where = "Log.db (" + path.string() + ")";
    try {
        SQLite::Database database(path.string(), kOpenFlags, kOpenBusyTimeoutMs);
        std::vector<std::pair<std::string, std::string>> columns;
        try {
            SQLite::Statement query(database, "SELECT name, type FROM pragma_table_info('LOG')");
            while (query.executeStep()) {
                columns.emplace_back(query.getColumn(0).getString(),
                                     query.getColumn(1).getString());
            }
            // LOG with exactly its five columns; an existing LOG is left exactly as it is.
            if (columns.empty()) database.exec(logformat::create_table_if_missing_sql());
        } catch (const SQLite::Exception& error) {
            // Busy, full, read-only: the first batch makes the table once it can.
            if (unusable_file(error)) throw;
        }
        if (!columns.empty()) {
            bool same = columns.size() == logformat::kColumns.size();
            for (std::size_t i = 0; same && i < columns.size(); ++i) {
                same = lower(columns[i].first) == logformat::kColumns[i].name &&
                       lower(columns[i].second) == lower(std::string(logformat::kColumns[i].type));
            }
            if (!same) {
                throw std::runtime_error(
                    where + " holds a table LOG with the columns " +
                    logformat::column_list(columns) + ", but the service writes " +
                    logformat::column_list(logformat::kColumns) +
                    ". Move the file aside (a new one is made at the next start) or restore the "
                    "table.");
            }
        }
    } catch (const SQLite::Exception& error) {
        throw std::runtime_error(where + " cannot be opened as a database: " + error.what() +
                                 ". Check that the data folder can be written. Move the file "
                                 "aside if it is not a SQLite database (a new one is made at "
                                 "the next start).");
    }

    std::lock_guard lock(mutex_);
    database_path_ = std::move(database_path);
    had_database_ = true;
    if (!running_) {
        running_ = true;
        stopping_ = false;
        writer_ = std::thread([this] { run_writer(); });
    }
}

std::uint64_t EventStore::append(const std::string& client_ip, const std::string& client_name,
                                 LogAction action, std::int32_t total_clients) {
    Queued queued{0, {client_ip, client_name, {}, action, total_clients}};
    std::lock_guard lock(mutex_);
    // Stamped under the lock, so that rows from different threads carry times in queue order.
    queued.row.time = logformat::local_log_time(std::time(nullptr)).text();
    queued.number = ++last_number_;
    if (queue_.size() >= queue_bound_) {
        ++dropped_;
        return queued.number;
    }
    // A writer busy with a batch or pausing after a failure comes back to the queue by
    // itself; only one waiting for rows needs waking.
    if (queue_.empty()) changed_.notify_all();
    queue_.push_back(std::move(queued));
    return last_number_;
}

std::uint64_t EventStore::rows_queued() const {
    std::lock_guard lock(mutex_);
    return last_number_;
}

bool EventStore::is_written(std::uint64_t row) const {
    return queue_.empty() || queue_.front().number > row;
}

void EventStore::when_written(std::uint64_t row, std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        if (running_ && !is_written(row)) {
            // Every waiter has the same patience, so a new one is never due before those
            // the writer already knows of; only the first needs to tell it.
            if (waiters_.empty()) changed_.notify_all();
            waiters_.push_back({row, Clock::now() + patience_, std::move(done)});
            return;
        }
    }
    std::lock_guard calling(callback_mutex_);
    done();
}

void EventStore::drop_waiters() {
    std::vector<Waiter> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(waiters_);
    }
    // A callback taken before the swap may be running: wait for it.
    std::lock_guard calling(callback_mutex_);
    dropped.clear();
}

bool EventStore::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = last_number_;
    return changed_.wait_for(lock, limit, [&] { return is_written(target) || !running_; }) &&
           is_written(target);
}

EventStore::Unwritten EventStore::close(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        stop_by_ = Clock::now() + limit;
        changed_.notify_all();
    }
    if (writer_.joinable()) writer_.join();

    Unwritten unwritten;
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        for (Queued& queued : queue_) unwritten.rows.push_back(std::move(queued.row));
        queue_.clear();
        unwritten.dropped = dropped_;
        dropped_ = 0;
        waiters.swap(waiters_);
        stopping_ = false;
    }
    std::vector<std::function<void()>> callbacks;
    for (Waiter& waiter : waiters) callbacks.push_back(std::move(waiter.done));
    call(std::move(callbacks));
    return unwritten;
}

std::vector<std::function<void()>> EventStore::take_due_waiters(Clock::time_point now) {
    std::vector<std::function<void()>> due;
    auto keep = waiters_.begin();
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (is_written(it->row) || it->patience_ends <= now) {
            due.push_back(std::move(it->done));
        } else {
            if (keep != it) *keep = std::move(*it);
            ++keep;
        }
    }
    waiters_.erase(keep, waiters_.end());
    return due;
}

void EventStore::call(std::vector<std::function<void()>> callbacks) {
    if (callbacks.empty()) return;
    std::lock_guard calling(callback_mutex_);
    for (auto& done : callbacks) done();
}

void EventStore::report(bool error, const std::string& message) {
    std::string source;
    {
        std::lock_guard lock(mutex_);
        source = event_source_;
    }
    platform::EVENT_SOURCE_HANDLE handle = platform::RegisterEventSource(source.c_str());
    if (handle == nullptr) return;
    platform::ReportEvent(
        handle, error ? platform::EVENTLOG_ERROR_TYPE : platform::EVENTLOG_INFORMATION_TYPE,
        message);
    platform::DeregisterEventSource(handle);
}

void EventStore::run_writer() {
    // Since when rows wait (the time text of the first failed batch's oldest row), and how
    // many were written since; empty while batches succeed.
    std::string waiting_since;
    // A batch found Log.db gone; kept over failed attempts, which may leave an empty file.
    bool made_anew = false;
    auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
    Clock::time_point retry_at{};

    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = Clock::now();
        if (auto due = take_due_waiters(now); !due.empty()) {
            lock.unlock();
            call(std::move(due));
            lock.lock();
            continue;
        }
        const bool failing = !waiting_since.empty();
        if (stopping_ && (queue_.empty() || (failing && now >= stop_by_))) break;

        if (queue_.empty() || (failing && now < retry_at)) {
            auto wake = Clock::time_point::max();
            for (const Waiter& waiter : waiters_) wake = std::min(wake, waiter.patience_ends);
            if (!queue_.empty()) wake = std::min(wake, retry_at);
            if (stopping_) wake = std::min(wake, stop_by_);
            if (wake == Clock::time_point::max()) {
                changed_.wait(lock);
            } else {
                changed_.wait_until(lock, wake);
            }
            continue;
        }

        // Rows are only added at the back while the lock is away, which leaves these
        // elements where they are.
        std::vector<const EventRow*> batch;
        for (const Queued& queued : queue_) batch.push_back(&queued.row);
        const PathSource path_source = database_path_;
        const bool had_database = had_database_;
        lock.unlock();

        std::string failure;
        std::filesystem::path database;
        try {
            database = path_source();
            made_anew = made_anew || (had_database && !std::filesystem::exists(database));
            failure = write_batch(batch, database);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        std::vector<std::pair<bool, std::string>> entries;
        lock.lock();

        if (failure.empty()) {
            had_database_ = true;
            if (made_anew) {
                entries.emplace_back(
                    false, "Log.db was missing (" + database.string() +
                               ") and has been made anew with an empty table LOG; the rows "
                               "written before are not in the new file.");
                made_anew = false;
            }
            std::string dropped;
            if (dropped_ > 0) {
                dropped = " " + rows_text(dropped_) +
                          " could not be kept and are lost: " + std::to_string(queue_bound_) +
                          " rows were already waiting.";
                dropped_ = 0;
            }
            if (failing) {
                entries.emplace_back(!dropped.empty(), "The event rows that waited since " +
                                                           waiting_since + " are written to " +
                                                           "Log.db now." + dropped);
            } else if (!dropped.empty()) {
                entries.emplace_back(true, "Log.db could not keep up with the events." + dropped);
            }
            waiting_since.clear();
            pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
        } else {
            if (!failing) {
                waiting_since = batch.front()->time;
                entries.emplace_back(
                    true, "Event rows cannot be written to Log.db" +
                              (database.empty() ? std::string() : " (" + database.string() + ")") +
                              " and wait in the service: " + failure +
                              ". They are kept in order and written as soon as the file takes "
                              "them; they are lost if the service process ends first.");
            }
            retry_at = Clock::now() + pause;
            pause = std::min<Clock::duration>(pause * 2, kLongestPause);
        }
        if (!entries.empty()) {
            lock.unlock();
            for (const auto& [error, message] : entries) report(error, message);
            lock.lock();
        }
        // The rows leave the queue only now, so that whoever waits for them finds the
        // entries about them already written.
        if (failure.empty()) {
            queue_.erase(queue_.begin(),
                         queue_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
        }
        changed_.notify_all();
    }
    running_ = false;
    changed_.notify_all();
}

std::string EventStore::write_batch(const std::vector<const EventRow*>& batch,
                                    const std::filesystem::path& database_path) {
    try {
        SQLite::Database database(database_path.string(), kOpenFlags, kBatchBusyTimeoutMs);
        database.exec(kKeepJournalFile);
        // A fresh, empty database (the file or its folder was removed while the service ran)
        // gets its table back.
        database.exec(logformat::create_table_if_missing_sql());
        SQLite::Transaction transaction(database);
        SQLite::Statement insert(database, logformat::insert_row_sql());
        for (const EventRow* row : batch) {
            insert.bind(1, row->client_ip);
            insert.bind(2, row->client_name);
            insert.bind(3, row->time);
            insert.bind(4, action_name(row->action));
            insert.bind(5, row->total_clients);
            insert.exec();
            insert.reset();
        }
        transaction.commit();
        return {};
    } catch (const std::exception& error) {
        const std::string message = error.what();
        return message.empty() ? "unknown failure" : message;
    }
}
