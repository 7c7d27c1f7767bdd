#pragma once
// The report tool's side of Log.db: opening it read-only, making sure it holds the event
// table, keeping one read transaction across several statements, and telling the user what a
// database failure means when SQLite's own words would mislead.

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace pellory {

// Opens a Log.db read-only (never creates it) with a busy timeout of a few seconds, so that a
// report waits for the service's append instead of failing. Throws SQLite::Exception. The
// caller owns the connection; one thread at a time.
SQLite::Database OpenLogReadOnly(const std::filesystem::path& path);

// Makes sure that `database` is a Log.db the reports can read: a SQLite database with a table
// LOG holding the columns the period query selects. Reads only the schema. Throws
// SQLite::Exception with SQLite's message otherwise ("file is not a database", "no such
// table: Log", "no such column: ...").
void CheckLogTable(SQLite::Database& database);

// Whether `error` says that the log holds a change the service began and never finished (it
// was stopped in the middle of an append, leaving a hot journal beside Log.db). A read-only
// connection cannot roll that back; SQLite then reports "attempt to write a readonly
// database". Pure.
bool IsUnfinishedLogChange(const SQLite::Exception& error);

// The text to show for a database failure of the log: for an unfinished change what it is and
// what to do about it, for every other failure SQLite's own message. Pure.
std::string LogErrorText(const SQLite::Exception& error);

// The text of a column of the current row, without a copy: valid until the statement steps
// again. Empty for NULL.
std::string_view TextOf(const SQLite::Column& column);

// Keeps one read transaction open for its lifetime when the connection has none of its own,
// so that several statements see the same rows although the service appends meanwhile. Ends it
// on destruction; never throws from there. Throws SQLite::Exception when it cannot begin.
class ReadSnapshot {
public:
    explicit ReadSnapshot(SQLite::Database& database);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    SQLite::Database& database_;
    bool began_ = false;
};

}  // namespace pellory
