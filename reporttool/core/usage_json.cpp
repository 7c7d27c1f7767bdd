#include "reporttool/core/usage_json.h"

#include <cstdio>
#include <string>

#include "platform/text.h"
#include "reporttool/core/report_output.h"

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

void session_object(JsonOut& json, const UsageSession& session, bool whole) {
    json.element();
    json.open('{');
    json.key("client_ip").text(session.client_ip);
    json.key("client_name").text(session.client_name);
    json.key("signed_in").text(session.signed_in.text());
    if (whole) {
        json.key("signed_out");
        if (session.signed_out) {
            json.text(session.signed_out->text());
        } else {
            json.literal("null");
        }
    }
    json.key("seconds").number(session.seconds);
    if (whole) {
        json.key("end_reason");
        if (session.signed_out) {
            json.text(session.end_reason);
        } else {
            json.literal("null");
        }
        json.key("began_before_period").literal(session.began_before_period ? "true" : "false");
    }
    json.close('}');
}

}  // namespace

void WriteUsageJson(SQLite::Database& database, const PickerValue& start, const PickerValue& finish,
                    UsageOptions options, const std::filesystem::path& target) {
    ReportSink sink(OpenReportFile(database, target), ReportSink::OnFailure::empty_file);
    JsonOut json(sink.buffer());
    json.open('{');
    json.key("period").open('{');
    json.key("from").text(PeriodBoundDate(start));
    json.key("to").text(PeriodBoundDate(finish));
    json.close('}');
    json.key("sessions").open('[');
    options.on_session = [&](const UsageSession& session) {
        session_object(json, session, true);
        sink.flush_if_full();
    };
    const UsageReport report = AnalyseUsage(database, start, finish, options);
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

    const auto seen = [&](int value) {
        if (value >= 0) {
            json.number(value);
        } else {
            json.literal("null");
        }
    };
    json.key("days").open('[');
    for (const DayUsage& day : report.days) {
        json.element();
        json.open('{');
        json.key("date").text(day.date.date_text());
        json.key("peak");
        seen(day.peak);
        json.key("peak_time");
        if (day.peak >= 0) {
            json.text(day.peak_time.text());
        } else {
            json.literal("null");
        }
        json.key("hours").open('[');
        for (int most : day.hour_max) seen(most);
        json.close(']');
        json.key("sign_ins").number(day.sign_ins);
        json.key("refusals").number(day.refusals);
        json.key("unknown_commands").number(day.unknown_commands);
        json.key("failed_handshakes").number(day.failed_handshakes);
        json.close('}');
        sink.flush_if_full();
    }
    json.close(']');

    json.key("clients").open('[');
    for (const ClientUsage& client : report.clients) {
        json.element();
        json.open('{');
        json.key("client_ip").text(client.client_ip);
        json.key("client_name").text(client.client_name);
        json.key("sessions").number(client.sessions);
        json.key("seconds").number(client.total_seconds);
        json.key("longest_seconds").number(client.longest_seconds);
        json.key("refusals").number(client.refusals);
        json.key("keep_alive_drops").number(client.keep_alive_drops);
        json.key("network_drops").number(client.network_drops);
        json.key("unknown_commands").number(client.unknown_commands);
        json.key("failed_handshakes").number(client.failed_handshakes);
        json.close('}');
        sink.flush_if_full();
    }
    json.close(']');

    json.key("now").text(report.now.text());
    json.key("at").text(report.at.text());
    json.key("signed_in_at").open('[');
    for (const UsageSession& session : report.signed_in_at) session_object(json, session, false);
    json.close(']');
    json.key("rows_read").number(report.rows_read);
    json.key("rows_with_bad_time").number(report.rows_with_bad_time);
    json.close('}');
    sink.buffer().append("\n");
    sink.close();
}

}  // namespace pellory
