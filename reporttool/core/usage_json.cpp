#include "reporttool/core/usage_json.h"

#include <cstdio>
#include <span>
#include <string>

#include "platform/text.h"
#include "reporttool/core/report_output.h"
#include "reporttool/core/usage_analysis.h"
#include "reporttool/core/usage_columns.h"

namespace pellory {

namespace {

// Builds the document into the sink's buffer, with a comma before every member or element
// but the first of its object or array.
class JsonOut {
public:
    explicit JsonOut(std::string& out) : out_(out) {}

    void open(char bracket) {
        out_.push_back(bracket);
        first_ = true;
    }
    void close(char bracket) {
        out_.push_back(bracket);
        first_ = false;
    }
    // The name of the next member of an object.
    JsonOut& key(std::string_view name) {
        element();
        string(name);
        out_.push_back(':');
        first_ = true;  // the value follows without a comma
        return *this;
    }
    // Starts an element of an array (or a member's value, after key()).
    void element() {
        if (!first_) out_.push_back(',');
        first_ = false;
    }
    void text(std::string_view stored) {
        element();
        string(stored);
    }
    void number(std::int64_t value) {
        element();
        out_.append(std::to_string(value));
    }
    void literal(std::string_view value) {
        element();
        out_.append(value);
    }

private:
    void string(std::string_view stored) {
        out_.push_back('"');
        platform::decode_stored_text(stored, scratch_);
        for (char32_t character : scratch_) {
            if (character == '"' || character == '\\') {
                out_.push_back('\\');
                out_.push_back(static_cast<char>(character));
            } else if (character < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(character));
                out_.append(escaped);
            } else {
                platform::append_utf8(out_, character);
            }
        }
        out_.push_back('"');
    }

    std::string& out_;
    std::u32string scratch_;
    bool first_ = true;
};

// Writes the cell as a JSON value.
void value(JsonOut& json, const UsageCell& cell) {
    switch (cell.kind) {
        case UsageCell::Kind::kText:
            json.text(cell.text);
            break;
        case UsageCell::Kind::kCount:
        case UsageCell::Kind::kSeconds:
            json.number(cell.number);
            break;
        case UsageCell::Kind::kDate:
            json.text(cell.time.date_text());
            break;
        case UsageCell::Kind::kMoment:
        case UsageCell::Kind::kTimeInDay:
            json.text(cell.time.text());
            break;
        case UsageCell::Kind::kFlag:
            json.literal(cell.number != 0 ? "true" : "false");
            break;
        case UsageCell::Kind::kAbsent:
            json.literal("null");
            break;
    }
}

// Writes the row's members (inside an object already open): one per column of the JSON view,
// and one array for consecutive columns that share a key.
template <typename Row>
void members(JsonOut& json, std::span<const UsageColumn<Row>> columns, const Row& row) {
    std::string_view array_key;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const UsageColumn<Row>& column = columns[i];
        if (!column.shown_in(kJsonView)) continue;
        if (!array_key.empty() && column.json_key != array_key) {
            json.close(']');
            array_key = {};
        }
        if (array_key.empty()) {
            json.key(column.json_key);
            if (i + 1 < columns.size() && columns[i + 1].json_key == column.json_key) {
                json.open('[');
                array_key = column.json_key;
            }
        }
        value(json, column.cell(row));
    }
    if (!array_key.empty()) json.close(']');
}

// One object per row, as the elements of an array already open.
template <typename Row>
void object(JsonOut& json, std::span<const UsageColumn<Row>> columns, const Row& row) {
    json.element();
    json.open('{');
    members(json, columns, row);
    json.close('}');
}

}  // namespace

void WriteUsageJson(LogSource& source, const PickerValue& start, const PickerValue& finish,
                    UsageOptions options, const std::filesystem::path& target) {
    ReportSink sink(OpenReportFile(source, target));
    JsonOut json(sink.buffer());
    json.open('{');
    json.key("period").open('{');
    json.key("from").text(PeriodBoundDate(start));
    json.key("to").text(PeriodBoundDate(finish));
    json.close('}');
    json.key("sessions").open('[');
    options.on_session = [&](const UsageSession& session) {
        object(json, SessionColumns(), session);
        sink.flush_if_full();
    };
    const UsageReport report = AnalyseUsage(source, start, finish, options);
    json.close(']');

    json.key("concurrency").open('[');
    for (const ConcurrencyPoint& point : report.concurrency) {
        json.element();
        json.open('{');
        json.key("time").text(point.time.text());
        json.key("clients").number(point.clients);
        json.close('}');
    }
    json.close(']');

    json.key("days").open('[');
    for (const DayUsage& day : report.days) {
        json.element();
        json.open('{');
        members(json, DayColumns(), day);
        members(json, HourColumns(), day);
        json.close('}');
        sink.flush_if_full();
    }
    json.close(']');

    json.key("clients").open('[');
    for (const ClientUsage& client : report.clients) {
        object(json, ClientColumns(), client);
        sink.flush_if_full();
    }
    json.close(']');

    if (report.has_nodes) {
        json.key("nodes").open('[');
        for (const NodeUsage& node : report.nodes) object(json, NodeColumns(), node);
        json.close(']');
    }

    json.key("now").text(report.now.text());
    json.key("at").text(report.at.text());
    json.key("signed_in_at").open('[');
    for (const UsageSession& session : report.signed_in_at) {
        object(json, SignedInColumns(), SignedInRow{session, report.at});
    }
    json.close(']');
    json.key("rows_read").number(report.rows_read);
    json.key("rows_with_bad_time").number(report.rows_with_bad_time);
    json.close('}');
    sink.buffer().append("\n");
    sink.close();
}

}  // namespace pellory
