#include "reporttool/core/usage_analysis.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "logformat/log_actions.h"
#include "reporttool/core/period_dates.h"
#include "reporttool/core/period_query.h"

namespace pellory {

namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

// Calendar time (seconds since 1970 UTC) of a local wall-clock moment; the C library decides
// daylight saving. Consecutive rows mostly share their hour, so the conversion of the last
// hour is kept.
class LocalClock {
public:
    std::int64_t calendar_seconds(const LogTime& time) {
        return calendar_seconds(time, time.wall_seconds());
    }
    // The same, with the moment's wall_seconds() already known.
    std::int64_t calendar_seconds(const LogTime& time, std::int64_t wall) {
        const std::int64_t hour = floor_div(wall, 3600);
        if (hour != cached_hour_) {
            std::tm fields{};
            fields.tm_year = time.year - 1900;
            fields.tm_mon = time.month - 1;
            fields.tm_mday = time.day;
            fields.tm_hour = time.hour;
            fields.tm_isdst = -1;
            const std::time_t converted = std::mktime(&fields);
            // A moment the C library cannot place is taken as wall-clock time.
            cached_start_ = converted == static_cast<std::time_t>(-1) ? hour * 3600 : converted;
            cached_hour_ = hour;
        }
        return cached_start_ + time.minute * 60 + time.second;
    }

private:
    std::int64_t cached_hour_ = std::numeric_limits<std::int64_t>::min();
    std::int64_t cached_start_ = 0;
};

// Reads the times of consecutive rows. Rows come in time order, so most share the date of the
// row before: its date is kept and only the time of day is read again.
class RowTimes {
public:
    // The moment of `text` and its wall_seconds(); false when it is no readable moment.
    bool read(std::string_view text, LogTime& time, std::int64_t& wall) {
        if (text.size() == 19 && !date_.empty() && text.compare(0, 10, date_) == 0) {
            int hour = 0, minute = 0, second = 0;
            if (text[10] == ' ' && text[13] == ':' && text[16] == ':' &&
                two_digits(text, 11, hour) && two_digits(text, 14, minute) &&
                two_digits(text, 17, second) && hour < 24 && minute < 60 && second < 60) {
                time = date_fields_;
                time.hour = hour;
                time.minute = minute;
                time.second = second;
                wall = day_start_ + hour * 3600 + minute * 60 + second;
                return true;
            }
        }
        const std::optional<LogTime> parsed = logformat::parse_log_time(text);
        if (!parsed) return false;
        time = *parsed;
        wall = time.wall_seconds();
        date_.assign(text.substr(0, 10));
        date_fields_ = LogTime{time.year, time.month, time.day, 0, 0, 0};
        day_start_ = date_fields_.wall_seconds();
        return true;
    }

private:
    static bool two_digits(std::string_view text, std::size_t at, int& value) {
        if (text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') {
            return false;
        }
        value = (text[at] - '0') * 10 + (text[at + 1] - '0');
        return true;
    }

