#pragma once
// Rows for the site's table log, gathered and then added in one statement, so that a batch
// costs one round trip. A row whose (node, sequence) is stored already is left out: a batch
// sent again after a commit whose answer was lost adds nothing.

#include <cstdint>
#include <string>
#include <string_view>

#include "service/site/pg_connection.h"

class SiteLogRows {
public:
    void add(std::string_view client_ip, std::string_view client_name, std::string_view time,
             std::string_view action, std::int64_t total_clients, std::string_view node,
             std::int64_t sequence);
    bool empty() const { return rows_ == 0; }
    // Adds the rows gathered (nothing when none), inside the caller's transaction. Returns how
    // many were new.
    std::int64_t insert(PgConnection& site) const;

private:
    std::string values_;
    PgParams params_;
    int rows_ = 0;
};
