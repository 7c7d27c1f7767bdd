#pragma once
// Where Pellory reads LOG's rows from: one interface that the row reports and the usage
// analysis read through, with two implementations: a Log.db file (sqlite_log_source.h) and a
// site's database, the rows of every node of a site in PostgreSQL (site_log_source.h).
//
// Rows come in the order they were stored (Log.db's rowid, the site table's identity column),
// each with its position in that order. A source reads from one consistent snapshot where its
// caller asks for one (snapshot()), so that a count and the rows it counted agree although the
// service appends meanwhile. Texts are the stored bytes; a cursor's views stay valid until it
// steps again. A source and its cursors are used by one thread at a time; a cursor must not
// outlive its source, and between a cursor's first row and its end (or its destruction) no
// other call may be made on the source (a site streams one statement at a time). Failures are the
// implementation's exceptions (SQLite::Exception, SiteDatabaseError), each derived from
// std::runtime_error with a message for the user.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellory {

// One row of the log.
struct LogRow {
    std::int64_t position = 0;  // the row's place in the stored order; rising
    std::string_view client_ip;
    std::string_view client_name;
    std::string_view time;      // the stored text; empty when it is not a text
    bool time_is_text = false;  // false for a time stored as NULL or as another type
    std::string_view action;
    std::string_view node;  // the node that recorded the row; empty in a Log.db
    int total_clients = 0;  // as the row reports write it (0 for NULL)
    // The service's count when it is a whole number from 0 up; nullopt for NULL, a negative
    // number, a fraction or a text, which say nothing about the clients.
    std::optional<int> client_count;
};

// Steps through rows. Throws as its source.
class LogRows {
public:
    virtual ~LogRows() = default;
    // Steps to the next row; false when there is none.
    virtual bool next() = 0;
    // The current row; valid after next() returned true, until the next call of next().
    virtual const LogRow& row() const = 0;
};

// A node whose next row after a point in the log is a start of the service: when that start
// was, as stored.
struct NodeStart {
    std::string node;
    std::string time;
};

class LogSource {
public:
    // Keeps one snapshot of the log for its lifetime (see snapshot()).
    class Snapshot {
    public:
        virtual ~Snapshot() = default;
    };

    virtual ~LogSource() = default;

    // The file the rows are read from, for refusing it as a report's target; nullopt when they
    // do not come from a file.
    virtual std::optional<std::filesystem::path> file() const = 0;
    // Whether rows carry the node that recorded them (a site); the usage reports then show
    // each node.
    virtual bool has_nodes() const = 0;
    // Every call from now until the returned object goes sees the same rows.
    virtual std::unique_ptr<Snapshot> snapshot() = 0;

    // The row reports' rows: those whose time text lies from `first` to `last` (both
    // "YYYY-MM-DD HH:MM:SS", compared byte by byte as texts), in stored order; and their number.
    virtual std::unique_ptr<LogRows> period_rows(const std::string& first,
                                                 const std::string& last) = 0;
    virtual std::int64_t count_period_rows(const std::string& first, const std::string& last) = 0;

    // Where the usage analysis starts reading to know every session open at `moment`
    // ("YYYY-MM-DD HH:MM:SS"): a position at or before the last row, stamped before `moment`,
    // after which each node had nobody signed in (its start or stop of the service); 0 (the
    // first row) when a node has none such, or when the log begins after `moment`.
    virtual std::int64_t look_back_start(const std::string& moment) = 0;
    // The position of the last row; 0 when there is none.
    virtual std::int64_t last_position() = 0;
    // The rows from `position` on whose time text lies at or before `limit`, in stored order.
    virtual std::unique_ptr<LogRows> rows_from(std::int64_t position, const std::string& limit) = 0;
    // Those of `nodes` (the nodes of the rows read; a Log.db's one node is "") whose next row
    // after `position` is a start of the service.
    virtual std::vector<NodeStart> starts_after(std::int64_t position,
                                                const std::vector<std::string>& nodes) = 0;
    // The rows that rows_from(`position`, `limit`) leaves out whose time may not be readable:
    // every such row whose time cannot be read is among them (a few readable ones may be
    // too). Only `time` and `time_is_text` are set.
    virtual std::unique_ptr<LogRows> unread_odd_times(std::int64_t position,
                                                      const std::string& limit) = 0;
};

}  // namespace pellory