    std::string date_;
    LogTime date_fields_;
    std::int64_t day_start_ = 0;
};

enum class Action {
    kSignIn,
    kSignOut,
    kKeepAliveDrop,
    kNetworkDrop,
    kRefusal,
    kUnknownCommand,
    kFailedHandshake,
    kServiceStarted,
    kServiceStopped,
    kOther,
};

// What each action name means to the analysis. Every name of the log's format is listed, so
// that a new one cannot pass unnoticed as "other".
struct ActionMeaning {
    std::string_view name;
    Action action;
};
constexpr ActionMeaning kActionMeanings[] = {
    {logformat::kSignInSuccess, Action::kSignIn},
    {logformat::kSignOutSuccess, Action::kSignOut},
    {logformat::kSignOutKeepAliveError, Action::kKeepAliveDrop},
    {logformat::kSignOutNetworkCommunicationError, Action::kNetworkDrop},
    {logformat::kSignInIPAlreadySignedInError, Action::kRefusal},
    {logformat::kUnknownCommandError, Action::kUnknownCommand},
    {logformat::kHandshakeConnectError, Action::kFailedHandshake},
    {logformat::kServiceStarted, Action::kServiceStarted},
    {logformat::kServiceStopped, Action::kServiceStopped},
    {logformat::kKeepAlive, Action::kOther},  // written by no event of the service
};
static_assert(std::size(kActionMeanings) == logformat::kActionNames.size(),
              "every action name of the log needs its meaning here");

Action classify(std::string_view action) {
    for (const ActionMeaning& meaning : kActionMeanings) {
        if (meaning.name == action) return meaning.action;
    }
    return Action::kOther;
}

// The counters of a day and of a client that a refused sign-in, an unknown command or a failed
// handshake adds to.
std::pair<std::int64_t DayUsage::*, std::int64_t ClientUsage::*> error_counts(Action action) {
    switch (action) {
        case Action::kRefusal:
            return {&DayUsage::refusals, &ClientUsage::refusals};
        case Action::kUnknownCommand:
            return {&DayUsage::unknown_commands, &ClientUsage::unknown_commands};
        default:
            return {&DayUsage::failed_handshakes, &ClientUsage::failed_handshakes};
    }
}

std::string_view text_of(const SQLite::Column& column) {
    const char* text = column.getText();
    return {text, static_cast<std::size_t>(column.getBytes())};
}

// The analysis of one period: fed the rows in order, it keeps the open sessions, the clients,
// the days and the chart.
class UsageAnalyser {
public:
    UsageAnalyser(const LogTime& period_start, const LogTime& period_end, const LogTime& now,
                  const LogTime& at, const UsageOptions& options)
        : options_(options),
          start_wall_(period_start.wall_seconds()),
          end_wall_(period_end.wall_seconds()),
          now_wall_(now.wall_seconds()),
          at_wall_(at.wall_seconds()) {
        report_.period_start = period_start;
        report_.period_end = period_end;
        report_.now = now;
        report_.at = at;
        step_seconds_ = report_.chart_step_seconds = ChartStepSeconds(period_start, period_end);
        start_calendar_ = clock_.calendar_seconds(period_start);
        // The period ends with the last second of its last day.
        open_until_calendar_ =
            std::min(clock_.calendar_seconds(period_end) + 1, clock_.calendar_seconds(now));
        at_calendar_ = clock_.calendar_seconds(at);
        const std::int64_t first_day = floor_div(start_wall_, kDay);
        const std::int64_t last_day = floor_div(end_wall_, kDay);
        report_.days.resize(static_cast<std::size_t>(last_day - first_day + 1));
        for (std::size_t i = 0; i < report_.days.size(); ++i) {
            DayUsage& day = report_.days[i];
            day.date =
                LogTime::from_wall_seconds((first_day + static_cast<std::int64_t>(i)) * kDay);
            day.peak_time = day.date;
            day.hour_max.fill(-1);
        }
    }

    // The current row of the statement of AnalyseUsage. The address and the name are read only
    // when the row's action needs them.
    void row(SQLite::Statement& rows) {
        ++report_.rows_read;
        const auto client_ip = [&rows] { return text_of(rows.getColumn(1)); };
        const auto client_name = [&rows] { return text_of(rows.getColumn(2)); };
        LogTime time;
        std::int64_t wall = 0;
        if (!row_times_.read(text_of(rows.getColumn(3)), time, wall)) {
            ++report_.rows_with_bad_time;
            return;
        }
        if (!at_taken_ && wall > at_wall_) take_signed_in_at();
        if (phase_ == Phase::kLookBack && wall >= start_wall_) enter_period();
        if (phase_ == Phase::kPeriod && wall > end_wall_) leave_period();

        const std::string_view action_text = text_of(rows.getColumn(4));
        const int total_clients = rows.getColumn(5).getInt();
        const Action action = classify(action_text);
        // After a stop the service is down: nobody is signed in, whatever it counted while
        // stopping (the same number as the row before, so no peak is lost).
        const int clients = action == Action::kServiceStopped ? 0 : total_clients;
        if (phase_ == Phase::kLookBack) value_ = clients;
        const bool counted = phase_ == Phase::kPeriod;
        const std::int64_t position = std::clamp(wall, start_wall_, end_wall_);
        DayUsage* day = counted ? &day_at(position) : nullptr;
        if (counted) reading(position, clients);

        switch (action) {
            case Action::kSignIn: {
                auto found = open_.find(client_ip());
                if (found == open_.end()) {
                    found = open_.emplace(std::string(client_ip()), OpenSession{}).first;
                } else if (found->second.open) {
                    close(*found, time, "signed in again");
                }
                OpenSession& session = found->second;
                session.open = true;
                if (const std::string_view name = client_name(); session.client_name != name) {
                    session.client_name.assign(name);
                    session.client = nullptr;
                }
                session.signed_in = time;
                session.calendar_start = clock_.calendar_seconds(time, wall);
                session.began_before_period = phase_ == Phase::kLookBack;
                if (day != nullptr) ++day->sign_ins;
                break;
            }
            case Action::kSignOut:
            case Action::kKeepAliveDrop:
            case Action::kNetworkDrop: {
                const auto found = open_.find(client_ip());
                if (found != open_.end() && found->second.open) {
                    close(*found, time, action_text);
                }
                if (counted && action == Action::kKeepAliveDrop) {
                    ++client(client_ip(), client_name()).keep_alive_drops;
                }
                if (counted && action == Action::kNetworkDrop) {
                    ++client(client_ip(), client_name()).network_drops;
                }
                break;
            }
            case Action::kServiceStarted:
            case Action::kServiceStopped:
                close_all(time, action == Action::kServiceStopped ? "service stopped"
                                                                  : "service restarted");
                break;
            case Action::kRefusal:
            case Action::kUnknownCommand:
            case Action::kFailedHandshake:
                if (counted) {
                    const auto [day_count, client_count] = error_counts(action);
                    ++(day->*day_count);
                    ++(client(client_ip(), client_name()).*client_count);
                }
                break;
            case Action::kOther:
                break;
        }
    }

