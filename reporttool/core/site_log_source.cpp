#include "reporttool/core/site_log_source.h"

#include <endian.h>

#include <array>
#include <cstring>

#include "logformat/log_actions.h"
#include "reporttool/core/row_layout.h"
#include "reporttool/core/time_text_sql.h"

namespace pellory {

namespace {

// The time text's shape (logformat::kTimeTextGlob) as a PostgreSQL regular expression.
constexpr const char* kTimeTextPattern =
    "'^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$'";

using Layout = RowLayout;
// The row reports' columns, in their order; every column of a row; the time alone.
constexpr const char* kReportColumns = "client_name, client_ip, total_clients, action, time";
constexpr Layout kReportLayout{
    .client_ip = 1, .client_name = 0, .time = 4, .action = 3, .total_clients = 2};
constexpr const char* kRowColumns = "id, client_ip, client_name, time, action, total_clients, node";
constexpr Layout kRowLayout{.position = 0,
                            .client_ip = 1,
                            .client_name = 2,
                            .time = 3,
                            .action = 4,
                            .total_clients = 5,
                            .node = 6};
constexpr const char* kTimeColumns = "id, time";
constexpr Layout kTimeLayout{.position = 0, .time = 1};

// The rows of one SELECT, streamed by the server in COPY's binary form while the caller works
// through them: one row in memory at a time, whatever their number.
class SiteRows : public LogRows {
public:
    SiteRows(SiteConnection& connection, std::string select, Layout layout)
        : connection_(connection), select_(std::move(select)), layout_(layout) {}
    // A stream left before its end is cancelled.
    ~SiteRows() override { connection_.end_copy(); }

    bool next() override {
        if (!started_) {
            connection_.begin_copy(select_, "reading rows");
            started_ = true;
        }
        int size = 0;
        const char* data = connection_.next_copy_row(size, "reading rows");
        if (data == nullptr) return false;
        const char* at = data;
        const char* const end = data + size;
        if (!header_read_) {
            // "PGCOPY\n\377\r\n\0", flags, then an extension of the length given.
            at += 11 + 4;
            at += 4 + be32_at(at);
            header_read_ = true;
        }
        const auto fields = static_cast<std::int16_t>(be16_at(at));
        at += 2;
        if (fields < 0) return next();  // the trailer: the end follows
        for (int field = 0; field < fields && field < kMostFields; ++field) {
            const auto length = static_cast<std::int32_t>(be32_at(at));
            at += 4;
            fields_[field] = {length < 0 ? nullptr : at, length};
            if (length > 0) at += length;
            if (at > end) {
                throw SiteDatabaseError(SiteDatabaseError::Kind::kQuery,
                                        "a row from the site database was cut short");
            }
        }
        fill();
        return true;
    }
    const LogRow& row() const override { return row_; }

private:
    static constexpr int kMostFields = 8;
    struct Field {
        const char* data = nullptr;  // null for NULL
        std::int32_t length = -1;
    };

    std::string_view text(int column) const {
        const Field& field = fields_[column];
        return field.data == nullptr ? std::string_view()
                                     : std::string_view(field.data, field.length);
    }

    void fill() {
        if (layout_.position >= 0 && fields_[layout_.position].data != nullptr) {
            row_.position = static_cast<std::int64_t>(be64_at(fields_[layout_.position].data));
        }
        if (layout_.client_ip >= 0) row_.client_ip = text(layout_.client_ip);
        if (layout_.client_name >= 0) row_.client_name = text(layout_.client_name);
        if (layout_.time >= 0) {
            row_.time = text(layout_.time);
            row_.time_is_text = fields_[layout_.time].data != nullptr;
        }
        if (layout_.action >= 0) row_.action = text(layout_.action);
        if (layout_.total_clients >= 0) {
            const Field& count = fields_[layout_.total_clients];
            row_.total_clients =
                count.data == nullptr ? 0 : static_cast<std::int32_t>(be32_at(count.data));
            row_.client_count.reset();
            if (count.data != nullptr && row_.total_clients >= 0) {
                row_.client_count = row_.total_clients;
            }
        }
        if (layout_.node >= 0) row_.node = text(layout_.node);
    }

