#include "service/store/event_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "logformat/log_table.h"
#include "logformat/log_time.h"
#include "platform/event_log.h"
#include "service/metrics/service_metrics.h"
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
// The pause after a failed batch: short, since rows and replies wait.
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
// How often a retention pass runs while the setting stays the same.
constexpr auto kRetentionPeriod = 24h;

// A connection of the writer: `flags` as given, waiting at most `busy_timeout_ms` for another
// connection's lock, keeping its journal file. Throws SQLite::Exception.
SQLite::Database open_for_writing(const std::filesystem::path& path, int flags,
                                  int busy_timeout_ms) {
    SQLite::Database database(path.string(), flags, busy_timeout_ms);
    database.exec(kKeepJournalFile);
    return database;
}

// A reader's (or another writer's) lock: nothing is wrong, the step comes again.
bool locked_by_another(const SQLite::Exception& error) {
    const int code = error.getErrorCode() & 0xFF;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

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

EventStore::EventStore(std::size_t queue_bound) : queue_bound_(queue_bound) {}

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
        // A new writer begins with a pass (its schedule is new).
        writer_ = std::thread([this] { run_writer(); });
    }
}

std::uint64_t EventStore::append(const std::string& client_ip, const std::string& client_name,
                                 LogAction action, std::int32_t total_clients) {
    Queued queued{0, {client_ip, client_name, {}, action, total_clients}};
    std::uint64_t number = 0;
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        // Stamped under the lock, so that rows from different threads carry times in queue
        // order.
        queued.row.time = logformat::local_log_time(std::time(nullptr)).text();
        number = queued.number = ++last_number_;
        if (queue_.size() >= queue_bound_) {
            ++dropped_;
            dropped = true;
        } else {
            // A writer busy with a batch or pausing after a failure comes back to the queue by
            // itself; only one waiting for rows needs waking.
            if (queue_.empty()) changed_.notify_all();
            queue_.push_back(std::move(queued));
        }
    }
    // Counted outside the lock, which the writer needs.
    if (dropped) {
        ServiceMetrics::instance().count_dropped_row();
    } else {
        ServiceMetrics::instance().count_event(action_name(action));
    }
    return number;
}

std::size_t EventStore::rows_waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::uint64_t EventStore::rows_queued() const {
    std::lock_guard lock(mutex_);
    return last_number_;
}

bool EventStore::is_written_locked(std::uint64_t row) const {
    return queue_.empty() || queue_.front().number > row;
}

bool EventStore::is_written(std::uint64_t row) const {
    std::lock_guard lock(mutex_);
    return !running_ || is_written_locked(row);
}

void EventStore::set_commit_listener(std::function<void()> listener) {
    std::function<void()> previous;
    {
        std::lock_guard lock(listener_mutex_);
        previous.swap(listener_);
        listener_ = std::move(listener);
    }
    // Destroyed outside the lock: what it holds may take its time to go.
}

void EventStore::set_keep_days(std::uint32_t days) {
    std::lock_guard lock(mutex_);
    if (days == retention_setting_.keep_days) return;
    retention_setting_.keep_days = days;
    ++retention_setting_.changes;
    changed_.notify_all();
}

std::uint32_t EventStore::keep_days() const {
    std::lock_guard lock(mutex_);
    return retention_setting_.keep_days;
}

void EventStore::set_test_hooks(TestHooks hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

bool EventStore::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = last_number_;
    return changed_.wait_for(lock, limit, [&] { return is_written_locked(target) || !running_; }) &&
           is_written_locked(target);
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
    std::lock_guard lock(mutex_);
    for (Queued& queued : queue_) unwritten.rows.push_back(std::move(queued.row));
    queue_.clear();
    unwritten.dropped = dropped_;
    dropped_ = 0;
    stopping_ = false;
    return unwritten;
}

void EventStore::report(bool error, std::string_view message) noexcept {
    try {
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
    } catch (...) {
        // Nothing is left to tell it with; the rows themselves stay queued.
    }
}

void EventStore::before(WriterStep step) {
    if (hooks_.before_step) hooks_.before_step(step);
}

EventStore::WriterState::WriterState(std::chrono::steady_clock::duration retention_period)
    : batches(kFirstPause, kLongestPause), retention(retention_period) {}

