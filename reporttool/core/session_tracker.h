#pragma once
// The sessions of the log: who is signed in from which sign-in row, and how each session
// ended. One open session per client address; a session belongs to the name of its sign-in
// row.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reporttool/core/local_clock.h"
#include "reporttool/core/usage_report.h"

namespace pellory {

// Fed the session rows in the log's order. A session belongs to the node of its sign-in row (""
// in a Log.db); an address is signed in on one node at a time. Sessions that end while
// handing over is on are
// given to the hand-over callback with their seconds inside the period; the others are
// forgotten. Memory grows with the addresses, not with the sessions. One thread at a time.
class SessionTracker {
public:
    using HandOver = std::function<void(const UsageSession&)>;

    // Seconds are counted from `period_start` on. `clock` and `hand_over` are borrowed.
    SessionTracker(LocalClock& clock, const LogTime& period_start, HandOver hand_over);

    // Whether sessions that end from now on are handed over (while the rows lie in the period).
    void set_handing_over(bool on) { handing_over_ = on; }

    // A sign-in of `client_ip` at `time` (`wall` its wall_seconds()). A session still open for
    // the address ends first, with the reason "signed in again".
    void sign_in(std::string_view client_ip, std::string_view client_name, std::string_view node,
                 const LogTime& time, std::int64_t wall, bool before_period);
    // Ends the open session of `client_ip`, if any, with `reason`.
    void sign_out(std::string_view client_ip, const LogTime& time, std::string_view reason);
    // Ends every open session of `node` with `reason`, oldest first. `restarted_at` goes with
    // sessions that a crash ended: the moment the node's service started again.
    void end_all(std::string_view node, const LogTime& time, std::string_view reason,
                 const std::optional<LogTime>& restarted_at = std::nullopt);
    // Hands over every open session as open, with its seconds up to `until_calendar` (calendar
    // time), oldest first.
    void hand_over_open(std::int64_t until_calendar);
    // The sessions open now, as open at `at_calendar` (their seconds from sign-in to then), by
    // sign-in time, then address.
    std::vector<UsageSession> open_sessions_at(std::int64_t at_calendar);

    int open_count() const { return open_count_; }

private:
    // The last session of an address; kept when it ends, so that the next sign-in of the
    // address reuses it.
    struct Entry {
        bool open = false;
        std::string client_name;
        std::string node;
        LogTime signed_in;
        std::int64_t calendar_start = 0;
        bool began_before_period = false;
    };
    // Looked up by the row's address without copying it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Entries = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;

    // The open entries, by sign-in time, then address.
    std::vector<Entries::value_type*> open_entries();
    // Copies an entry into the reused session (its strings keep their capacity).
    void fill_session(const Entries::value_type& entry);
    void end(Entries::value_type& entry, const LogTime& time, std::string_view reason,
             const std::optional<LogTime>& restarted_at);

    LocalClock& clock_;
    const std::int64_t period_start_calendar_;
    HandOver hand_over_;
    bool handing_over_ = false;
    Entries entries_;
    int open_count_ = 0;
    UsageSession session_;  // the session being handed over
};

}  // namespace pellory
