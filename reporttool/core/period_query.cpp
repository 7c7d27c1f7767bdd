#include "reporttool/core/period_query.h"

namespace pellory {

PeriodQuery::PeriodQuery(SQLite::Database& database, const PickerValue& start,
                         const PickerValue& finish)
    : database_(database),
      start_text_(PeriodStartTime(start)),
      finish_text_(PeriodFinishTime(finish)),
      start_bound_(start_text_.substr(0, start_text_.find(' '))),
      finish_bound_(finish_text_.substr(0, finish_text_.find(' '))),
      statement_(database, kSelect) {
    // bindNoCopy: the texts are members and outlive the statement's use of them.
    statement_.bindNoCopy(1, start_text_);
    statement_.bindNoCopy(2, finish_text_);
}

std::int64_t PeriodQuery::count_rows() {
    SQLite::Statement count(database_, kCount);
    count.bind(1, start_text_);
    count.bind(2, finish_text_);
    count.executeStep();
    return count.getColumn(0).getInt64();
}

bool PeriodQuery::next() {
    if (!statement_.executeStep()) return false;
    row_.client_name = TextOf(statement_.getColumn(0));
    row_.client_ip = TextOf(statement_.getColumn(1));
    row_.total_clients = statement_.getColumn(2).getInt();
    row_.action = TextOf(statement_.getColumn(3));
    row_.time = TextOf(statement_.getColumn(4));
    return true;
}

}  // namespace pellory