    UsageReport finish() {
        if (phase_ == Phase::kLookBack) enter_period();
        if (phase_ == Phase::kPeriod) leave_period();
        if (!at_taken_) take_signed_in_at();
        report_.clients.reserve(clients_.size());
        for (auto& [key, usage] : clients_) report_.clients.push_back(std::move(usage));
        std::sort(report_.clients.begin(), report_.clients.end(),
                  [](const ClientUsage& a, const ClientUsage& b) {
                      return std::tie(a.client_ip, a.client_name) <
                             std::tie(b.client_ip, b.client_name);
                  });
        return std::move(report_);
    }

private:
    enum class Phase { kLookBack, kPeriod, kAfter };

    // The last session of an address; kept when it closes, so that the next sign-in of the
    // address reuses it (the entries grow with the addresses, not with the sessions).
    struct OpenSession {
        bool open = false;
        std::string client_name;
        LogTime signed_in;
        std::int64_t calendar_start = 0;
        bool began_before_period = false;
        ClientUsage* client = nullptr;  // its client's entry, once a session was handed over
    };
    // Looked up by the row's address without copying it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using OpenMap = std::unordered_map<std::string, OpenSession, TextHash, std::equal_to<>>;

    DayUsage& day_at(std::int64_t wall) {
        return report_
            .days[static_cast<std::size_t>(floor_div(wall, kDay) - floor_div(start_wall_, kDay))];
    }

    ClientUsage& client(std::string_view client_ip, std::string_view client_name) {
        client_key_.assign(client_ip).push_back('\0');
        client_key_.append(client_name);
        auto found = clients_.find(client_key_);
        if (found == clients_.end()) {
            found = clients_.emplace(client_key_, ClientUsage{}).first;
            found->second.client_ip = client_ip;
            found->second.client_name = client_name;
        }
        return found->second;
    }

    // The chart, the hours and the day peaks from the period's start on.
    void enter_period() {
        phase_ = Phase::kPeriod;
        position_ = start_wall_;
        step_ = floor_div(start_wall_, step_seconds_);
        step_max_ = step_last_ = value_;
    }

    // The current number was held from the last position up to `wall` (exclusive): every hour
    // it was held in counts it, and a day it was held into reached it at midnight.
    void advance_to(std::int64_t wall) {
        if (wall <= position_) return;
        const std::int64_t last_hour = floor_div(wall - 1, 3600);
        for (std::int64_t hour = floor_div(position_, 3600); hour <= last_hour; ++hour) {
            DayUsage& day = day_at(hour * 3600);
            const auto index = static_cast<std::size_t>(hour - floor_div(hour, 24) * 24);
            day.hour_max[index] = std::max(day.hour_max[index], value_);
            if (index == 0 && value_ > day.peak) day.peak = value_;
        }
        position_ = wall;
    }