void EventStore::run_writer() noexcept {
    WriterState state(hooks_.retention_period.value_or(kRetentionPeriod));
    for (;;) {
        Attempt attempt;
        try {
            std::unique_lock lock(mutex_);
            const WriterTask task = wait_for_work(lock, state);
            if (task == WriterTask::stop) break;
            if (task == WriterTask::remove_old_rows) {
                lock.unlock();
                remove_old_rows(state);
                continue;
            }
            attempt = take_attempt();
        } catch (const std::exception& error) {
            give_up_attempt("prepare a batch of rows", error, state);
            continue;
        }
        // Written without the lock: appends go on meanwhile.
        std::filesystem::path database;
        const std::string failure = write_attempt(attempt, database, state);
        state.attempt_failure_reported = false;
        finish_attempt(attempt, failure, database, state);
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    changed_.notify_all();
}

EventStore::WriterTask EventStore::wait_for_work(std::unique_lock<std::mutex>& lock,
                                                 WriterState& state) {
    for (;;) {
        const auto now = Clock::now();
        if (stopping_ && (queue_.empty() || now >= stop_by_)) return WriterTask::stop;
        // A pass begun for another setting is dropped; a new one is due at once if wanted.
        state.retention.follow(retention_setting_);
        const bool batch_ready = !queue_.empty() && state.batches.ready(now);
        const bool retention_wanted = state.retention.wanted() && !stopping_;
        const auto retention_at = state.retention.next_step_at();
        const bool retention_ready = retention_wanted && now >= retention_at;
        if (batch_ready && !(retention_ready && state.last_was_batch)) {
            state.last_was_batch = true;
            return WriterTask::batch;
        }
        if (retention_ready) {
            state.last_was_batch = false;
            return WriterTask::remove_old_rows;
        }
        auto wake = Clock::time_point::max();
        if (!queue_.empty()) wake = state.batches.retry_at();
        if (retention_wanted) wake = std::min(wake, retention_at);
        if (stopping_) wake = std::min(wake, stop_by_);
        if (wake == Clock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, wake);
        }
    }
}

EventStore::Attempt EventStore::take_attempt() {
    before(WriterStep::take_batch);
    Attempt attempt;
    attempt.batch = take_batch();
    attempt.path_source = database_path_;
    attempt.had_database = had_database_;
    attempt.busy_timeout_ms = kBatchBusyTimeoutMs;
    if (stopping_) {
        // A batch meeting a reader's lock must not hold the stop beyond its limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(stop_by_ - Clock::now());
        attempt.busy_timeout_ms = static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kBatchBusyTimeoutMs));
    }
    return attempt;
}

std::string EventStore::write_attempt(const Attempt& attempt, std::filesystem::path& database,
                                      WriterState& state) noexcept {
    try {
        before(WriterStep::write_batch);
        database = attempt.path_source();
        state.made_anew =
            state.made_anew || (attempt.had_database && !std::filesystem::exists(database));
        const auto started = Clock::now();
        std::string failure = write_batch(attempt.batch, database, attempt.busy_timeout_ms);
        if (failure.empty()) ServiceMetrics::instance().observe_commit(Clock::now() - started);
        return failure;
    } catch (const std::exception& error) {
        std::string failure = error.what();
        return failure.empty() ? "unknown failure" : failure;
    } catch (...) {
        return "unknown failure";
    }
}

void EventStore::finish_attempt(const Attempt& attempt, const std::string& failure,
                                const std::filesystem::path& database,
                                WriterState& state) noexcept {
    // What to say about it; then the rows leave the queue, so that whoever waits for them
    // finds the entries about them already written. The rows leave even when the entries
    // cannot be made, since they are in the file: writing them twice would be worse.
    {
        std::unique_lock lock(mutex_);
        std::vector<Entry> entries;
        try {
            entries = settle_batch(failure, database, attempt.batch.front()->time, state);
        } catch (const std::exception&) {
            entries.clear();  // out of memory for the texts: the rows matter more
        }
        if (!entries.empty()) {
            lock.unlock();
            report_entries(entries);
            lock.lock();
        }
        if (failure.empty()) retire_rows(attempt.batch.size());
    }
    if (failure.empty()) tell_listener();
}

void EventStore::give_up_attempt(const char* what, const std::exception& error,
                                 WriterState& state) noexcept {
    state.batches.failed(Clock::now());
    if (state.attempt_failure_reported) return;
    state.attempt_failure_reported = true;
    try {
        report(true, std::string("The event log writer could not ") + what + ": " + error.what() +
                         ". The rows stay queued and are tried again.");
    } catch (...) {
        report(true, "The event log writer ran out of memory; the rows stay queued.");
    }
}

std::vector<const EventRow*> EventStore::take_batch() {
    std::vector<const EventRow*> batch;
    const std::size_t count = std::min(queue_.size(), max_batch_rows);
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) batch.push_back(&queue_[i].row);
    return batch;
}

