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

// A value that a spreadsheet program would run as a formula when it opens the report: as
// written (NUL characters left out) it begins with one of these. Client names and addresses
// are chosen by the clients.
bool starts_like_formula(std::string_view stored) {
    const std::size_t first = stored.find_first_not_of('\0');
    return first != std::string_view::npos &&
           std::string_view("=+-@\t\r").find(stored[first]) != std::string_view::npos;
}

// Appends one field: `lead` (a blank before the action and the time, nothing elsewhere) and
// the value in 8-bit form. A value that starts like a formula gets a leading single quote,
// which spreadsheet programs take as "this is text". A value holding a comma, a double quote
// or a line break is quoted the standard way, the lead inside the quotes, so that it stays one
// field with the same content. A NUL character is left out, as XML cannot carry it either.
// Every other value is written as it is.
void append_field(std::string& out, std::string_view lead, std::string_view stored,
                  std::u32string& scratch) {
    const std::string_view formula_guard = starts_like_formula(stored) ? "'" : "";
    bool plain = true;
    for (char byte : stored) {
        const auto value = static_cast<unsigned char>(byte);
        if (value == 0 || value >= 0x80 || needs_quotes(value)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.append(lead).append(formula_guard).append(stored);
        return;
    }
    platform::decode_stored_text(stored, scratch);
    bool quoted = false;
    for (char32_t character : scratch) quoted = quoted || needs_quotes(character);
    if (quoted) out.push_back('"');
    out.append(lead).append(formula_guard);
    for (char32_t character : scratch) {
        if (character == 0) continue;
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