    // The number after a row at `wall`.
    void reading(std::int64_t wall, int clients) {
        advance_to(wall);
        DayUsage& day = day_at(wall);
        int& hour =
            day.hour_max[static_cast<std::size_t>((wall - floor_div(wall, kDay) * kDay) / 3600)];
        hour = std::max(hour, clients);
        if (clients > day.peak) {
            day.peak = clients;
            day.peak_time = LogTime::from_wall_seconds(wall);
        }
        const std::int64_t step = floor_div(wall, step_seconds_);
        if (step != step_) {
            flush_step(step);
            step_ = step;
            // The number carried into the step counts unless it ended at the step's first second.
            step_max_ = wall % step_seconds_ == 0 ? std::numeric_limits<int>::min() : value_;
        }
        step_max_ = std::max(step_max_, clients);
        step_last_ = value_ = clients;
    }

    void add_point(std::int64_t wall, int clients) {
        auto& points = report_.concurrency;
        if (!points.empty() && points.back().clients == clients) return;
        points.push_back({LogTime::from_wall_seconds(wall), clients});
    }

    void flush_step(std::int64_t next_step) {
        add_point(step_ * step_seconds_, step_max_);
        if (step_last_ != step_max_ && next_step > step_ + 1) {
            add_point((step_ + 1) * step_seconds_, step_last_);
        }
    }

    void leave_period() {
        const std::int64_t chart_end = std::min(end_wall_, now_wall_);
        if (start_wall_ <= now_wall_) {
            // The last second of the period is held through; "now" is not yet over.
            advance_to(std::min(end_wall_ + 1, now_wall_));
            flush_step(std::numeric_limits<std::int64_t>::max());
            auto& points = report_.concurrency;
            const std::int64_t last = std::max(chart_end, points.back().time.wall_seconds());
            points.push_back({LogTime::from_wall_seconds(last), value_});
        }
        // The sessions still open, oldest first, as open.
        for (OpenMap::value_type* entry : open_sessions()) {
            fill_session(*entry);
            session_.seconds = std::max<std::int64_t>(
                0, open_until_calendar_ - std::max(entry->second.calendar_start, start_calendar_));
            hand_over(entry->second);
        }
        phase_ = Phase::kAfter;
    }

    // The open sessions, by sign-in time, then address.
    std::vector<OpenMap::value_type*> open_sessions() {
        std::vector<OpenMap::value_type*> open;
        for (auto& entry : open_) {
            if (entry.second.open) open.push_back(&entry);
        }
        std::sort(open.begin(), open.end(), [](const auto* a, const auto* b) {
            return std::tie(a->second.calendar_start, a->first) <
                   std::tie(b->second.calendar_start, b->first);
        });
        return open;
    }

    // Copies an entry into the reused session (its strings keep their capacity).
    void fill_session(const OpenMap::value_type& entry) {
        session_.client_ip.assign(entry.first);
        session_.client_name.assign(entry.second.client_name);
        session_.signed_in = entry.second.signed_in;
        session_.signed_out.reset();
        session_.end_reason.clear();
        session_.began_before_period = entry.second.began_before_period;
    }

    void hand_over(OpenSession& entry) {
        if (entry.client == nullptr)
            entry.client = &client(session_.client_ip, session_.client_name);
        ClientUsage& usage = *entry.client;
        ++usage.sessions;
        usage.total_seconds += session_.seconds;
        usage.longest_seconds = std::max(usage.longest_seconds, session_.seconds);
        ++report_.sessions;
        if (options_.on_session) options_.on_session(session_);
    }

    void close(OpenMap::value_type& entry, const LogTime& time, std::string_view reason) {
        if (phase_ == Phase::kPeriod) {
            fill_session(entry);
            session_.signed_out = time;
            session_.end_reason.assign(reason);
            session_.seconds = std::max<std::int64_t>(
                0, clock_.calendar_seconds(time) -
                       std::max(entry.second.calendar_start, start_calendar_));
            hand_over(entry.second);
        }
        entry.second.open = false;
    }

    void close_all(const LogTime& time, std::string_view reason) {
        for (OpenMap::value_type* entry : open_sessions()) close(*entry, time, reason);
    }

    void take_signed_in_at() {
        at_taken_ = true;
        for (OpenMap::value_type* entry : open_sessions()) {
            fill_session(*entry);
            session_.seconds =
                std::max<std::int64_t>(0, at_calendar_ - entry->second.calendar_start);
            report_.signed_in_at.push_back(session_);
        }
    }

