#pragma once
// Retention of LOG's rows: removing the rows older than a number of days, one short step at a
// time, so that the event store's writer can put each step between two batches of new rows.
//
// A pass walks LOG in rowid order, from the first row to the last one present when the pass
// began, in windows of `kWindowRows` rows that exist: each window begins at the first row
// after the previous one, wherever that lies, so gaps between rowids (a row at 1 and the next
// at 2^62) cost nothing. Each step is one transaction over one window: it deletes the window's
// rows whose time lies before the cut-off and notes the oldest time it keeps there. A step
// therefore removes at most kWindowRows rows and reads at most three times as many, however
// large the file; a pass takes one step more than its rows fill windows. Rows added while the
// pass runs lie beyond its end and are left alone (they are newer); SQLite puts a new row
// inside the walked range only once a rowid of 2^63 - 1 is taken, and such rows add to the
// steps by their number only.
//
// A row goes only when its time is a time text (log_time.h) before the cut-off. Such texts
// are zero-padded and of fixed width, so their text order is their time order; a row whose
// time is no such text (empty, NULL, another format) cannot be placed and is kept.

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// The time text before which rows go when `keep_days` days are kept: local midnight of the
// day `keep_days` days before the local day of `now` (wall-clock days, so a change to or from
// summer time does not move it). A huge `keep_days` gives a text before every real time.
// Pure apart from the C library's time zone; any thread.
std::string retention_cutoff(std::time_t now, std::uint32_t keep_days);

// One pass over LOG. A plain value, used by one thread at a time (the store's writer).
class RetentionPass {
public:
    // The most rows one step covers.
    static constexpr std::int64_t kWindowRows = 1000;

    // A pass removing the rows whose time text is before `cutoff` (retention_cutoff()).
    explicit RetentionPass(std::string cutoff);

    // Runs the next step in one transaction on `database` (a connection open for writing)
    // and returns whether the pass is finished. The first step only finds where LOG begins
    // and ends; a database without LOG finishes at once. Throws SQLite::Exception when the
    // step cannot be done (a reader's lock past the connection's busy timeout, a full disk);
    // the step then left the file as it was and may simply be run again.
    bool step(SQLite::Database& database);

    const std::string& cutoff() const { return cutoff_; }
    // Rows removed by the steps so far.
    std::uint64_t removed() const { return removed_; }
    // The oldest time text kept in the windows walked so far; nothing when they kept no row
    // with a time text.
    const std::optional<std::string>& oldest_kept() const { return oldest_kept_; }

private:
    std::string cutoff_;
    bool bounds_known_ = false;
    std::int64_t next_rowid_ = 0;  // no row before this one is left to walk
    std::int64_t last_rowid_ = 0;  // last rowid present when the pass began
    std::uint64_t removed_ = 0;
    std::optional<std::string> oldest_kept_;
};
