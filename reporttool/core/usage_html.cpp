#include "reporttool/core/usage_html.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "platform/text.h"
#include "reporttool/core/chart_axes.h"
#include "reporttool/core/report_output.h"
#include "reporttool/core/report_writers.h"
#include "reporttool/core/usage_analysis.h"
#include "reporttool/core/usage_columns.h"

namespace pellory {

namespace {

constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8"/>
<meta name="viewport" content="width=device-width, initial-scale=1"/>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; }
h2 { font-size: 1.15em; margin-top: 1.6em; border-bottom: 1px solid #bbb; }
p.note { color: #555; margin-top: 0; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; }
th { background: #eee; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
table.hours { font-size: 0.8em; }
table.hours td, table.hours th { text-align: center; padding: 0.2em; }
svg.concurrency { width: 100%; max-width: 60em; height: auto; }
svg text { font-size: 12px; fill: #444; }
@media print {
  body { margin: 0; font-size: 9pt; }
  h2 { page-break-after: avoid; }
  tr { page-break-inside: avoid; }
  thead { display: table-header-group; }
}
</style>
)";

// Chart geometry in the outer picture's units.
constexpr int kChartWidth = 1000;
constexpr int kChartHeight = 300;
constexpr int kPlotLeft = 60;
constexpr int kPlotTop = 15;
constexpr int kPlotWidth = 920;
constexpr int kPlotHeight = 240;

// Appends stored text as HTML text: decoded, '&', '<', '>' and '"' as references, characters
// that XML forbids as U+FFFD.
void append_html(std::string& out, std::string_view stored, std::u32string& scratch) {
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
            case '"':
                out.append("&quot;");
                break;
            default: {
                const bool forbidden = (character < 0x20 && character != '\t' &&
                                        character != '\n' && character != '\r') ||
                                       character == 0xFFFE || character == 0xFFFF;
                platform::append_utf8(out, forbidden ? char32_t{0xFFFD} : character);
            }
        }
    }
}

// Writes a table row of cells, walking the table's columns.
class HtmlRow {
public:
    HtmlRow(std::string& out, std::u32string& scratch) : out_(out), scratch_(scratch) {}

    template <typename Row>
    void write(std::span<const UsageColumn<Row>> columns, const Row& row) {
        out_.append("<tr>");
        for (const UsageColumn<Row>& column : columns) {
            if (column.shown_in(kPageView)) cell(column.cell(row));
        }
        out_.append("</tr>\n");
    }

    void cell(const UsageCell& cell) {
        out_.append(IsNumberCell(cell) ? "<td class=\"n\">" : "<td>");
        append_html(out_, cell.kind == UsageCell::Kind::kText ? cell.text : ShownText(cell),
                    scratch_);
        out_.append("</td>");
    }

private:
    std::string& out_;
    std::u32string& scratch_;
};

template <typename Row>
void table_head(std::string& out, std::string_view css_class,
                std::span<const UsageColumn<Row>> columns) {
    out.append("<table");
    if (!css_class.empty()) out.append(" class=\"").append(css_class).append("\"");
    out.append("><thead><tr>");
    for (const UsageColumn<Row>& column : columns) {
        if (column.shown_in(kPageView)) out.append("<th>").append(column.label).append("</th>");
    }
    out.append("</tr></thead><tbody>\n");
}

constexpr std::string_view kTableEnd = "</tbody></table>\n";

// "minute", "5 minutes", "hour", "6 hours", "day".
std::string step_text(std::int64_t seconds) {
    if (seconds % 86400 == 0)
        return seconds == 86400 ? "day" : std::to_string(seconds / 86400) + " days";
    if (seconds % 3600 == 0)
        return seconds == 3600 ? "hour" : std::to_string(seconds / 3600) + " hours";
    return seconds == 60 ? "minute" : std::to_string(seconds / 60) + " minutes";
}

void chart(std::string& out, const UsageReport& report) {
    out.append("<h2>Signed-in clients</h2>\n<p class=\"note\">The highest number of each " +
               step_text(report.chart_step_seconds) + ".</p>\n");
    if (report.concurrency.empty()) {
        out.append("<p class=\"note\">The period lies after the time of this report.</p>\n");
        return;
    }
    const std::int64_t origin = report.period_start.wall_seconds();
    const std::int64_t span = report.period_end.wall_seconds() + 1 - origin;
    int highest = 1;
    for (const ConcurrencyPoint& point : report.concurrency) {
        highest = std::max(highest, point.clients);
    }
    // The axes take the Usage window's round steps.
    const CountAxis counts = CountAxisFor(highest);
    const std::int64_t most = counts.top();

    out.append("<svg class=\"concurrency\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ")
        .append(std::to_string(kChartWidth) + " " + std::to_string(kChartHeight))
        .append("\" role=\"img\"><title>Signed-in clients over the period, highest number per " +
                step_text(report.chart_step_seconds) + "</title>\n");
    // A horizontal line and label at each tick of the client axis.
    for (std::int64_t value = 0; value <= most; value += counts.interval) {
        const std::int64_t y = kPlotTop + kPlotHeight - kPlotHeight * value / most;
        out.append("<line x1=\"" + std::to_string(kPlotLeft) + "\" x2=\"" +
                   std::to_string(kPlotLeft + kPlotWidth) + "\" y1=\"" + std::to_string(y) +
                   "\" y2=\"" + std::to_string(y) + "\" stroke=\"#ddd\"/>");
        out.append("<text x=\"" + std::to_string(kPlotLeft - 8) + "\" y=\"" +
                   std::to_string(y + 4) + "\" text-anchor=\"end\">" + std::to_string(value) +
                   "</text>\n");
    }
    // A vertical line and label at each tick of the time axis: hours for one day, else dates.
    const std::int64_t every = TimeTickSeconds(report.period_start, report.period_end);
    for (std::int64_t offset = 0; offset < span; offset += every) {
        const std::int64_t x = kPlotLeft + kPlotWidth * offset / span;
        const LogTime tick = LogTime::from_wall_seconds(origin + offset);
        out.append("<line x1=\"" + std::to_string(x) + "\" x2=\"" + std::to_string(x) + "\" y1=\"" +
                   std::to_string(kPlotTop) + "\" y2=\"" +
                   std::to_string(kPlotTop + kPlotHeight + 5) + "\" stroke=\"#ddd\"/>");
        out.append("<text x=\"" + std::to_string(x + 3) + "\" y=\"" +
                   std::to_string(kPlotTop + kPlotHeight + 18) + "\">" +
                   (every < 86400 ? tick.text().substr(11, 5) : DisplayDate(tick)) + "</text>\n");
    }
    // The plot in data coordinates.
    out.append("<svg class=\"plot\" x=\"" + std::to_string(kPlotLeft) + "\" y=\"" +
               std::to_string(kPlotTop) + "\" width=\"" + std::to_string(kPlotWidth) +
               "\" height=\"" + std::to_string(kPlotHeight) + "\" viewBox=\"0 -" +
               std::to_string(most) + " " + std::to_string(span) + " " + std::to_string(most) +
               "\" preserveAspectRatio=\"none\">\n<polyline fill=\"none\" stroke=\"#1f77b4\" "
               "stroke-width=\"2\" vector-effect=\"non-scaling-stroke\" points=\"");
    for (std::size_t i = 0; i < report.concurrency.size(); ++i) {
        const ConcurrencyPoint& point = report.concurrency[i];
        const std::string x = std::to_string(point.time.wall_seconds() - origin);
        if (i > 0) {
            out.append(" ").append(x).append(",").append(
                std::to_string(-report.concurrency[i - 1].clients));
        }
        out.append(i > 0 ? " " : "").append(x).append(",").append(std::to_string(-point.clients));
    }
    out.append("\"/>\n</svg>\n</svg>\n");
}

void daily_peaks(std::string& out, const UsageReport& report, std::u32string& scratch) {
    out.append("<h2>Daily peaks</h2>\n");
    table_head(out, "", DayColumns());
    HtmlRow row(out, scratch);
    for (const DayUsage& day : report.days) row.write(DayColumns(), day);
    out.append(kTableEnd);
}

void hour_table(std::string& out, const UsageReport& report) {
    out.append("<h2>Most signed in, by hour</h2>\n");
    table_head(out, "hours", HourColumns());
    int most = 1;
    for (const DayUsage& day : report.days) {
        for (int value : day.hour_max) most = std::max(most, value);
    }
    for (const DayUsage& day : report.days) {
        out.append("<tr>");
        for (const UsageColumn<DayUsage>& column : HourColumns()) {
            if (!column.shown_in(kPageView)) continue;
            const UsageCell cell = column.cell(day);
            if (cell.kind != UsageCell::Kind::kCount) {
                // The date heads its row; an hour not seen stays empty.
                out.append(cell.kind == UsageCell::Kind::kDate ? "<th>" + ShownText(cell) + "</th>"
                                                               : "<td></td>");
                continue;
            }
            // Shaded by the share of the period's highest number.
            char shaded[96];
            std::snprintf(
                shaded, sizeof shaded, "<td style=\"background:rgba(31,119,180,%.2f)\">%lld</td>",
                cell.number == 0 ? 0.0 : 0.15 + 0.6 * static_cast<double>(cell.number) / most,
                static_cast<long long>(cell.number));
            out.append(shaded);
        }
        out.append("</tr>\n");
    }
    out.append(kTableEnd);
}

void signed_in_at(std::string& out, const UsageReport& report, std::u32string& scratch) {
    out.append("<h2>Signed in at " + report.at.text() + "</h2>\n");
    if (report.signed_in_at.empty()) {
        out.append("<p class=\"note\">Nobody was signed in.</p>\n");
        return;
    }
    table_head(out, "", SignedInColumns());
    HtmlRow row(out, scratch);
    for (const UsageSession& session : report.signed_in_at) {
        row.write(SignedInColumns(), SignedInRow{session, report.at});
    }
    out.append(kTableEnd);
}

void clients(std::string& out, const UsageReport& report, std::u32string& scratch) {
    out.append("<h2>Clients</h2>\n");
    table_head(out, "", ClientColumns());
    HtmlRow row(out, scratch);
    for (const ClientUsage& client : report.clients) row.write(ClientColumns(), client);
    out.append(kTableEnd);
}

// A site's nodes; a Log.db has none to show.
void nodes(std::string& out, const UsageReport& report, std::u32string& scratch) {
    if (!report.has_nodes) return;
    out.append(
        "<h2>Nodes</h2>\n<p class=\"note\">The chart and the peaks count the clients of "
        "every node. A crash ends the node's sessions at its last row; the site ends a "
        "lost node's sessions (\"SignOut_NodeLost_Error\").</p>\n");
    table_head(out, "", NodeColumns());
    HtmlRow row(out, scratch);
    for (const NodeUsage& node : report.nodes) row.write(NodeColumns(), node);
    out.append(kTableEnd);
}

// How the numbers of the page come about, below its tables.
constexpr std::string_view kFootnote =
    "<h2>How these numbers come about</h2>\n"
    "<p class=\"note\">The peaks, the hours and the chart are the service's own count of "
    "signed-in clients after each row of the log; a row without a count counts the sessions "
    "open after it, and after a stop of the service nobody is signed in. A number that ended "
    "at the first second of a day, an hour or a chart step does not count for it; the chart "
    "ends at the period's last second (or at the time of this report, or at the period's last "
    "row when the service's clock ran ahead of this report's) with the number then. "
    "When the service ended without a stop row (a crash), its next start ends the sessions "
    "that were open: they end at the last row the crashed service wrote, the last moment the "
    "log knows it was running, with the reason \"service restarted\" and the time of the "
    "restart beside them. The time the service was down is nobody's signed-in time and counts "
    "toward no peak.</p>\n";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

[[noreturn]] void throw_file_error(int error_number) {
    throw ReportFileError(std::strerror(error_number), error_number);
}

}  // namespace

void WriteUsageHtml(LogSource& source, const PickerValue& start, const PickerValue& finish,
                    UsageOptions options, const std::string& log_name,
                    const std::filesystem::path& target) {
    ReportSink sink(OpenReportFile(source, target));
    std::unique_ptr<std::FILE, FileCloser> sessions_file(std::tmpfile());
    if (!sessions_file) throw_file_error(errno);

    // The sessions' rows wait in the temporary file until the summary is written.
    std::string rows;
    std::u32string row_scratch;
    const auto spill = [&]() {
        if (std::fwrite(rows.data(), 1, rows.size(), sessions_file.get()) != rows.size()) {
            throw_file_error(errno != 0 ? errno : EIO);
        }
        rows.clear();
    };
    HtmlRow session_row(rows, row_scratch);
    options.on_session = [&](const UsageSession& session) {
        session_row.write(SessionColumns(), session);
        if (rows.size() >= (1 << 16)) spill();
    };
    const UsageReport report = AnalyseUsage(source, start, finish, options);
    spill();

    std::string& out = sink.buffer();
    std::u32string scratch;
    const std::string period =
        DisplayDate(report.period_start) + " to " + DisplayDate(report.period_end);
    out.append(kHead);
    out.append("<title>Usage from " + period + "</title>\n</head>\n<body>\n");
    out.append("<h1>Usage from " + period + "</h1>\n<p class=\"note\">Log ");
    append_html(out, log_name, scratch);
    out.append(", read at " + report.now.text() + ": " + std::to_string(report.rows_read) +
               " rows, " + std::to_string(report.sessions) + " sessions");
    if (report.rows_with_bad_time > 0) {
        out.append(", " + std::to_string(report.rows_with_bad_time) +
                   " rows left out because their time cannot be read");
    }
    out.append(".</p>\n");
    chart(out, report);
    daily_peaks(out, report, scratch);
    hour_table(out, report);
    sink.flush_if_full();
    signed_in_at(out, report, scratch);
    clients(out, report, scratch);
    nodes(out, report, scratch);
    sink.flush_if_full();

    out.append("<h2>Sessions</h2>\n");
    table_head(out, "", SessionColumns());
    std::rewind(sessions_file.get());
    char chunk[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, sessions_file.get())) > 0) {
        out.append(chunk, got);
        sink.flush_if_full();
    }
    if (std::ferror(sessions_file.get())) throw_file_error(EIO);
    out.append(kTableEnd);
    out.append(kFootnote);
    out.append("</body>\n</html>\n");
    sink.close();
}

}  // namespace pellory
