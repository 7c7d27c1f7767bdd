#pragma once
// Copies the rows of a Log.db into the site's table log, for a site that moves from one
// instance to several nodes: each row goes in under the given node name, numbered by its rowid,
// so that an import run again (or after more rows were added to the file) adds only what is
// not there yet. The rows keep their bytes, times, actions and counts as they are.
//
// A row the site table cannot hold (a count that is no whole number, a field that is NULL, a
// rowid beyond 2^32 - 1, where a node's own numbers begin) is left out and named in the result,
// never dropped without a word. The file is only read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "service/site/pg_connection.h"

struct LogImportResult {
    std::int64_t read = 0;
    std::int64_t added = 0;
    std::int64_t already_there = 0;
    // One line per row left out: its rowid and why.
    std::vector<std::string> left_out;
};

// Throws std::runtime_error when the file cannot be read (naming it), SiteDatabaseError when
// the site database fails; rows committed before a failure stay, and a new run goes on from
// there.
LogImportResult import_log(const std::filesystem::path& log_db, PgConnection& site,
                           const std::string& node);
