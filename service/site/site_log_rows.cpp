#include "service/site/site_log_rows.h"

void SiteLogRows::add(std::string_view client_ip, std::string_view client_name,
                      std::string_view time, std::string_view action, std::int64_t total_clients,
                      std::string_view node, std::int64_t sequence) {
    const int first = rows_ * 7 + 1;
    values_ += rows_ == 0 ? "(" : ", (";
    for (int i = 0; i < 7; ++i) {
        values_ += (i == 0 ? "$" : ", $") + std::to_string(first + i);
        if (i == 4) values_ += "::int8::int4";
    }
    values_ += ")";
    params_.bytes(client_ip)
        .bytes(client_name)
        .text(time)
        .text(action)
        .int64(total_clients)
        .text(node)
        .int64(sequence);
    ++rows_;
}

std::int64_t SiteLogRows::insert(PgConnection& site) const {
    if (rows_ == 0) return 0;
    return site
        .run(
            "INSERT INTO log (client_ip, client_name, time, action, total_clients, node, "
            "sequence) VALUES " +
                values_ + " ON CONFLICT (node, sequence) DO NOTHING",
            params_)
        .rows_changed();
}
