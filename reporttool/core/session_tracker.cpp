#include "reporttool/core/session_tracker.h"

#include <algorithm>
#include <tuple>

namespace pellory {

SessionTracker::SessionTracker(LocalClock& clock, const LogTime& period_start, HandOver hand_over)
    : clock_(clock),
      period_start_calendar_(clock.calendar_seconds(period_start)),
      hand_over_(std::move(hand_over)) {}

void SessionTracker::sign_in(std::string_view client_ip, std::string_view client_name,
                             std::string_view node, const LogTime& time, std::int64_t wall,
                             bool before_period) {
    auto found = entries_.find(client_ip);
    if (found == entries_.end()) {
        found = entries_.emplace(std::string(client_ip), Entry{}).first;
    } else if (found->second.open) {
        end(*found, time, "signed in again", std::nullopt);
    }
    Entry& entry = found->second;
    entry.open = true;
    ++open_count_;
    entry.client_name.assign(client_name);
    entry.node.assign(node);
    entry.signed_in = time;
    entry.calendar_start = clock_.calendar_seconds(time, wall);
    entry.began_before_period = before_period;
}

void SessionTracker::sign_out(std::string_view client_ip, const LogTime& time,
                              std::string_view reason) {
    const auto found = entries_.find(client_ip);
    if (found != entries_.end() && found->second.open) end(*found, time, reason, std::nullopt);
}

void SessionTracker::end_all(std::string_view node, const LogTime& time, std::string_view reason,
                             const std::optional<LogTime>& restarted_at) {
    for (Entries::value_type* entry : open_entries()) {
        if (entry->second.node == node) end(*entry, time, reason, restarted_at);
    }
}

void SessionTracker::hand_over_open(std::int64_t until_calendar) {
    for (Entries::value_type* entry : open_entries()) {
        fill_session(*entry);
        session_.seconds = std::max<std::int64_t>(
            0, until_calendar - std::max(entry->second.calendar_start, period_start_calendar_));
        hand_over_(session_);
    }
}

std::vector<UsageSession> SessionTracker::open_sessions_at(std::int64_t at_calendar) {
    std::vector<UsageSession> open;
    for (Entries::value_type* entry : open_entries()) {
        fill_session(*entry);
        session_.seconds = std::max<std::int64_t>(0, at_calendar - entry->second.calendar_start);
        open.push_back(session_);
    }
    return open;
}

std::vector<SessionTracker::Entries::value_type*> SessionTracker::open_entries() {
    std::vector<Entries::value_type*> open;
    for (auto& entry : entries_) {
        if (entry.second.open) open.push_back(&entry);
    }
    std::sort(open.begin(), open.end(), [](const auto* a, const auto* b) {
        return std::tie(a->second.calendar_start, a->first) <
               std::tie(b->second.calendar_start, b->first);
    });
    return open;
}

void SessionTracker::fill_session(const Entries::value_type& entry) {
    session_.client_ip.assign(entry.first);
    session_.client_name.assign(entry.second.client_name);
    session_.node.assign(entry.second.node);
    session_.signed_in = entry.second.signed_in;
    session_.signed_out.reset();
    session_.end_reason.clear();
    session_.restarted_at.reset();
    session_.began_before_period = entry.second.began_before_period;
}

void SessionTracker::end(Entries::value_type& entry, const LogTime& time, std::string_view reason,
                         const std::optional<LogTime>& restarted_at) {
    if (handing_over_) {
        fill_session(entry);
        session_.signed_out = time;
        session_.end_reason.assign(reason);
        session_.restarted_at = restarted_at;
        session_.seconds = std::max<std::int64_t>(
            0, clock_.calendar_seconds(time) -
                   std::max(entry.second.calendar_start, period_start_calendar_));
        hand_over_(session_);
    }
    entry.second.open = false;
    --open_count_;
}

}  // namespace pellory
