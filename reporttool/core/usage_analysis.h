#pragma once
// What the rows of LOG say about usage: the sessions of each client, how many clients were
// signed in over time and at their peaks, and who was signed in at a given moment.
//
// The rules:
// - A session opens at a "SignIn_Success" row for its client address and closes at the next
//   "SignOut_Success", "SignOut_KeepAlive_Error" or "SignOut_NetworkCommunication_Error" row
//   for that address; its end reason is that action. A second "SignIn_Success" for an address
//   whose session is still open closes the first one with the reason "signed in again".
// - A site's rows carry the node that recorded them, and a session belongs to the node of its
//   sign-in row; a Log.db is one node. The start and stop rules below apply to each node's
//   own rows and sessions only.
// - A "Service_Stopped" row closes every open session of its node ("service stopped").
// - A "Service_Started" row that does not follow a "Service_Stopped" row of its node tells that
//   the node's service ended without stopping (a crash). The node's sessions open then end at
//   the last row the crashed service wrote, the last moment the log knows it was running, with
//   the reason "service restarted"; the time of the start row goes with them as the restart.
//   From that last row on they count as signed in no more, so the time the service was down
//   is nobody's signed-in time. A restart after the period still ends them so.
// - "SignOut_NodeLost_Error" ends a session as the other sign-out errors do: the site ended it
//   because its node was lost.
// - The number of signed-in clients after a row is the row's total_clients: the peaks, the
//   hours and the chart come from the service's own count (a site's: every node's clients). A
//   row whose total_clients is not a whole number from 0 up (NULL, negative, a fraction, a
//   text) counts the sessions open after it instead. In a Log.db, a "Service_Stopped" row
//   counts as 0 and a crashed service's last row is followed by 0: the service is down after
//   it, whatever it counted while stopping (that count is the one of the row before, so no
//   peak is lost). A site counts every node's clients, a lost node's until the site ends their
//   sessions; its rows' counts stand as they are.
// - Rows are taken in the order they were stored (rowid, a site's identity column); times are
//   the local wall-clock texts the service wrote, "YYYY-MM-DD HH:MM:SS" (logformat/
//   log_time.h). Rows whose time cannot be read (not a text, or not such a moment) are left
//   out; every one of them in the whole log is counted once, whichever period and moment are
//   asked for.
// - The period is whole days, as in the row reports. Sessions that began before the period
//   are found from the rows before it, back to the last start or stop row of each node, and
//   count only their time inside the period. Sessions still open at the end of the period are
//   reported open, with their time so far (up to the end of the period or the analysis's
//   "now", whichever is earlier).
// - The chart (concurrency_series.h) and the day and hour maxima (day_maxima.h): a number that
//   ended at the first second of a step, an hour or a day does not count for it, also one that
//   stood only between rows stamped at that second. The chart reaches the end of the period,
//   or "now" when that is earlier, or the last row of the period when that is later (a clock
//   set ahead).
// - Refused sign-ins ("SignIn_IP_AlreadySignedIn_Error"), unknown commands
//   ("UnknownCommand_Error") and failed handshakes ("HandshakeConnect_Error") are counted per
//   day and per client; a client is an address with a name.
//
// The analysis reads the rows once, in one snapshot of the source: from the last start or stop
// row of each node before the period (or before the chosen moment, if earlier) to the end of
// the period (or the chosen moment, if later), and each node's one row after them; and it
// looks over the times of the rows it does not read for those that cannot be read. Memory
// grows with the open sessions, the clients, the nodes and the days of the period, never with
// the rows: sessions are handed to a callback as they end, and the concurrency chart keeps at
// most two points per step of its resolution.

#include <SQLiteCpp/Database.h>

#include "reporttool/core/period_dates.h"
#include "reporttool/core/sqlite_log_source.h"
#include "reporttool/core/usage_report.h"

namespace pellory {

// Analyses the whole days from `start` to `finish` (only their dates count) in `source`
// (borrowed; used on the caller's thread only), in one snapshot of it. Throws PeriodError when
// a day cannot be used as a period bound, the source's exceptions for database failures (no
// LOG table among them),
// UsageCancelled when progress says so, and whatever on_session throws.
UsageReport AnalyseUsage(LogSource& source, const PickerValue& start, const PickerValue& finish,
                         const UsageOptions& options = {});
// The same from a Log.db.
inline UsageReport AnalyseUsage(SQLite::Database& database, const PickerValue& start,
                                const PickerValue& finish, const UsageOptions& options = {}) {
    SqliteLogSource source(database);
    return AnalyseUsage(source, start, finish, options);
}

}  // namespace pellory
