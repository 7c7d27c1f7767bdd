// The CSV report: head lines, one line per row of the period, an empty last line.

#include <charconv>

#include "platform/text.h"
#include "reporttool/core/period_query.h"
#include "reporttool/core/report_output.h"
#include "reporttool/core/report_writers.h"

namespace pellory {

namespace {

bool needs_quotes(char32_t character) {
    return character == ',' || character == '"' || character == '\r' || character == '\n';
}

// Appends one field: `lead` (a blank before the action and the time, nothing elsewhere) and
// the value in 8-bit form. A value holding a comma, a double quote or a line break is quoted
// the standard way, the lead inside the quotes, so that it stays one field with the same
// content; every other value is written as it is.
void append_field(std::string& out, std::string_view lead, std::string_view stored,
                  std::u32string& scratch) {
    bool plain = true;
    for (char byte : stored) {
        const auto value = static_cast<unsigned char>(byte);
        if (value >= 0x80 || needs_quotes(value)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.append(lead);
        out.append(stored);
        return;
    }
    platform::decode_stored_text(stored, scratch);
    bool quoted = false;
    for (char32_t character : scratch) quoted = quoted || needs_quotes(character);
    if (quoted) out.push_back('"');
    out.append(lead);
    for (char32_t character : scratch) {
        if (character == '"') out.push_back('"');
        platform::append_8bit(out, character, platform::WideCharOutput::question_mark);
    }
    if (quoted) out.push_back('"');
}

void append_number(std::string& out, int number) {
    char digits[16];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), number);
    out.append(digits, result.ptr);
}

}  // namespace

void WriteCsvReport(SQLite::Database& database, PickerValue start, PickerValue finish,
                    const std::filesystem::path& target) {
    ReportSink sink(OpenReportFile(target));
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
        append_field(out, "", row.client_name, scratch);
        out.push_back(',');
        append_field(out, "", row.client_ip, scratch);
        out.push_back(',');
        append_number(out, row.total_clients);
        out.push_back(',');
        append_field(out, " ", row.action, scratch);
        out.push_back(',');
        append_field(out, " ", row.time, scratch);
        out.append("\r\n");
        sink.flush_if_full();
    }
    out.append("\r\n");
    sink.close();
}

}  // namespace pellory
