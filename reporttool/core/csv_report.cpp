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

void WriteCsvReport(LogSource& source, PickerValue start, PickerValue finish,
                    const std::filesystem::path& target, CsvEncoding encoding) {
    ReportSink sink(OpenReportFile(source, target));
    std::string& out = sink.buffer();
    out.append(CsvFileStart(encoding));
    out.append("Report about users,,,\r\n");
    out.append("\r\n");
    out.append("Period from:,").append(DisplayDate(start)).append(",,\r\n");
    out.append("Period to:,").append(DisplayDate(finish)).append(",,\r\n");
    out.append("\r\n");
    out.append("User Name,IP Address,Number Of Instances,Action,Date/Time\r\n");

    // The bounds are computed only now, after the head lines; a failure empties the file.
    PeriodQuery query(source, start, finish);
    std::u32string scratch;
    while (query.next()) {
        const LogRow& row = query.row();
        AppendCsvField(out, "", row.client_name, scratch, encoding);
        out.push_back(',');
        AppendCsvField(out, "", row.client_ip, scratch, encoding);
        out.push_back(',');
        append_number(out, row.total_clients);
        out.push_back(',');
        AppendCsvField(out, " ", row.action, scratch, encoding);
        out.push_back(',');
        AppendCsvField(out, " ", row.time, scratch, encoding);
        out.append("\r\n");
        sink.flush_if_full();
    }
    out.append("\r\n");
    sink.close();
}

}  // namespace pellory