    SiteConnection& connection_;
    const std::string select_;
    const Layout layout_;
    bool started_ = false;
    bool header_read_ = false;
    std::array<Field, kMostFields> fields_{};
    LogRow row_;
};

// The connection's transaction is the snapshot already.
class WholeTransaction : public LogSource::Snapshot {};

}  // namespace

SiteLogSource::SiteLogSource(const std::string& connection_string)
    : connection_(connection_string) {}

std::unique_ptr<LogSource::Snapshot> SiteLogSource::snapshot() {
    return std::make_unique<WholeTransaction>();
}

// The statements below compare times as texts byte by byte (collation "C"), as SQLite does.
std::unique_ptr<LogRows> SiteLogSource::period_rows(const std::string& first,
                                                    const std::string& last) {
    return std::make_unique<SiteRows>(
        connection_,
        std::string("SELECT ") + kReportColumns + " FROM log WHERE time COLLATE \"C\" BETWEEN " +
            connection_.literal(first) + " AND " + connection_.literal(last) + " ORDER BY id",
        kReportLayout);
}

std::int64_t SiteLogSource::count_period_rows(const std::string& first, const std::string& last) {
    const SiteResult count =
        connection_.query("SELECT count(*) FROM log WHERE time COLLATE \"C\" BETWEEN $1 AND $2",
                          {first, last}, "counting the period's rows");
    return SiteBigint(count.get(), 0, 0);
}

std::int64_t SiteLogSource::look_back_start(const std::string& moment) {
    // Each node's last start or stop before the moment; the earliest of them, or the first row
    // when a node that has rows before the moment has none such.
    const SiteResult start = connection_.query(
        "SELECT CASE WHEN bool_and(anchor IS NOT NULL) THEN min(anchor) ELSE 0 END FROM "
        "(SELECT max(id) FILTER (WHERE action IN ($2, $3)) AS anchor FROM log "
        "WHERE time COLLATE \"C\" < $1 GROUP BY node) AS nodes",
        {moment, std::string(logformat::kServiceStarted), std::string(logformat::kServiceStopped)},
        "finding where the period's sessions began");
    return SiteBigint(start.get(), 0, 0);
}

std::int64_t SiteLogSource::last_position() {
    const SiteResult last =
        connection_.query("SELECT coalesce(max(id), 0) FROM log", {}, "finding the last row");
    return SiteBigint(last.get(), 0, 0);
}

std::unique_ptr<LogRows> SiteLogSource::rows_from(std::int64_t position, const std::string& limit) {
    return std::make_unique<SiteRows>(
        connection_,
        std::string("SELECT ") + kRowColumns + " FROM log WHERE id >= " + std::to_string(position) +
            " AND time COLLATE \"C\" <= " + connection_.literal(limit) + " ORDER BY id",
        kRowLayout);
}

std::vector<NodeStart> SiteLogSource::starts_after(std::int64_t position,
                                                   const std::vector<std::string>& nodes) {
    std::vector<NodeStart> starts;
    for (const std::string& node : nodes) {
        const SiteResult next = connection_.query(
            "SELECT action, time FROM log WHERE id > $1 AND node = $2 ORDER BY id LIMIT 1",
            {std::to_string(position), node}, "reading a node's next row");
        if (PQntuples(next.get()) == 1 &&
            SiteText(next.get(), 0, 0) == logformat::kServiceStarted) {
            starts.push_back({node, std::string(SiteText(next.get(), 0, 1))});
        }
    }
    return starts;
}

std::unique_ptr<LogRows> SiteLogSource::unread_odd_times(std::int64_t position,
                                                         const std::string& limit) {
    return std::make_unique<SiteRows>(
        connection_,
        std::string("SELECT ") + kTimeColumns + " FROM log WHERE (id < " +
            std::to_string(position) + " OR (time COLLATE \"C\" <= " + connection_.literal(limit) +
            ") IS NOT TRUE) AND NOT coalesce(time ~ " + kTimeTextPattern + " AND " +
            std::string(kTimeFieldsInRange) + ", false) ORDER BY id",
        kTimeLayout);
}

}  // namespace pellory
