#pragma once
// The columns of the usage analysis's tables, described once: every writer (the CSV tables,
// the HTML page, the JSON document, the Usage window) walks these descriptions, so that a new
// column is one entry here.
//
// A column has a heading, a JSON key, the views that show it, and a cell: the row's value as a
// UsageCell, whose kind decides how each view writes it (usage_cells below).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "reporttool/core/usage_report.h"

namespace pellory {

// One cell's value. The kind says what it is; the views write it as follows:
//
//   kind        CSV                  JSON               page and window
//   kText       the stored text      string             the stored text
//   kCount      decimal              number             decimal
//   kSeconds    decimal seconds      number             H:MM:SS (DurationText)
//   kDate       YYYY-MM-DD           "YYYY-MM-DD"       5.3.2024 (DisplayDate)
//   kMoment     YYYY-MM-DD HH:MM:SS  string             YYYY-MM-DD HH:MM:SS
//   kTimeInDay  YYYY-MM-DD HH:MM:SS  string             HH:MM:SS (the row's day is beside it)
//   kFlag       yes / no             true / false       yes / no
//   kAbsent     `text`               null               `text` (such as "open", or nothing)
struct UsageCell {
    enum class Kind { kText, kCount, kSeconds, kDate, kMoment, kTimeInDay, kFlag, kAbsent };
    Kind kind = Kind::kAbsent;
    std::string_view text;    // kText, kAbsent; points into the row
    std::int64_t number = 0;  // kCount, kSeconds, kFlag (0 or 1)
    LogTime time;             // kDate, kMoment, kTimeInDay
};

// The views a column appears in.
enum UsageView : unsigned {
    kCsvView = 1,
    kJsonView = 2,
    kPageView = 4,    // the HTML page
    kWindowView = 8,  // the Usage window
    kEveryView = 15,
};

template <typename Row>
struct UsageColumn {
    std::string_view label;     // the heading of the CSV table, the page and the window
    std::string_view json_key;  // columns sharing a key form one JSON array under it
    UsageCell (*cell)(const Row&);
    // "s" for seconds: the CSV heading names the unit, "Duration (s)".
    std::string_view unit = {};
    unsigned views = kEveryView;

    bool shown_in(UsageView view) const { return (views & view) != 0; }
};

// A row of the signed-in table: an open session and the moment it was open at.
struct SignedInRow {
    const UsageSession& session;
    const LogTime& at;
};

// sessions: one row per session (UsageSession), in the order they ended, open ones last.
std::span<const UsageColumn<UsageSession>> SessionColumns();
// clients: one row per client (ClientUsage).
std::span<const UsageColumn<ClientUsage>> ClientColumns();
// daily: one row per day (DayUsage): its peak, when it was reached, the day's counts.
std::span<const UsageColumn<DayUsage>> DayColumns();
// hourly: one row per day (DayUsage): the date, then the most signed in of each hour.
std::span<const UsageColumn<DayUsage>> HourColumns();
// nodes: one row per node of a site (NodeUsage), by name.
std::span<const UsageColumn<NodeUsage>> NodeColumns();
// signed in: the sessions open at the chosen moment (SignedInRow).
std::span<const UsageColumn<SignedInRow>> SignedInColumns();

// A number of seconds as "H:MM:SS" (hours not limited to 24), such as "26:03:07".
std::string DurationText(std::int64_t seconds);

// A cell as the page and the window show it, for every kind but kText (whose stored text the
// view decodes itself).
std::string ShownText(const UsageCell& cell);
// Whether the views align the cell as a number.
inline bool IsNumberCell(const UsageCell& cell) {
    return cell.kind == UsageCell::Kind::kCount || cell.kind == UsageCell::Kind::kSeconds;
}

}  // namespace pellory
