#pragma once
// The rows of a site (log_source.h): the table log that every node of the site writes, in a
// PostgreSQL database, read through libpq as a stream.

#include <cstdint>
#include <string>

#include "reporttool/core/log_source.h"
#include "reporttool/core/site_connection.h"

namespace pellory {

// Reads the table log of the database that `connection_string` names (a libpq connection
// string or URI; a password belongs in a password file, not in it). Connects at once, in one
// read-only repeatable-read transaction that lasts as long as the source: every call sees the
// same rows, and snapshot() needs to do nothing more. Rows come in the order of the identity
// column id, streamed by the server (COPY in binary form) while the caller works through them,
// one row in memory at a time, so memory stays flat whatever the period. A cursor left before
// its end cancels its stream; one cursor at a time reads. Texts are
// compared byte by byte (collation "C"), as SQLite compares them in a Log.db; addresses and
// names are the stored bytes. Throws SiteDatabaseError.
class SiteLogSource : public LogSource {
public:
    explicit SiteLogSource(const std::string& connection_string);

    std::optional<std::filesystem::path> file() const override { return std::nullopt; }
    bool has_nodes() const override { return true; }
    std::unique_ptr<Snapshot> snapshot() override;

    std::unique_ptr<LogRows> period_rows(const std::string& first,
                                         const std::string& last) override;
    std::int64_t count_period_rows(const std::string& first, const std::string& last) override;

    std::int64_t look_back_start(const std::string& moment) override;
    std::int64_t last_position() override;
    std::unique_ptr<LogRows> rows_from(std::int64_t position, const std::string& limit) override;
    std::vector<NodeStart> starts_after(std::int64_t position,
                                        const std::vector<std::string>& nodes) override;
    std::unique_ptr<LogRows> unread_odd_times(std::int64_t position,
                                              const std::string& limit) override;

    // Where the source reads from, for messages (no password).
    const std::string& target() const { return connection_.target(); }

private:
    SiteConnection connection_;
};

}  // namespace pellory
