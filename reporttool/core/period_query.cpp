#include "reporttool/core/period_query.h"

namespace pellory {

PeriodQuery::PeriodQuery(LogSource& source, const PickerValue& start, const PickerValue& finish)
    : source_(source),
      start_text_(PeriodStartTime(start)),
      finish_text_(PeriodFinishTime(finish)),
      start_bound_(start_text_.substr(0, start_text_.find(' '))),
      finish_bound_(finish_text_.substr(0, finish_text_.find(' '))),
      rows_(source.period_rows(start_text_, finish_text_)) {}

std::int64_t PeriodQuery::count_rows() {
    return source_.count_period_rows(start_text_, finish_text_);
}

}  // namespace pellory
