#pragma once
// What a report reads, as the user named it: a Log.db by its path, or a site's database by its
// libpq connection string. A plain value that opens a source of its own wherever it is asked
// to (the Usage window asks on a worker thread).

#include <memory>
#include <string>

#include "reporttool/core/log_source.h"

namespace pellory {

enum class SourceKind { kLogFile, kSite };

struct ReportSource {
    SourceKind kind = SourceKind::kLogFile;
    std::string text;  // the path, or the connection string (perhaps with a password)

    // A Log.db.
    ReportSource(std::string log_path) : text(std::move(log_path)) {}  // NOLINT: a path is one
    ReportSource(SourceKind source_kind, std::string source_text)
        : kind(source_kind), text(std::move(source_text)) {}

    // Opens the source: the Log.db read-only (OpenLogReadOnly), or a connection to the site
    // (SiteLogSource). Throws SQLite::Exception or SiteDatabaseError.
    std::unique_ptr<LogSource> open() const;
    // The source as a title and the usage page name it: the path, or "the site database"
    // with its connection string without a password.
    std::string name() const;
};

}  // namespace pellory