    const UsageOptions& options_;
    const std::int64_t start_wall_;
    const std::int64_t end_wall_;
    const std::int64_t now_wall_;
    const std::int64_t at_wall_;
    LocalClock clock_;
    RowTimes row_times_;
    std::int64_t start_calendar_ = 0;
    std::int64_t open_until_calendar_ = 0;
    std::int64_t at_calendar_ = 0;

    Phase phase_ = Phase::kLookBack;
    bool at_taken_ = false;
    OpenMap open_;
    std::unordered_map<std::string, ClientUsage, TextHash, std::equal_to<>> clients_;
    std::string client_key_;

    int value_ = 0;  // clients signed in after the last row
    std::int64_t position_ = 0;
    std::int64_t step_seconds_ = 60;
    std::int64_t step_ = 0;
    int step_max_ = 0;
    int step_last_ = 0;
    UsageSession session_;  // the session being handed over
    UsageReport report_;
};

}  // namespace

LogTime LocalTimeNow() {
    ::tzset();
    return logformat::local_log_time(current_time());
}

std::int64_t ChartStepSeconds(const LogTime& period_start, const LogTime& period_end) {
    const std::int64_t span = period_end.wall_seconds() + 1 - period_start.wall_seconds();
    for (std::int64_t step : {60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200}) {
        if (span / step <= kMostChartSteps) return step;
    }
    return kDay;
}

std::string DurationText(std::int64_t seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

UsageReport AnalyseUsage(SQLite::Database& database, const PickerValue& start,
                         const PickerValue& finish, const UsageOptions& options) {
    const LogTime period_start = *logformat::parse_log_time(PeriodStartTime(start));
    const LogTime period_end = *logformat::parse_log_time(PeriodFinishTime(finish));
    const LogTime now = options.now ? *options.now : LocalTimeNow();
    const LogTime at = options.at ? *options.at : now;

    ReadSnapshot snapshot(database);
    // The look-back starts at the last row that left nobody signed in: a start or stop of the
    // service before the period (or before the chosen moment, when that is earlier). Reading
    // from the table's first row is always right too, only slower; it is what happens when the
    // table begins inside the period, without the search.
    const std::string look_back_limit = std::min(period_start.text(), at.text());
    SQLite::Statement first(database, "SELECT time FROM Log ORDER BY rowid LIMIT 1");
    const bool looks_back = first.executeStep() && first.getColumn(0).getString() < look_back_limit;
    std::int64_t first_rowid = 0;
    if (looks_back) {
        // Walks back from the end of the table and stops at the first such row.
        SQLite::Statement anchor(database,
                                 "SELECT rowid FROM Log WHERE action IN (?2, ?3) AND time < ?1 "
                                 "ORDER BY rowid DESC LIMIT 1");
        anchor.bind(1, look_back_limit);
        anchor.bind(2, std::string(logformat::kServiceStarted));
        anchor.bind(3, std::string(logformat::kServiceStopped));
        if (anchor.executeStep()) first_rowid = anchor.getColumn(0).getInt64();
    }
    SQLite::Statement last(database, "SELECT max(rowid) FROM Log");
    const std::int64_t last_rowid = last.executeStep() ? last.getColumn(0).getInt64() : 0;

    const std::string read_limit = std::max(period_end.text(), at.text());
    SQLite::Statement rows(database,
                           "SELECT rowid, client_ip, client_name, time, action, total_clients"
                           " FROM Log WHERE rowid >= ?1 AND time <= ?2 ORDER BY rowid");
    rows.bind(1, first_rowid);
    rows.bind(2, read_limit);

    UsageAnalyser analyser(period_start, period_end, now, at, options);
    const double span = static_cast<double>(std::max<std::int64_t>(1, last_rowid - first_rowid));
    if (options.progress && !options.progress(0.0)) throw UsageCancelled();
    for (std::int64_t count = 1; rows.executeStep(); ++count) {
        analyser.row(rows);
        if (options.progress && count % 16384 == 0) {
            const auto done = static_cast<double>(rows.getColumn(0).getInt64() - first_rowid);
            if (!options.progress(std::min(1.0, done / span))) throw UsageCancelled();
        }
    }
    UsageReport report = analyser.finish();
    if (options.progress) options.progress(1.0);
    return report;
}

}  // namespace pellory
