#include "reporttool/core/usage_analysis.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "logformat/log_actions.h"
#include "reporttool/core/client_tally.h"
#include "reporttool/core/concurrency_series.h"
#include "reporttool/core/day_maxima.h"
#include "reporttool/core/local_clock.h"
#include "reporttool/core/session_tracker.h"

namespace pellory {

namespace {

enum class Action {
    kSignIn,
    kSignOut,
    kKeepAliveDrop,
    kNetworkDrop,
    kNodeLost,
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
    // The site ended the session of a node that was lost: the session ends as at the other
    // sign-out errors, and counts for its node.
    {logformat::kSignOutNodeLostError, Action::kNodeLost},
};
static_assert(std::size(kActionMeanings) == logformat::kActionNames.size(),
              "every action name of the log needs its meaning here");

// The number of rows that rows_from(`position`, `limit`) leaves out whose time cannot be read:
// not a text, or not a moment parse_log_time accepts. The source returns only the rows whose
// time may be such; each is read by the one reader of the time text.
std::int64_t CountUnreadBadTimes(LogSource& source, std::int64_t position,
                                 const std::string& limit) {
    std::int64_t bad = 0;
    for (const auto times = source.unread_odd_times(position, limit); times->next();) {
        const LogRow& row = times->row();
        if (!row.time_is_text || !logformat::parse_log_time(row.time)) ++bad;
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
// to the session tracker, the clients, the days, the nodes and the chart.
class UsageAnalyser {
public:
    // `site`: whether the rows are a site's, whose counts are every node's clients.
    UsageAnalyser(const LogTime& period_start, const LogTime& period_end, const LogTime& now,
                  const LogTime& at, const UsageOptions& options, bool site)
        : options_(options),
          site_(site),
          start_wall_(period_start.wall_seconds()),
          end_wall_(period_end.wall_seconds()),
          now_wall_(now.wall_seconds()),
          at_wall_(at.wall_seconds()),
          sessions_(clock_, period_start,
                    [this](const UsageSession& session) { handed_over(session); }),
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

    // The next row of the log.
    void row(const LogRow& row) {
        ++report_.rows_read;
        // Rows whose time cannot be read are left out and counted; those of the log that are
        // not read here are counted apart (CountUnreadBadTimes).
        const std::optional<LogTime> time =
            row.time_is_text ? logformat::parse_log_time(row.time) : std::nullopt;
        if (!time) {
            ++report_.rows_with_bad_time;
            return;
        }
        const std::int64_t wall = time->wall_seconds();
        const Action action = classify(row.action);
        Node& node = node_named(row.node);
        const bool crashed = action == Action::kServiceStarted && restarted(node, *time);

        if (!at_taken_ && wall > at_wall_) take_signed_in_at();
        if (phase_ == Phase::kLookBack && wall >= start_wall_) enter_period();
        if (phase_ == Phase::kPeriod && wall > end_wall_) leave_period();
        const bool counted = phase_ == Phase::kPeriod;
        const std::int64_t position = std::clamp(wall, start_wall_, end_wall_);

        switch (action) {
            case Action::kSignIn:
                sessions_.sign_in(row.client_ip, row.client_name, row.node, *time, wall,
                                  phase_ == Phase::kLookBack);
                if (counted) ++days_.day_at(position).sign_ins;
                break;
            case Action::kSignOut:
            case Action::kKeepAliveDrop:
            case Action::kNetworkDrop:
            case Action::kNodeLost:
                sessions_.sign_out(row.client_ip, *time, row.action);
                if (counted && action == Action::kKeepAliveDrop) {
                    ++tally_.client(row.client_ip, row.client_name).keep_alive_drops;
                }
                if (counted && action == Action::kNetworkDrop) {
                    ++tally_.client(row.client_ip, row.client_name).network_drops;
                }
                break;
            case Action::kServiceStopped:
                sessions_.end_all(row.node, *time, "service stopped");
                break;
            case Action::kRefusal:
            case Action::kUnknownCommand:
            case Action::kFailedHandshake:
                if (counted) {
                    const auto [day_count, client_count] = error_counts(action);
                    ++(days_.day_at(position).*day_count);
                    ++(tally_.client(row.client_ip, row.client_name).*client_count);
                }
                break;
            case Action::kServiceStarted:  // its sessions ended in restarted()
                if (counted) {
                    ++node.usage.starts;
                    if (crashed) ++node.usage.crashes;
                }
                break;
            case Action::kOther:
                break;
        }

        // After a stop of a Log.db's service nobody is signed in, whatever it counted while
        // stopping (the same number as the row before, so no peak is lost). A site's count is
        // every node's: its stop rows count as the site counted.
        const int clients = action == Action::kServiceStopped && !site_
                                ? 0
                                : row.client_count.value_or(sessions_.open_count());
        number_after(position, clients);
        node.last_row = *time;
        node.stopped = action == Action::kServiceStopped;
    }

    // The nodes of the rows read, by name.
    std::vector<std::string> node_names() const {
        std::vector<std::string> names;
        for (const auto& [name, node] : nodes_) names.push_back(name);
        return names;
    }

    // After the last row read: `next_starts` are the nodes whose row after it is a start of
    // their service; `unread_bad_times` is the number of the log's rows not read whose time
    // cannot be read.
    UsageReport finish(const std::vector<NodeStart>& next_starts, std::int64_t unread_bad_times) {
        for (const NodeStart& start : next_starts) {
            if (const auto time = logformat::parse_log_time(start.time)) {
                restarted(node_named(start.node), *time);
            }
        }
        if (phase_ == Phase::kLookBack) enter_period();
        if (phase_ == Phase::kPeriod) leave_period();
        if (!at_taken_) take_signed_in_at();
        report_.clients = tally_.take_sorted();
        report_.rows_with_bad_time += unread_bad_times;
        for (auto& [name, node] : nodes_) report_.nodes.push_back(std::move(node.usage));
        return std::move(report_);
    }

private:
    enum class Phase { kLookBack, kPeriod, kAfter };

    // What the rows told of one node so far.
    struct Node {
        std::optional<LogTime> last_row;  // the time of its last row read
        bool stopped = false;             // whether its service was down after it
        NodeUsage usage;
    };

    Node& node_named(std::string_view name) {
        // Rows of one node come in runs (a Log.db's all of them).
        if (last_node_ != nullptr && last_node_->usage.node == name) return *last_node_;
        auto found = nodes_.find(name);
        if (found == nodes_.end()) {
            found = nodes_.emplace(std::string(name), Node{}).first;
            found->second.usage.node = found->first;
        }
        last_node_ = &found->second;
        return found->second;
    }

    void handed_over(const UsageSession& session) {
        tally_.add_session(session);
        ++report_.sessions;
        NodeUsage& node = node_named(session.node).usage;
        ++node.sessions;
        if (session.end_reason == logformat::kSignOutNodeLostError) ++node.lost_sessions;
        if (options_.on_session) options_.on_session(session);
    }

    // The number of signed-in clients after a row at `position`.
    void number_after(std::int64_t position, int clients) {
        value_ = clients;
        if (phase_ != Phase::kPeriod) return;
        last_reading_ = position;
        days_.reading(position, clients);
        chart_.reading(position, clients);
    }

    // A start of `node`'s service at `restart`. Unless its row before was a stop, the service
    // ended without one after that row: the node's sessions open then end there. Returns
    // whether it was such a crash.
    bool restarted(Node& node, const LogTime& restart) {
        if (!node.last_row || node.stopped) return false;
        sessions_.end_all(node.usage.node, *node.last_row, "service restarted", restart);
        // A Log.db's service counted nobody from its last row on. A site counts a lost node's
        // clients until it ends their sessions ("SignOut_NodeLost_Error"), and its rows say so.
        if (!site_)
            number_after(std::clamp(node.last_row->wall_seconds(), start_wall_, end_wall_), 0);
        node.stopped = true;  // as good as a stop row: the node was down
        return true;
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
    const bool site_;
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
    std::map<std::string, Node, std::less<>> nodes_;
    Node* last_node_ = nullptr;  // the node of the last row; map nodes stay where they are
    UsageReport report_;
};

}  // namespace

UsageReport AnalyseUsage(LogSource& source, const PickerValue& start, const PickerValue& finish,
                         const UsageOptions& options) {
    const LogTime period_start = *logformat::parse_log_time(PeriodStartTime(start));
    const LogTime period_end = *logformat::parse_log_time(PeriodFinishTime(finish));
    const LogTime now = options.now ? *options.now : LocalTimeNow();
    const LogTime at = options.at ? *options.at : now;

    const auto snapshot = source.snapshot();
    // The look-back starts where every node had nobody signed in, before the period (or before
    // the chosen moment, when that is earlier).
    const std::int64_t first_position =
        source.look_back_start(std::min(period_start.text(), at.text()));
    const std::int64_t last_position = source.last_position();
    const std::string read_limit = std::max(period_end.text(), at.text());
    const auto rows = source.rows_from(first_position, read_limit);

    UsageAnalyser analyser(period_start, period_end, now, at, options, source.has_nodes());
    const double span =
        static_cast<double>(std::max<std::int64_t>(1, last_position - first_position));
    if (options.progress && !options.progress(0.0)) throw UsageCancelled();
    std::int64_t last_read = first_position - 1;
    for (std::int64_t count = 1; rows->next(); ++count) {
        analyser.row(rows->row());
        last_read = rows->row().position;
        if (options.progress && count % 16384 == 0) {
            const auto done = static_cast<double>(last_read - first_position);
            if (!options.progress(std::min(1.0, done / span))) throw UsageCancelled();
        }
    }

    // The row after the last one read tells whether a node's service ended without a stop row
    // there, when its restart lies beyond the rows read.
    UsageReport report = analyser.finish(source.starts_after(last_read, analyser.node_names()),
                                         CountUnreadBadTimes(source, first_position, read_limit));
    report.has_nodes = source.has_nodes();
    if (!report.has_nodes) report.nodes.clear();
    if (options.progress) options.progress(1.0);
    return report;
}

}  // namespace pellory
