#include "reporttool/core/usage_columns.h"

#include <array>
#include <cstdio>
#include <utility>

#include "reporttool/core/period_dates.h"

namespace pellory {

namespace {

using Kind = UsageCell::Kind;

UsageCell Cell(Kind kind, std::string_view text, std::int64_t number, const LogTime& time) {
    UsageCell cell;
    cell.kind = kind;
    cell.text = text;
    cell.number = number;
    cell.time = time;
    return cell;
}
UsageCell Text(std::string_view text) {
    return Cell(Kind::kText, text, 0, {});
}
UsageCell Count(std::int64_t number) {
    return Cell(Kind::kCount, {}, number, {});
}
UsageCell Seconds(std::int64_t seconds) {
    return Cell(Kind::kSeconds, {}, seconds, {});
}
UsageCell Moment(const LogTime& time) {
    return Cell(Kind::kMoment, {}, 0, time);
}
UsageCell Flag(bool on) {
    return Cell(Kind::kFlag, {}, on ? 1 : 0, {});
}
// `shown`: what the CSV table, the page and the window show instead.
UsageCell Absent(std::string_view shown = {}) {
    return Cell(Kind::kAbsent, shown, 0, {});
}
// A count that may not have been seen (-1): absent then.
UsageCell Seen(int number) {
    return number >= 0 ? Count(number) : Absent();
}

constexpr UsageColumn<UsageSession> kSessionColumns[] = {
    {"Address", "client_ip", [](const UsageSession& s) { return Text(s.client_ip); }},
    {"Name", "client_name", [](const UsageSession& s) { return Text(s.client_name); }},
    {"Signed in", "signed_in", [](const UsageSession& s) { return Moment(s.signed_in); }},
    {"Signed out", "signed_out",
     [](const UsageSession& s) { return s.signed_out ? Moment(*s.signed_out) : Absent("open"); }},
    {"Duration", "seconds", [](const UsageSession& s) { return Seconds(s.seconds); }, "s"},
    {"End reason", "end_reason",
     [](const UsageSession& s) { return s.signed_out ? Text(s.end_reason) : Absent(); }},
    {"Began before the period", "began_before_period",
     [](const UsageSession& s) { return Flag(s.began_before_period); }},
    // The CSV table keeps its columns for the programs that read it.
    {"Service restarted at",
     "restarted_at",
     [](const UsageSession& s) { return s.restarted_at ? Moment(*s.restarted_at) : Absent(); },
     {},
     kJsonView | kPageView | kWindowView},
};

constexpr UsageColumn<ClientUsage> kClientColumns[] = {
    {"Address", "client_ip", [](const ClientUsage& c) { return Text(c.client_ip); }},
    {"Name", "client_name", [](const ClientUsage& c) { return Text(c.client_name); }},
    {"Sessions", "sessions", [](const ClientUsage& c) { return Count(c.sessions); }},
    {"Signed-in time", "seconds", [](const ClientUsage& c) { return Seconds(c.total_seconds); },
     "s"},
    {"Longest session", "longest_seconds",
     [](const ClientUsage& c) { return Seconds(c.longest_seconds); }, "s"},
    {"Refused sign-ins", "refusals", [](const ClientUsage& c) { return Count(c.refusals); }},
    {"Keep-alive drops", "keep_alive_drops",
     [](const ClientUsage& c) { return Count(c.keep_alive_drops); }},
    {"Network drops", "network_drops", [](const ClientUsage& c) { return Count(c.network_drops); }},
    {"Unknown commands", "unknown_commands",
     [](const ClientUsage& c) { return Count(c.unknown_commands); }},
    {"Failed handshakes", "failed_handshakes",
     [](const ClientUsage& c) { return Count(c.failed_handshakes); }},
};

UsageCell DateOf(const DayUsage& d) {
    return Cell(Kind::kDate, {}, 0, d.date);
}

constexpr UsageColumn<DayUsage> kDayColumns[] = {
    {"Date", "date", DateOf},
    {"Peak", "peak", [](const DayUsage& d) { return Seen(d.peak); }},
    {"Peak reached at", "peak_time",
     [](const DayUsage& d) {
         return d.peak >= 0 ? Cell(Kind::kTimeInDay, {}, 0, d.peak_time) : Absent();
     }},
    {"Sign-ins", "sign_ins", [](const DayUsage& d) { return Count(d.sign_ins); }},
    {"Refused sign-ins", "refusals", [](const DayUsage& d) { return Count(d.refusals); }},
    {"Unknown commands", "unknown_commands",
     [](const DayUsage& d) { return Count(d.unknown_commands); }},
    {"Failed handshakes", "failed_handshakes",
     [](const DayUsage& d) { return Count(d.failed_handshakes); }},
};

// The date (which the JSON document's days hold already) and one column per hour.
constexpr std::array<std::string_view, 24> kHourLabels{
    "00:00", "01:00", "02:00", "03:00", "04:00", "05:00", "06:00", "07:00",
    "08:00", "09:00", "10:00", "11:00", "12:00", "13:00", "14:00", "15:00",
    "16:00", "17:00", "18:00", "19:00", "20:00", "21:00", "22:00", "23:00"};
template <std::size_t... Hour>
constexpr std::array<UsageColumn<DayUsage>, 25> MakeHourColumns(std::index_sequence<Hour...>) {
    return {{{"Date", "date", DateOf, {}, kEveryView & ~kJsonView},
             {kHourLabels[Hour], "hours",
              [](const DayUsage& d) { return Seen(d.hour_max[Hour]); }}...}};
}
constexpr auto kHourColumns = MakeHourColumns(std::make_index_sequence<24>());

constexpr UsageColumn<SignedInRow> kSignedInColumns[] = {
    {"Address", "client_ip", [](const SignedInRow& r) { return Text(r.session.client_ip); }},
    {"Name", "client_name", [](const SignedInRow& r) { return Text(r.session.client_name); }},
    {"Signed in", "signed_in", [](const SignedInRow& r) { return Moment(r.session.signed_in); }},
    {"Signed in for", "seconds", [](const SignedInRow& r) { return Seconds(r.session.seconds); },
     "s"},
    // The page and the document name the moment once, above the table.
    {"At", "at", [](const SignedInRow& r) { return Moment(r.at); }, {}, kCsvView},
};

// Each node of a site: its sessions, its service's starts and crashes, its lost sessions.
constexpr UsageColumn<NodeUsage> kNodeColumns[] = {
    {"Node", "node", [](const NodeUsage& n) { return Text(n.node); }},
    {"Sessions", "sessions", [](const NodeUsage& n) { return Count(n.sessions); }},
    {"Starts", "starts", [](const NodeUsage& n) { return Count(n.starts); }},
    {"Crashes", "crashes", [](const NodeUsage& n) { return Count(n.crashes); }},
    {"Lost sessions", "lost_sessions", [](const NodeUsage& n) { return Count(n.lost_sessions); }},
};

}  // namespace

std::span<const UsageColumn<NodeUsage>> NodeColumns() {
    return kNodeColumns;
}
std::span<const UsageColumn<UsageSession>> SessionColumns() {
    return kSessionColumns;
}
std::span<const UsageColumn<ClientUsage>> ClientColumns() {
    return kClientColumns;
}
std::span<const UsageColumn<DayUsage>> DayColumns() {
    return kDayColumns;
}
std::span<const UsageColumn<DayUsage>> HourColumns() {
    return kHourColumns;
}
std::span<const UsageColumn<SignedInRow>> SignedInColumns() {
    return kSignedInColumns;
}

std::string DurationText(std::int64_t seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::string ShownText(const UsageCell& cell) {
    switch (cell.kind) {
        case Kind::kText:
        case Kind::kAbsent:
            return std::string(cell.text);
        case Kind::kCount:
            return std::to_string(cell.number);
        case Kind::kSeconds:
            return DurationText(cell.number);
        case Kind::kDate:
            return DisplayDate(cell.time);
        case Kind::kMoment:
            return cell.time.text();
        case Kind::kTimeInDay:
            return cell.time.text().substr(11);
        case Kind::kFlag:
            return cell.number != 0 ? "yes" : "no";
    }
    return {};
}

}  // namespace pellory
