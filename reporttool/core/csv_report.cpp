// The CSV report: head lines, one line per row of the period, an empty last line.

#include <charconv>

#include "reporttool/core/csv_field.h"
#include "reporttool/core/period_query.h"
#include "reporttool/core/report_output.h"
#include "reporttool/core/report_writers.h"

namespace pellory {

namespace {

void append_number(std::string& out, int number) {
    char digits[16];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), number);
    out.append(digits, result.ptr);
}

}  // namespace

void WriteCsvReport(SQLite::Database& database, PickerValue start, PickerValue finish,
                    const std::filesystem::path& target) {
    ReportSink sink(OpenReportFile(database, target), ReportSink::OnFailure::keep_lines);
    std::string& out = sink.buffer();
    out.append("Report about users,,,\r\n");
    out.append("\r\n");
    out.append("Period from:,").append(DisplayDate(start)).append(",,\r\n");
    out.append("Period to:,").append(DisplayDate(finish)).append(",,\r\n");
    out.append("\r\n");
    out.append("User Name,IP Address,Number Of Instances,Action,Date/Time\r\n");

    // The bounds are computed only now: when they fail, the file keeps the head lines.
    PeriodQuery query(database, start, finish);
    std::u32string scratch;
    while (query.next()) {
        const PeriodRow& row = query.row();
        AppendCsvField(out, "", row.client_name, scratch);
        out.push_back(',');
        AppendCsvField(out, "", row.client_ip, scratch);
        out.push_back(',');
        append_number(out, row.total_clients);
        out.push_back(',');
        AppendCsvField(out, " ", row.action, scratch);
        out.push_back(',');
        AppendCsvField(out, " ", row.time, scratch);
        out.append("\r\n");
        sink.flush_if_full();
    }
    out.append("\r\n");
    sink.close();
}

}  // namespace pellory
