#pragma once
// What the rows of LOG say about usage: the sessions of each client, how many clients were
// signed in over time and at their peaks, and who was signed in at a given moment.
//
// The rules:
// - A session opens at a "SignIn_Success" row for its client address and closes at the next
//   "SignOut_Success", "SignOut_KeepAlive_Error" or "SignOut_NetworkCommunication_Error" row
//   for that address; its end reason is that action. A second "SignIn_Success" for an address
//   whose session is still open closes the first one with the reason "signed in again".
// - A "Service_Stopped" row closes every open session ("service stopped"), and so does a
//   "Service_Started" row ("service restarted"): after a crash there is no stop row, and the
//   next start ends the stale sessions.
// - The number of signed-in clients after a row is the row's total_clients, taken as it is.
//   A "Service_Stopped" row counts as 0: the service is down after it, whatever it counted
//   while stopping (that count is the one of the row before, so no peak is lost).
// - Rows are taken in the order they were appended (rowid); times are the local wall-clock
//   texts the service wrote, "YYYY-MM-DD HH:MM:SS".
// - The period is whole days, as in the row reports. Sessions that began before the period
//   are found from the rows before it, back to the last start or stop row of the service, and
//   count only their time inside the period. Sessions still open at the end of the period are
//   reported open, with their time so far (up to the end of the period or the analysis's
//   "now", whichever is earlier).
// - Refused sign-ins ("SignIn_IP_AlreadySignedIn_Error"), unknown commands
//   ("UnknownCommand_Error") and failed handshakes ("HandshakeConnect_Error") are counted per
//   day and per client; a client is an address with a name.
//
// The analysis reads the rows once, in one read transaction: from the last start or stop row
// before the period (or before the chosen moment, if earlier) to the end of the period (or the
// chosen moment, if later). Memory grows with the open sessions, the clients and the days of
// the period, never with the rows: sessions are handed to a callback as they end, and the
// concurrency chart keeps at most two points per step of its resolution.

#include <SQLiteCpp/Database.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reporttool/core/report_writers.h"

namespace pellory {

// The local wall-clock time now. Reads the TZ setting.
LogTime LocalTimeNow();

// A number of seconds as "H:MM:SS" (hours not limited to 24), such as "26:03:07".
std::string DurationText(std::int64_t seconds);

// One session of a client, as far as the period shows it.
struct UsageSession {
    std::string client_ip;
    std::string client_name;            // the name of the sign-in row
    LogTime signed_in;                  // the time of the sign-in row, also when before the period
    std::optional<LogTime> signed_out;  // nullopt while the session is open
    std::string end_reason;             // empty while open
    bool began_before_period = false;
    // Signed-in seconds inside the period; for an open session, up to the end of the period or
    // "now", whichever is earlier (for the signed-in list: up to the chosen moment).
    std::int64_t seconds = 0;
};

// What the period shows of one client (an address with a name).
struct ClientUsage {
    std::string client_ip;
    std::string client_name;
    std::int64_t sessions = 0;
    std::int64_t total_seconds = 0;
    std::int64_t longest_seconds = 0;
    std::int64_t refusals = 0;
    std::int64_t keep_alive_drops = 0;
    std::int64_t network_drops = 0;
    std::int64_t unknown_commands = 0;
    std::int64_t failed_handshakes = 0;
};

// One day of the period. Hours after the analysis's "now" were not seen and hold -1, as do
// the peak of a day that lies wholly after it.
struct DayUsage {
    LogTime date;       // the day at 00:00:00
    int peak = -1;      // the most clients signed in at once that day
    LogTime peak_time;  // the first moment the peak was reached
    std::array<int, 24> hour_max{};
    std::int64_t sign_ins = 0;
    std::int64_t refusals = 0;
    std::int64_t unknown_commands = 0;
    std::int64_t failed_handshakes = 0;
};

// One step of the concurrency chart: from `time` on, `clients` were signed in. The chart has a
// resolution (ChartStepSeconds): each point stands for one step and holds the highest number of
// that step (a number that ended at the step's first second does not count for it); a point at
// the start of the following step holds the number the step ended with when that was lower. A
// point is made only where the number changes. The last point marks the end of the chart (the
// end of the period or "now") with the number then.
struct ConcurrencyPoint {
    LogTime time;
    int clients = 0;
    friend bool operator==(const ConcurrencyPoint&, const ConcurrencyPoint&) = default;
};

// The chart's resolution for a period: one minute, or the shortest of 5, 10, 15 and 30 minutes,
// 1, 2, 3, 6 and 12 hours and a day that keeps the period within kMostChartSteps steps (a
// minute serves up to a week). So the chart holds at most two points per step.
inline constexpr std::int64_t kMostChartSteps = 10000;
std::int64_t ChartStepSeconds(const LogTime& period_start, const LogTime& period_end);

struct UsageReport {
    LogTime period_start;                  // first day, 00:00:00
    LogTime period_end;                    // last day, 23:59:59
    LogTime now;                           // the analysis's "now"
    LogTime at;                            // the moment of the signed-in list
    std::int64_t chart_step_seconds = 60;  // the chart's resolution
    std::vector<ConcurrencyPoint> concurrency;
    std::vector<DayUsage> days;              // every day of the period, in order
    std::vector<ClientUsage> clients;        // by address, then name
    std::vector<UsageSession> signed_in_at;  // open at `at`, by sign-in time, then address
    std::int64_t sessions = 0;               // sessions handed to the callback
    std::int64_t rows_read = 0;
    std::int64_t rows_with_bad_time = 0;  // rows whose time is not a readable moment (skipped)
};

// Raised when the progress callback asks to stop.
class UsageCancelled : public std::runtime_error {
public:
    UsageCancelled() : std::runtime_error("The usage analysis was cancelled.") {}
};

struct UsageOptions {
    // The analysis's "now"; LocalTimeNow() when not set.
    std::optional<LogTime> now;
    // The moment of the signed-in list; "now" when not set.
    std::optional<LogTime> at;
    // Receives each session of the period once: closed ones when they close, the ones still
    // open at the end of the period last. May be empty.
    std::function<void(const UsageSession&)> on_session;
    // Called now and then with the share of rows read so far (0 to 1); returning false stops
    // the analysis with UsageCancelled. May be empty.
    std::function<bool(double)> progress;
};

// Analyses the whole days from `start` to `finish` (only their dates count) in `database`
// (borrowed; used on the caller's thread only). Throws PeriodError when a day cannot be used
// as a period bound, SQLite::Exception for database failures (no LOG table among them),
// UsageCancelled when progress says so, and whatever on_session throws.
UsageReport AnalyseUsage(SQLite::Database& database, const PickerValue& start,
                         const PickerValue& finish, const UsageOptions& options = {});

}  // namespace pellory
