#include "reporttool/core/usage_csv.h"

#include <string>

#include "reporttool/core/csv_field.h"
#include "reporttool/core/report_output.h"

namespace pellory {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Builds one line of fields into the sink's buffer.
class CsvLine {
public:
    explicit CsvLine(std::string& out) : out_(out) {}
    CsvLine& text(std::string_view value) {
        separate();
        AppendCsvField(out_, "", value, scratch_);
        return *this;
    }
    CsvLine& number(std::int64_t value) {
        separate();
        out_.append(std::to_string(value));
        return *this;
    }
    // An hour that was not seen stays empty.
    CsvLine& seen(int value) {
        separate();
        if (value >= 0) out_.append(std::to_string(value));
        return *this;
    }
    void end() {
        out_.append(kLineEnd);
        first_ = true;
    }

private:
    void separate() {
        if (!first_) out_.push_back(',');
        first_ = false;
    }
    std::string& out_;
    std::u32string scratch_;
    bool first_ = true;
};

void labels(CsvLine& line, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) line.text(name);
    line.end();
}

void session_line(CsvLine& line, const UsageSession& session) {
    line.text(session.client_ip)
        .text(session.client_name)
        .text(session.signed_in.text())
        .text(session.signed_out ? session.signed_out->text() : "open")
        .number(session.seconds)
        .text(session.end_reason)
        .text(session.began_before_period ? "yes" : "no");
    line.end();
}

}  // namespace

std::optional<UsageTable> UsageTableNamed(std::string_view name) {
    if (name == "sessions") return UsageTable::kSessions;
    if (name == "clients") return UsageTable::kClients;
    if (name == "daily") return UsageTable::kDaily;
    if (name == "hourly") return UsageTable::kHourly;
    if (name == "now") return UsageTable::kNow;
    return std::nullopt;
}

void WriteUsageCsv(SQLite::Database& database, const PickerValue& start, const PickerValue& finish,
                   UsageOptions options, UsageTable table, const std::filesystem::path& target) {
    ReportSink sink(OpenReportFile(database, target), ReportSink::OnFailure::keep_lines);
    CsvLine line(sink.buffer());
    options.on_session = nullptr;
    if (table == UsageTable::kSessions) {
        labels(line, {"Address", "Name", "Signed in", "Signed out", "Duration (s)", "End reason",
                      "Began before the period"});
        options.on_session = [&](const UsageSession& session) {
            session_line(line, session);
            sink.flush_if_full();
        };
    }
    const UsageReport report = AnalyseUsage(database, start, finish, options);

    switch (table) {
        case UsageTable::kSessions:
            break;
        case UsageTable::kClients:
            labels(line, {"Address", "Name", "Sessions", "Signed-in time (s)",
                          "Longest session (s)", "Refused sign-ins", "Keep-alive drops",
                          "Network drops", "Unknown commands", "Failed handshakes"});
            for (const ClientUsage& client : report.clients) {
                line.text(client.client_ip)
                    .text(client.client_name)
                    .number(client.sessions)
                    .number(client.total_seconds)
                    .number(client.longest_seconds)
                    .number(client.refusals)
                    .number(client.keep_alive_drops)
                    .number(client.network_drops)
                    .number(client.unknown_commands)
                    .number(client.failed_handshakes);
                line.end();
            }
            break;
        case UsageTable::kDaily:
            labels(line, {"Date", "Peak", "Peak reached at", "Sign-ins", "Refused sign-ins",
                          "Unknown commands", "Failed handshakes"});
            for (const DayUsage& day : report.days) {
                line.text(day.date.date_text())
                    .seen(day.peak)
                    .text(day.peak >= 0 ? day.peak_time.text() : "")
                    .number(day.sign_ins)
                    .number(day.refusals)
                    .number(day.unknown_commands)
                    .number(day.failed_handshakes);
                line.end();
            }
            break;
        case UsageTable::kHourly:
            line.text("Date");
            for (int hour = 0; hour < 24; ++hour) {
                line.text((hour < 10 ? "0" : "") + std::to_string(hour) + ":00");
            }
            line.end();
            for (const DayUsage& day : report.days) {
                line.text(day.date.date_text());
                for (int most : day.hour_max) line.seen(most);
                line.end();
            }
            break;
        case UsageTable::kNow:
            labels(line, {"Address", "Name", "Signed in", "Signed in for (s)", "At"});
            for (const UsageSession& session : report.signed_in_at) {
                line.text(session.client_ip)
                    .text(session.client_name)
                    .text(session.signed_in.text())
                    .number(session.seconds)
                    .text(report.at.text());
                line.end();
            }
            break;
    }
    sink.close();
}

}  // namespace pellory