std::vector<EventStore::Entry> EventStore::settle_batch(const std::string& failure,
                                                        const std::filesystem::path& database,
                                                        const std::string& oldest_time,
                                                        WriterState& state) {
    std::vector<Entry> entries;
    const bool failing = !state.waiting_since.empty();
    if (failure.empty()) {
        had_database_ = true;
        if (state.made_anew) {
            entries.emplace_back(false,
                                 "Log.db was missing (" + database.string() +
                                     ") and has been made anew with an empty table LOG; the rows "
                                     "written before are not in the new file.");
            state.made_anew = false;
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
                                                       state.waiting_since + " are written to " +
                                                       "Log.db now." + dropped);
        } else if (!dropped.empty()) {
            entries.emplace_back(true, "Log.db could not keep up with the events." + dropped);
        }
        state.waiting_since.clear();
        state.batches.succeeded();
        return entries;
    }
    if (!failing) {
        state.waiting_since = oldest_time;
        entries.emplace_back(
            true, "Event rows cannot be written to Log.db" +
                      (database.empty() ? std::string() : " (" + database.string() + ")") +
                      " and wait in the service: " + failure +
                      ". They are kept in order and written as soon as the file takes "
                      "them; they are lost if the service process ends first.");
    }
    state.batches.failed(Clock::now());
    return entries;
}

void EventStore::report_entries(const std::vector<Entry>& entries) noexcept {
    try {
        before(WriterStep::report_entries);
    } catch (...) {
        report(true, "Entries of the event log writer about Log.db are lost: memory ran out.");
        return;
    }
    for (const auto& [error, message] : entries) report(error, message);
}

void EventStore::retire_rows(std::size_t count) noexcept {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    changed_.notify_all();
}

void EventStore::tell_listener() noexcept {
    std::lock_guard lock(listener_mutex_);
    try {
        before(WriterStep::tell_listener);
        if (listener_) listener_();
    } catch (const std::exception& error) {
        try {
            report(true, std::string("Replies waiting for their rows could not be told that the "
                                     "rows are written (") +
                             error.what() + "); they leave once their patience has passed.");
        } catch (...) {
            report(true,
                   "Replies waiting for their rows could not be told that the rows are "
                   "written; they leave once their patience has passed.");
        }
    } catch (...) {
        report(true,
               "Replies waiting for their rows could not be told that the rows are written; "
               "they leave once their patience has passed.");
    }
}

std::string EventStore::write_batch(const std::vector<const EventRow*>& batch,
                                    const std::filesystem::path& database_path,
                                    int busy_timeout_ms) {
    try {
        SQLite::Database database = open_for_writing(database_path, kOpenFlags, busy_timeout_ms);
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

void EventStore::remove_old_rows(WriterState& state) noexcept {
    PathSource path_source;
    {
        std::lock_guard lock(mutex_);
        path_source = database_path_;
    }
    RetentionPass* pass = nullptr;
    std::filesystem::path database;
    bool finished = false;
    try {
        pass = &state.retention.pass_for_step(Clock::now(), std::time(nullptr));
        const std::uint64_t removed_before = pass->removed();
        before(WriterStep::remove_old_rows);
        database = path_source();
        // No file, no rows to remove: the next batch makes a new one.
        if (!std::filesystem::exists(database)) {
            finished = true;
        } else {
            SQLite::Database connection =
                open_for_writing(database, SQLite::OPEN_READWRITE, kBatchBusyTimeoutMs);
            finished = pass->step(connection);
        }
        if (pass->removed() > removed_before) {
            ServiceMetrics::instance().count_retention_removed(pass->removed() - removed_before);
            // The file took a change: rows pausing after a failed batch need not wait out the
            // pause (a reader's lock is gone).
            state.batches.retry_now();
        }
    } catch (const std::exception& error) {
        const auto* sqlite_error = dynamic_cast<const SQLite::Exception*>(&error);
        const bool locked = sqlite_error != nullptr && locked_by_another(*sqlite_error);
        // A lock goes soon (a report, a batch of another writer); a full disk takes a person.
        if (!state.retention.step_failed(Clock::now(), locked)) return;
        try {
            if (pass == nullptr) throw std::bad_alloc();  // not even the pass could be made
            report(true, "Rows older than " + pass->cutoff() + " cannot be removed from Log.db" +
                             (database.empty() ? std::string() : " (" + database.string() + ")") +
                             " now: " + error.what() +
                             ". The service tries again by itself; new rows are not held up. "
                             "Check that the data folder can be written and has free space.");
        } catch (...) {
            report(true, "Old rows cannot be removed from Log.db now: memory ran out.");
        }
        return;
    }
    if (finished) report_pass_end(*pass, state.retention.keep_days());
    state.retention.step_done(finished);
}

void EventStore::report_pass_end(const RetentionPass& pass, std::uint32_t keep_days) noexcept {
    if (pass.removed() == 0) return;
    try {
        report(false,
               "Rows are kept for " + std::to_string(keep_days) +
                   (keep_days == 1 ? " day" : " days") +
                   " (\"KeepDays\"): " + rows_text(pass.removed()) + " older than " +
                   pass.cutoff() + " were removed from Log.db; " +
                   (pass.oldest_kept() ? "the oldest row kept is from " + *pass.oldest_kept()
                                       : std::string("no row from before the pass is left")) +
                   ".");
    } catch (...) {
        // Out of memory for the text: the rows are removed all the same.
    }
}
