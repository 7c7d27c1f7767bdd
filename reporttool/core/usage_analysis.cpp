#include "reporttool/core/usage_analysis.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include "logformat/log_actions.h"
#include "reporttool/core/client_tally.h"
#include "reporttool/core/concurrency_series.h"
#include "reporttool/core/day_maxima.h"
#include "reporttool/core/local_clock.h"
#include "reporttool/core/log_database.h"
#include "reporttool/core/session_tracker.h"
#include "reporttool/core/time_text_sql.h"

namespace pellory {

namespace {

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
    // A connection closed before it ever signed in: no session begins or ends.
    {logformat::kSignInTimeoutError, Action::kOther},
    // The node the client was signed in on was lost: the session ends as at a broken connection.
    {logformat::kSignOutNodeLostError, Action::kNetworkDrop},
};
static_assert(std::size(kActionMeanings) == logformat::kActionNames.size(),
              "every action name of the log needs its meaning here");

// The service's count in a row: a whole number from 0 up. NULL, a negative number, a fraction,
// a text or a blob says nothing about the clients; nullopt then.
std::optional<int> ClientCount(const SQLite::Column& column) {
    if (column.getType() != SQLITE_INTEGER) return std::nullopt;
    const std::int64_t count = column.getInt64();
    if (count < 0 || count > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(count);
}

// The number of rows of the whole log whose time cannot be read: not a text, or not a moment
// parse_log_time accepts. The statement returns only the rows that may be such (those a
// pattern cannot vouch for, a few per cent of a log at most: the 29th of February among them);
// each is read by the one reader of the time text.
std::int64_t CountBadTimes(SQLite::Database& database) {
    SQLite::Statement candidates(
        database,
        "SELECT CASE WHEN typeof(time) = 'text' THEN time END FROM Log WHERE NOT "
        "coalesce(typeof(time) = 'text' AND time GLOB ?1 AND " +
            std::string(kTimeFieldsInRange) + ", 0)");
    candidates.bind(1, std::string(logformat::kTimeTextGlob));
    std::int64_t bad = 0;
    while (candidates.executeStep()) {
        const SQLite::Column time = candidates.getColumn(0);
        if (time.isNull() || !logformat::parse_log_time(TextOf(time))) ++bad;
    }
    return bad;
}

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

// The analysis of one period: fed the rows in order, it applies the rules of usage_analysis.h
// to the session tracker, the clients, the days and the chart.
class UsageAnalyser {
public:
    UsageAnalyser(const LogTime& period_start, const LogTime& period_end, const LogTime& now,
                  const LogTime& at, const UsageOptions& options)
        : options_(options),
          start_wall_(period_start.wall_seconds()),
          end_wall_(period_end.wall_seconds()),
          now_wall_(now.wall_seconds()),
          at_wall_(at.wall_seconds()),
          sessions_(clock_, period_start,
                    [this](const UsageSession& session) {
                        tally_.add_session(session);
                        ++report_.sessions;
                        if (options_.on_session) options_.on_session(session);
                    }),
          chart_(ChartStepSeconds(period_start, period_end)),
          days_(start_wall_, end_wall_) {
        report_.period_start = period_start;
        report_.period_end = period_end;
        report_.now = now;
        report_.at = at;
        report_.chart_step_seconds = ChartStepSeconds(period_start, period_end);
        // The period ends with the last second of its last day.
        open_until_calendar_ =
            std::min(clock_.calendar_seconds(period_end) + 1, clock_.calendar_seconds(now));
        at_calendar_ = clock_.calendar_seconds(at);
    }

    // The current row of the statement of AnalyseUsage. The address and the name are read only
    // when the row's action needs them.
    void row(SQLite::Statement& rows) {
        ++report_.rows_read;
        const auto client_ip = [&rows] { return TextOf(rows.getColumn(1)); };
        const auto client_name = [&rows] { return TextOf(rows.getColumn(2)); };
        // Rows whose time cannot be read are counted over the whole log apart (CountBadTimes).
        const std::optional<LogTime> time = logformat::parse_log_time(TextOf(rows.getColumn(3)));
        if (!time) return;
        const std::int64_t wall = time->wall_seconds();
        const std::string_view action_text = TextOf(rows.getColumn(4));
        const Action action = classify(action_text);
        if (action == Action::kServiceStarted) restarted(*time);

        if (!at_taken_ && wall > at_wall_) take_signed_in_at();
        if (phase_ == Phase::kLookBack && wall >= start_wall_) enter_period();
        if (phase_ == Phase::kPeriod && wall > end_wall_) leave_period();
        const bool counted = phase_ == Phase::kPeriod;
        const std::int64_t position = std::clamp(wall, start_wall_, end_wall_);

        switch (action) {
            case Action::kSignIn:
                sessions_.sign_in(client_ip(), client_name(), *time, wall,
                                  phase_ == Phase::kLookBack);
                if (counted) ++days_.day_at(position).sign_ins;
                break;
            case Action::kSignOut:
            case Action::kKeepAliveDrop:
            case Action::kNetworkDrop:
                sessions_.sign_out(client_ip(), *time, action_text);
                if (counted && action == Action::kKeepAliveDrop) {
                    ++tally_.client(client_ip(), client_name()).keep_alive_drops;
                }
                if (counted && action == Action::kNetworkDrop) {
                    ++tally_.client(client_ip(), client_name()).network_drops;
                }
                break;
            case Action::kServiceStopped:
                sessions_.end_all(*time, "service stopped");
                break;
            case Action::kRefusal:
            case Action::kUnknownCommand:
            case Action::kFailedHandshake:
                if (counted) {
                    const auto [day_count, client_count] = error_counts(action);
                    ++(days_.day_at(position).*day_count);
                    ++(tally_.client(client_ip(), client_name()).*client_count);
                }
                break;
            case Action::kServiceStarted:  // its sessions ended in restarted()
            case Action::kOther:
                break;
        }

        // After a stop the service is down: nobody is signed in, whatever it counted while
        // stopping (the same number as the row before, so no peak is lost).
        int clients = 0;
        if (action != Action::kServiceStopped) {
            clients = ClientCount(rows.getColumn(5)).value_or(sessions_.open_count());
        }
        number_after(position, clients);
        last_row_ = *time;
        last_row_stopped_ = action == Action::kServiceStopped;
    }

    // After the last row read: `next_start` is the time of the row that follows it in the log
    // when that is a start of the service.
    // `bad_times` is the number of rows of the whole log whose time cannot be read.
    UsageReport finish(const std::optional<LogTime>& next_start, std::int64_t bad_times) {
        if (next_start) restarted(*next_start);
        if (phase_ == Phase::kLookBack) enter_period();
        if (phase_ == Phase::kPeriod) leave_period();
        if (!at_taken_) take_signed_in_at();
        report_.clients = tally_.take_sorted();
        report_.rows_with_bad_time = bad_times;
        return std::move(report_);
    }

private:
    enum class Phase { kLookBack, kPeriod, kAfter };

    // The number of signed-in clients after a row at `position`.
    void number_after(std::int64_t position, int clients) {
        value_ = clients;
        if (phase_ != Phase::kPeriod) return;
        last_reading_ = position;
        days_.reading(position, clients);
        chart_.reading(position, clients);
    }

    // A start of the service at `restart`. Unless the row before it was a stop, the service
    // ended without one after that row: the sessions open then end there, and nobody is
    // signed in from then on.
    void restarted(const LogTime& restart) {
        if (!last_row_ || last_row_stopped_) return;
        sessions_.end_all(*last_row_, "service restarted", restart);
        number_after(std::clamp(last_row_->wall_seconds(), start_wall_, end_wall_), 0);
        last_row_stopped_ = true;  // as good as a stop row: the service was down
    }

    // The chart, the hours and the day peaks from the period's start on.
    void enter_period() {
        phase_ = Phase::kPeriod;
        sessions_.set_handing_over(true);
        days_.start(start_wall_, value_);
        chart_.start(start_wall_, value_);
    }

    void leave_period() {
        if (start_wall_ <= now_wall_ || last_reading_) {
            // The last second of the period is held through; "now" is not yet over. The chart
            // reaches at least the last row of the period, also one stamped after "now" (a
            // clock set ahead), as the day peaks do.
            days_.hold_until(std::min(end_wall_ + 1, now_wall_));
            report_.concurrency = chart_.finish(
                std::max(std::min(end_wall_, now_wall_), last_reading_.value_or(start_wall_)));
        }
        report_.days = days_.take_days();
        // The sessions still open, oldest first, as open.
        sessions_.hand_over_open(open_until_calendar_);
        sessions_.set_handing_over(false);
        phase_ = Phase::kAfter;
    }

    void take_signed_in_at() {
        at_taken_ = true;
        report_.signed_in_at = sessions_.open_sessions_at(at_calendar_);
    }

    const UsageOptions& options_;
    const std::int64_t start_wall_;
    const std::int64_t end_wall_;
    const std::int64_t now_wall_;
    const std::int64_t at_wall_;
    LocalClock clock_;
    ClientTally tally_;
    SessionTracker sessions_;
    ConcurrencySeries chart_;
    DayMaxima days_;
    std::int64_t open_until_calendar_ = 0;
    std::int64_t at_calendar_ = 0;

    Phase phase_ = Phase::kLookBack;
    bool at_taken_ = false;
    int value_ = 0;                             // clients signed in after the last row
    std::optional<std::int64_t> last_reading_;  // the position of the last number in the period
    std::optional<LogTime> last_row_;           // the time of the last row read
    bool last_row_stopped_ = false;             // whether the service was down after it
    UsageReport report_;
};

}  // namespace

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
    std::int64_t last_read = first_rowid - 1;
    for (std::int64_t count = 1; rows.executeStep(); ++count) {
        analyser.row(rows);
        last_read = rows.getColumn(0).getInt64();
        if (options.progress && count % 16384 == 0) {
            const auto done = static_cast<double>(last_read - first_rowid);
            if (!options.progress(std::min(1.0, done / span))) throw UsageCancelled();
        }
    }

    // The row after the last one read tells whether the service ended without a stop row
    // there, when the restart lies beyond the rows read.
    std::optional<LogTime> next_start;
    SQLite::Statement next(database,
                           "SELECT time FROM Log WHERE rowid > ?1 AND action = ?2 AND rowid = "
                           "(SELECT min(rowid) FROM Log WHERE rowid > ?1)");
    next.bind(1, last_read);
    next.bind(2, std::string(logformat::kServiceStarted));
    if (next.executeStep()) next_start = logformat::parse_log_time(TextOf(next.getColumn(0)));

    UsageReport report = analyser.finish(next_start, CountBadTimes(database));
    if (options.progress) options.progress(1.0);
    return report;
}

}  // namespace pellory
