#include "reporttool/core/usage_csv.h"

#include <span>
#include <string>

#include "reporttool/core/csv_field.h"
#include "reporttool/core/report_output.h"
#include "reporttool/core/usage_analysis.h"
#include "reporttool/core/usage_columns.h"

namespace pellory {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Builds the lines of a table into the sink's buffer, walking the table's columns.
class CsvTable {
public:
    CsvTable(std::string& out, CsvEncoding encoding) : out_(out), encoding_(encoding) {}

    template <typename Row>
    void labels(std::span<const UsageColumn<Row>> columns) {
        for (const UsageColumn<Row>& column : columns) {
            if (!column.shown_in(kCsvView)) continue;
            std::string label(column.label);
            if (!column.unit.empty()) label += " (" + std::string(column.unit) + ")";
            field(label);
        }
        end();
    }

    template <typename Row>
    void line(std::span<const UsageColumn<Row>> columns, const Row& row) {
        for (const UsageColumn<Row>& column : columns) {
            if (column.shown_in(kCsvView)) cell(column.cell(row));
        }
        end();
    }

private:
    void cell(const UsageCell& cell) {
        switch (cell.kind) {
            case UsageCell::Kind::kText:
            case UsageCell::Kind::kAbsent:
                field(cell.text);
                break;
            case UsageCell::Kind::kCount:
            case UsageCell::Kind::kSeconds:
                field(std::to_string(cell.number));
                break;
            case UsageCell::Kind::kDate:
                field(cell.time.date_text());
                break;
            case UsageCell::Kind::kMoment:
            case UsageCell::Kind::kTimeInDay:
                field(cell.time.text());
                break;
            case UsageCell::Kind::kFlag:
                field(cell.number != 0 ? "yes" : "no");
                break;
        }
    }
    void field(std::string_view value) {
        if (!first_) out_.push_back(',');
        first_ = false;
        AppendCsvField(out_, "", value, scratch_, encoding_);
    }
    void end() {
        out_.append(kLineEnd);
        first_ = true;
    }

    std::string& out_;
    CsvEncoding encoding_;
    std::u32string scratch_;
    bool first_ = true;
};

}  // namespace

std::optional<UsageTable> UsageTableNamed(std::string_view name) {
    if (name == "sessions") return UsageTable::kSessions;
    if (name == "clients") return UsageTable::kClients;
    if (name == "daily") return UsageTable::kDaily;
    if (name == "hourly") return UsageTable::kHourly;
    if (name == "now") return UsageTable::kNow;
    if (name == "nodes") return UsageTable::kNodes;
    return std::nullopt;
}

void WriteUsageCsv(LogSource& source, const PickerValue& start, const PickerValue& finish,
                   UsageOptions options, UsageTable table, const std::filesystem::path& target,
                   CsvEncoding encoding) {
    ReportSink sink(OpenReportFile(source, target));
    sink.buffer().append(CsvFileStart(encoding));
    CsvTable csv(sink.buffer(), encoding);
    options.on_session = nullptr;
    if (table == UsageTable::kSessions) {
        csv.labels(SessionColumns());
        options.on_session = [&](const UsageSession& session) {
            csv.line(SessionColumns(), session);
            sink.flush_if_full();
        };
    }
    const UsageReport report = AnalyseUsage(source, start, finish, options);

    const auto write_all = [&](auto columns, const auto& rows) {
        csv.labels(columns);
        for (const auto& row : rows) {
            csv.line(columns, row);
            sink.flush_if_full();
        }
    };
    switch (table) {
        case UsageTable::kSessions:
            break;
        case UsageTable::kClients:
            write_all(ClientColumns(), report.clients);
            break;
        case UsageTable::kDaily:
            write_all(DayColumns(), report.days);
            break;
        case UsageTable::kHourly:
            write_all(HourColumns(), report.days);
            break;
        case UsageTable::kNodes:
            write_all(NodeColumns(), report.nodes);
            break;
        case UsageTable::kNow:
            csv.labels(SignedInColumns());
            for (const UsageSession& session : report.signed_in_at) {
                csv.line(SignedInColumns(), SignedInRow{session, report.at});
            }
            break;
    }
    sink.close();
}

}  // namespace pellory
