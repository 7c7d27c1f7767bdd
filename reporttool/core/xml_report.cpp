// The XML Spreadsheet 2003 report: a fixed template around one row element per row of the
// period, 8-bit ISO-8859-1 text with "\r\n" line ends and an empty last line.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/text.h"
#include "reporttool/core/log_database.h"
#include "reporttool/core/period_query.h"
#include "reporttool/core/report_output.h"
#include "reporttool/core/report_writers.h"

namespace pellory {

namespace {

// Lines 1 to 8 of the document; line 9 carries the creation stamp.
constexpr std::string_view kHeadBeforeStamp[] = {
    R"(<?xml version="1.0" encoding="ISO-8859-1"?>)",
    R"(<?mso-application progid="Excel.Sheet"?>)",
    R"(<Workbook xmlns="urn:schemas-microsoft-com:office:spreadsheet" )",
    R"( xmlns:o="urn:schemas-microsoft-com:office:office" )",
    R"(xmlns:x="urn:schemas-microsoft-com:office:excel" )",
    R"( xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet" )",
    R"(xmlns:html="http://www.w3.org/TR/REC-html40"> )",
    R"( <DocumentProperties xmlns="urn:schemas-microsoft-com:office:office">)",
};

// Lines 10 to 31; line 32 carries the declared row count.
constexpr std::string_view kHeadAfterStamp[] = {
    R"(<Company></Company>)",
    R"( <Version></Version>)",
    R"(</DocumentProperties>)",
    R"(<ExcelWorkbook xmlns="urn:schemas-microsoft-com:office:excel">)",
    R"(<WindowHeight>9210</WindowHeight>)",
    R"(<WindowWidth>15195</WindowWidth>)",
    R"(<WindowTopX>0</WindowTopX>)",
    R"(<WindowTopY>60</WindowTopY>)",
    R"(<ProtectStructure>False</ProtectStructure>)",
    R"(<ProtectWindows>False</ProtectWindows>)",
    R"(</ExcelWorkbook>)",
    R"(<Styles>)",
    R"(<Style ss:ID="Default" ss:Name="Normal">)",
    R"( <Alignment ss:Vertical="Bottom"/>)",
    R"(<Borders/>)",
    R"(<Font/>)",
    R"(<Interior/>)",
    R"(<NumberFormat/>)",
    R"(<Protection/>)",
    R"(</Style>)",
    R"(</Styles>)",
    R"(<Worksheet ss:Name="Sheet1">)",
};

// The empty row after the result rows and the closing lines.
constexpr std::string_view kTail[] = {
    R"(   <Row>)",
    R"(   </Row>)",
    R"(  </Table>)",
    R"(  <WorksheetOptions xmlns="urn:schemas-microsoft-com:office:excel">)",
    R"(   <Selected/>)",
    R"(   <Panes>)",
    R"(    <Pane>)",
    R"(     <Number>3</Number>)",
    R"(     <ActiveRow>15</ActiveRow>)",
    R"(     <ActiveCol>2</ActiveCol>)",
    R"(    </Pane>)",
    R"(   </Panes>)",
    R"(   <ProtectObjects>False</ProtectObjects>)",
    R"(   <ProtectScenarios>False</ProtectScenarios>)",
    R"(  </WorksheetOptions>)",
    R"( </Worksheet>)",
    R"(</Workbook>)",
};

// The template declares 10000 rows; the sheet uses 8 rows besides the result rows.
constexpr std::int64_t kTemplateRowCount = 10000;
constexpr std::int64_t kRowsBesideResults = 8;

constexpr std::string_view kLineEnd = "\r\n";

void append_lines(std::string& out, auto const& lines) {
    for (std::string_view line : lines) out.append(line).append(kLineEnd);
}

template <typename Integer>
void append_number(std::string& out, Integer number) {
    char digits[24];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), number);
    out.append(digits, result.ptr);
}

// Characters XML 1.0 does not allow in a document, not even as references.
bool forbidden_in_xml(char32_t character) {
    return (character < 0x20 && character != '\t' && character != '\n' && character != '\r') ||
           character == 0xFFFE || character == 0xFFFF;
}

