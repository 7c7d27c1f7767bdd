#pragma once
// What the usage analysis finds (usage_analysis.h): the sessions of each client, the clients,
// the days with their peaks and hours, the concurrency chart and who was signed in at a
// moment. Plain values; no database, no files.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logformat/log_time.h"

namespace pellory {

using logformat::LogTime;

// One session of a client, as far as the period shows it.
struct UsageSession {
    std::string client_ip;
    std::string client_name;            // the name of the sign-in row
    std::string node;                   // the node it was signed in on ("" in a Log.db)
    LogTime signed_in;                  // the time of the sign-in row, also when before the period
    std::optional<LogTime> signed_out;  // nullopt while the session is open
    std::string end_reason;             // empty while open
    // For a session ended by a restart after a crash: when the service started again. The
    // session itself ends at the last row the crashed service wrote (signed_out).
    std::optional<LogTime> restarted_at;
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

// One day of the period. Hours after the analysis's "now" were not seen and hold -1, as does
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

// What the period shows of one node of a site.
struct NodeUsage {
    std::string node;
    std::int64_t sessions = 0;  // sessions of the period signed in on the node
    std::int64_t starts = 0;    // starts of its service in the period
    // Starts after its service ended without a stop row (a crash): its sessions ended then.
    std::int64_t crashes = 0;
    // Sessions of the node ended as lost ("SignOut_NodeLost_Error"): the site ended them when
    // the node stopped renewing its lease, or when it started again.
    std::int64_t lost_sessions = 0;
};

// One point of the concurrency chart (concurrency_series.h): from `time` on, `clients` were
// signed in.
struct ConcurrencyPoint {
    LogTime time;
    int clients = 0;
    friend bool operator==(const ConcurrencyPoint&, const ConcurrencyPoint&) = default;
};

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
    // Whether the rows carry nodes (a site's database); `nodes` then holds each node of the
    // rows read, by name.
    bool has_nodes = false;
    std::vector<NodeUsage> nodes;
    std::int64_t sessions = 0;  // sessions handed to the callback
    std::int64_t rows_read = 0;
    // Rows of the whole log whose time is not a readable moment (left out), whatever the period.
    std::int64_t rows_with_bad_time = 0;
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

}  // namespace pellory
