#include "reporttool/core/site_log_source.h"

#include "logformat/log_actions.h"
#include "reporttool/core/time_text_sql.h"

namespace pellory {

namespace {

// Every column a row carries, in the order of the row statements.
constexpr const char* kRowColumns =
    "SELECT id, client_ip, client_name, time, action, total_clients, node FROM log";
// The time text's shape (logformat::kTimeTextGlob) as a PostgreSQL regular expression.
constexpr const char* kTimeTextPattern =
    "'^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$'";

// Rows of one statement fetched a batch at a time by the identity column: each batch takes
// the next `batch_rows` rows after the last one read, so the server needs no cursor and every
// batch is a short index scan. As soon as a full batch arrives the next one is asked for, so
// that the server reads it while the caller works through this one.
class SiteRows : public LogRows {
public:
    // `where` is the condition beside "id > $1"; `parameters` are $2 on. `times_only` rows
    // carry id and time only.
    SiteRows(SiteConnection& connection, const std::string& where,
             std::vector<std::string> parameters, std::int64_t after, int batch_rows,
             bool times_only = false)
        : connection_(connection),
          sql_(std::string(times_only ? "SELECT id, time FROM log" : kRowColumns) +
               " WHERE id > $1 AND (" + where + ") ORDER BY id LIMIT " +
               std::to_string(batch_rows)),
          parameters_(std::move(parameters)),
          after_(after),
          batch_rows_(batch_rows),
          times_only_(times_only) {
        parameters_.insert(parameters_.begin(), std::string());
    }

    ~SiteRows() override {
        if (pending_) connection_.drop_pending();
    }

    bool next() override {
        if (++index_ >= count_) {
            if (batch_ && count_ < batch_rows_) return false;  // the last batch was short
            if (!pending_) ask(after_);
            pending_ = false;
            batch_ = connection_.receive("reading rows");
            count_ = PQntuples(batch_.get());
            index_ = 0;
            if (count_ == 0) return false;
            if (count_ == batch_rows_) ask(SiteBigint(batch_.get(), count_ - 1, 0));
        }
        const PGresult* batch = batch_.get();
        row_.position = after_ = SiteBigint(batch, index_, 0);
        if (times_only_) {
            row_.time = SiteText(batch, index_, 1);
            row_.time_is_text = !PQgetisnull(batch, index_, 1);
            return true;
        }
        row_.client_ip = SiteText(batch, index_, 1);
        row_.client_name = SiteText(batch, index_, 2);
        row_.time = SiteText(batch, index_, 3);
        row_.time_is_text = !PQgetisnull(batch, index_, 3);
        row_.action = SiteText(batch, index_, 4);
        row_.total_clients = SiteInteger(batch, index_, 5);
        row_.client_count.reset();
        if (!PQgetisnull(batch, index_, 5) && row_.total_clients >= 0) {
            row_.client_count = row_.total_clients;
        }
        row_.node = SiteText(batch, index_, 6);
        return true;
    }
    const LogRow& row() const override { return row_; }

private:
    // Asks for the batch after row `after`.
    void ask(std::int64_t after) {
        parameters_[0] = std::to_string(after);
        connection_.send(sql_, parameters_, "reading rows");
        pending_ = true;
    }

    SiteConnection& connection_;
    const std::string sql_;
    std::vector<std::string> parameters_;  // $1 (the last id read), then the statement's own
    std::int64_t after_;
    const int batch_rows_;
    const bool times_only_;
    SiteResult batch_{nullptr, PQclear};
    int count_ = 0;         // rows in the batch
    int index_ = -1;        // the current one
    bool pending_ = false;  // the next batch is asked for and not yet received
    LogRow row_;
};

// The connection's transaction is the snapshot already.
class WholeTransaction : public LogSource::Snapshot {};

}  // namespace

SiteLogSource::SiteLogSource(const std::string& connection_string, int batch_rows)
    : connection_(connection_string), batch_rows_(batch_rows) {}

std::unique_ptr<LogSource::Snapshot> SiteLogSource::snapshot() {
    return std::make_unique<WholeTransaction>();
}

std::unique_ptr<LogRows> SiteLogSource::period_rows(const std::string& first,
                                                    const std::string& last) {
    return std::make_unique<SiteRows>(connection_, "time COLLATE \"C\" BETWEEN $2 AND $3",
                                      std::vector<std::string>{first, last}, 0, batch_rows_);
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
    return std::make_unique<SiteRows>(connection_, "time COLLATE \"C\" <= $2",
                                      std::vector<std::string>{limit}, position - 1, batch_rows_);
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

std::unique_ptr<LogRows> SiteLogSource::unvouched_times() {
    return std::make_unique<SiteRows>(connection_,
                                      "NOT coalesce(time ~ " + std::string(kTimeTextPattern) +
                                          " AND " + std::string(kTimeFieldsInRange) + ", false)",
                                      std::vector<std::string>{}, 0, batch_rows_, true);
}

}  // namespace pellory