// Appends a cell value: '&', '<' and '>' as entity references, a carriage return as a
// character reference (a raw one would read back as a line feed), forbidden characters left
// out, characters above 255 as "&#N;", the rest as single bytes.
void append_cell_text(std::string& out, std::string_view stored, std::u32string& scratch) {
    bool plain = true;
    for (char byte : stored) {
        const auto value = static_cast<unsigned char>(byte);
        if (value < 0x20 || value >= 0x80 || value == '&' || value == '<' || value == '>') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.append(stored);
        return;
    }
    platform::decode_stored_text(stored, scratch);
    for (char32_t character : scratch) {
        switch (character) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '\r':
                out.append("&#13;");
                break;
            default:
                if (!forbidden_in_xml(character)) {
                    platform::append_8bit(out, character,
                                          platform::WideCharOutput::numeric_reference);
                }
        }
    }
}

void append_text_cell(std::string& out, std::string_view stored, std::u32string& scratch) {
    out.append(R"(    <Cell><Data ss:Type="String">)");
    append_cell_text(out, stored, scratch);
    out.append("</Data></Cell>").append(kLineEnd);
}

void append_number_cell(std::string& out, int number) {
    out.append(R"(    <Cell><Data ss:Type="Number">)");
    append_number(out, number);
    out.append("</Data></Cell>").append(kLineEnd);
}

std::string creation_stamp(std::time_t now) {
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string stamp;
    append_number(stamp, local.tm_mday);
    stamp.push_back('/');
    append_number(stamp, local.tm_mon + 1);
    stamp.push_back('/');
    append_number(stamp, local.tm_year + 1900);
    stamp.push_back(' ');
    append_number(stamp, local.tm_hour);
    stamp.push_back(':');
    append_number(stamp, local.tm_min);
    stamp.push_back(':');
    append_number(stamp, local.tm_sec);
    return stamp;
}

}  // namespace

std::time_t current_time() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

void WriteXmlReport(LogSource& source, PickerValue start, PickerValue finish,
                    const std::filesystem::path& target, const ReportClock& clock) {
    // The target is created or emptied first and receives the document as it is made; a
    // failure empties it again. The head stays in the buffer until the rows are counted, so
    // that a period or database failure reaches not even a pipe.
    ReportSink sink(OpenReportFile(source, target));
    std::string& out = sink.buffer();

    append_lines(out, kHeadBeforeStamp);
    ::tzset();
    out.append(R"(  <Created>")").append(creation_stamp(clock())).append(R"("</Created>)");
    out.append(kLineEnd);
    append_lines(out, kHeadAfterStamp);

    const auto snapshot = source.snapshot();
    PeriodQuery query(source, start, finish);
    // Spreadsheet programs refuse a table that holds more rows than it declares.
    const std::int64_t rows_in_use = query.count_rows() + kRowsBesideResults;
    out.append(R"(<Table ss:ExpandedColumnCount="8" ss:ExpandedRowCount=")");
    append_number(out, rows_in_use > kTemplateRowCount ? rows_in_use : kTemplateRowCount);
    out.append(R"(" x:FullColumns="1" )").append(kLineEnd);
    out.append(R"(x:FullRows="1">)").append(kLineEnd);

    std::u32string scratch;
    const auto text_cell = [&](std::string_view text) { append_text_cell(out, text, scratch); };
    out.append("   <Row>").append(kLineEnd);
    text_cell("Report about users");
    out.append("   </Row>").append(kLineEnd);
    out.append(R"(   <Row ss:Index="3">)").append(kLineEnd);
    text_cell("Period from:");
    text_cell(DisplayDate(start));
    out.append("   </Row>").append(kLineEnd);
    out.append("   <Row>").append(kLineEnd);
    text_cell("Period to:");
    text_cell(DisplayDate(finish));
    out.append("   </Row>").append(kLineEnd);
    out.append(R"(   <Row ss:Index="7">)").append(kLineEnd);
    for (std::string_view label :
         {"User Name", "IP Address", "Number Of Instances", "Action", "Date/Time"}) {
        text_cell(label);
    }
    out.append("   </Row>").append(kLineEnd);

    while (query.next()) {
        const LogRow& row = query.row();
        out.append("   <Row>").append(kLineEnd);
        text_cell(row.client_name);
        text_cell(row.client_ip);
        append_number_cell(out, row.total_clients);
        text_cell(row.action);
        text_cell(row.time);
        out.append("   </Row>").append(kLineEnd);
        sink.flush_if_full();
    }

    append_lines(out, kTail);
    out.append(kLineEnd);  // the empty last line
    sink.close();
}

}  // namespace pellory
