#pragma once
// The period query that both report writers run: the rows of LOG stamped from the first second
// of the start day to the last second of the finish day, in the table's own order.

#include <cstdint>
#include <memory>
#include <string>

#include "logformat/log_table.h"
#include "reporttool/core/log_source.h"
#include "reporttool/core/period_dates.h"

namespace pellory {

// Computes the two bound dates (start first; throws PeriodError) and asks `source` for the
// rows stamped from the first second of the start day to the last second of the finish day,
// in stored order (throws as the source). The bounds reach the source as parameters, so no
// statement's text ever carries anything a user typed.
class PeriodQuery {
public:
    // The rows of the period, the one condition both statements use: ?1 is the first second of
    // the start day, ?2 the last second of the finish day. The table is named "Log", as
    // SQLite's messages then name it to the user ("no such table: Log").
    static inline const std::string kCondition =
        " FROM Log WHERE (((Log." + std::string(logformat::kTime) + ") Between ?1 And ?2))";
    // The statements of a Log.db (sqlite_log_source.h): the report's columns, and their number.
    static inline const std::string kSelect =
        "SELECT " + std::string(logformat::kClientName) + ", " + std::string(logformat::kClientIp) +
        ", " + std::string(logformat::kTotalClients) + ", " + std::string(logformat::kAction) +
        ", " + std::string(logformat::kTime) + kCondition;
    static inline const std::string kCount = "SELECT count(*)" + kCondition;

    PeriodQuery(LogSource& source, const PickerValue& start, const PickerValue& finish);

    // The number of rows the query yields, counted apart. Take a snapshot of the source
    // (LogSource::snapshot) to get the same rows as the stepping.
    std::int64_t count_rows();

    // Steps to the next row; false when there is none.
    bool next() { return rows_->next(); }
    // The current row: its client_name, client_ip, total_clients, action and time are the
    // report's columns. Valid until the next call of next().
    const LogRow& row() const { return rows_->row(); }

    const std::string& start_bound() const { return start_bound_; }
    const std::string& finish_bound() const { return finish_bound_; }

private:
    LogSource& source_;
    std::string start_text_;   // "YYYY-MM-DD 00:00:00"
    std::string finish_text_;  // "YYYY-MM-DD 23:59:59"
    std::string start_bound_;  // the date part of start_text_
    std::string finish_bound_;
    std::unique_ptr<LogRows> rows_;
};

}  // namespace pellory
