#pragma once
// The period query that both report writers run: the rows of LOG stamped from the first second
// of the start day to the last second of the finish day, in the table's own order.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "logformat/log_table.h"
#include "reporttool/core/log_database.h"
#include "reporttool/core/period_dates.h"

namespace pellory {

// One result row. The views point into the statement's current row and stay valid only until
// the next call of PeriodQuery::next().
struct PeriodRow {
    std::string_view client_name;
    std::string_view client_ip;
    int total_clients = 0;
    std::string_view action;
    std::string_view time;
};

// Computes the two bound dates (start first; throws PeriodError) and prepares the SELECT on
// the borrowed connection (throws SQLite::Exception). The bounds are bound as parameters, so
// the statement's text never carries anything a user typed.
class PeriodQuery {
public:
    // The rows of the period, the one condition both statements use: ?1 is the first second of
    // the start day, ?2 the last second of the finish day. The table is named "Log", as
    // SQLite's messages then name it to the user ("no such table: Log").
    static inline const std::string kCondition =
        " FROM Log WHERE (((Log." + std::string(logformat::kTime) + ") Between ?1 And ?2))";
    // The columns in the order of PeriodRow.
    static inline const std::string kSelect =
        "SELECT " + std::string(logformat::kClientName) + ", " + std::string(logformat::kClientIp) +
        ", " + std::string(logformat::kTotalClients) + ", " + std::string(logformat::kAction) +
        ", " + std::string(logformat::kTime) + kCondition;
    static inline const std::string kCount = "SELECT count(*)" + kCondition;

    PeriodQuery(SQLite::Database& database, const PickerValue& start, const PickerValue& finish);

    // The number of rows the query yields, counted by a statement of its own with the same
    // condition. Run it inside a read transaction (ReadSnapshot) to get the same rows as the
    // stepping.
    std::int64_t count_rows();

    // Steps to the next row; false when there is none. Throws SQLite::Exception.
    bool next();
    const PeriodRow& row() const { return row_; }

    const std::string& start_bound() const { return start_bound_; }
    const std::string& finish_bound() const { return finish_bound_; }

private:
    SQLite::Database& database_;
    std::string start_text_;   // "YYYY-MM-DD 00:00:00"
    std::string finish_text_;  // "YYYY-MM-DD 23:59:59"
    std::string start_bound_;  // the date part of start_text_
    std::string finish_bound_;
    SQLite::Statement statement_;
    PeriodRow row_;
};

}  // namespace pellory
