#include "tests/reporttool/support/usage_cases.h"

#include <stdexcept>

namespace pellory::testing {

namespace {

// Picker values carry the dialog's construction time of day, which the period ignores.
PickerValue Day(int year, int month, int day) {
    return {year, month, day, 14, 37, 12};
}

const char* const kIn = "SignIn_Success";
const char* const kOut = "SignOut_Success";
const char* const kKeepAliveDrop = "SignOut_KeepAlive_Error";
const char* const kNetworkDrop = "SignOut_NetworkCommunication_Error";
const char* const kRefused = "SignIn_IP_AlreadySignedIn_Error";
const char* const kStarted = "Service_Started";
const char* const kStopped = "Service_Stopped";
const char* const kHandshakeFailed = "HandshakeConnect_Error";

std::vector<UsageCase> MakeCases() {
    std::vector<UsageCase> cases;

    cases.push_back({.name = "sign_in_and_out",
                     .rows =
                         {
                             {"", "", "2024-03-05 08:00:00", kStarted, 0},
                             {"10.0.0.5", "PC17", "2024-03-05 09:00:00", kIn, 1},
                             {"10.0.0.6", "PC18", "2024-03-05 09:30:00", kIn, 2},
                             {"10.0.0.5", "PC17", "2024-03-05 10:00:00", kOut, 1},
                             {"10.0.0.6", "PC18", "2024-03-05 11:00:00", kOut, 0},
                         },
                     .sessions =
                         {
                             "10.0.0.5 PC17 2024-03-05 09:00:00 -> 2024-03-05 10:00:00 3600 "
                             "SignOut_Success",
                             "10.0.0.6 PC18 2024-03-05 09:30:00 -> 2024-03-05 11:00:00 5400 "
                             "SignOut_Success",
                         },
                     .peaks = {"2024-03-05 peak 2 at 09:30:00"},
                     .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 09:00:00=1",
                                     "2024-03-05 09:30:00=2", "2024-03-05 10:00:00=1",
                                     "2024-03-05 11:00:00=0", "2024-03-05 23:59:59=0"}});

    // The same log, asked who was signed in at a moment inside the period.
    UsageCase at_moment = cases.back();
    at_moment.name = "signed_in_at_a_moment";
    at_moment.at = "2024-03-05 09:45:00";
    at_moment.signed_in_at = {"10.0.0.5 PC17 2024-03-05 09:00:00 -> open 2700",
                              "10.0.0.6 PC18 2024-03-05 09:30:00 -> open 900"};
    cases.push_back(at_moment);

    cases.push_back({.name = "keep_alive_and_network_drops",
                     .rows =
                         {
                             {"10.0.0.5", "PC17", "2024-03-05 09:00:00", kIn, 1},
                             {"10.0.0.6", "PC18", "2024-03-05 09:01:00", kIn, 2},
                             {"10.0.0.5", "PC17", "2024-03-05 09:11:00", kKeepAliveDrop, 1},
                             {"10.0.0.6", "PC18", "2024-03-05 09:21:30", kNetworkDrop, 0},
                         },
                     .sessions =
                         {
                             "10.0.0.5 PC17 2024-03-05 09:00:00 -> 2024-03-05 09:11:00 660 "
                             "SignOut_KeepAlive_Error",
                             "10.0.0.6 PC18 2024-03-05 09:01:00 -> 2024-03-05 09:21:30 1230 "
                             "SignOut_NetworkCommunication_Error",
                         },
                     .peaks = {"2024-03-05 peak 2 at 09:01:00"},
                     .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 09:00:00=1",
                                     "2024-03-05 09:01:00=2", "2024-03-05 09:11:00=1",
                                     "2024-03-05 09:22:00=0", "2024-03-05 23:59:59=0"}});

    // A second sign-in from a signed-in address is refused: the first session goes on.
    cases.push_back({.name = "refused_second_sign_in",
                     .rows =
                         {
                             {"10.0.0.5", "PC17", "2024-03-05 09:00:00", kIn, 1},
                             {"10.0.0.5", "PC99", "2024-03-05 09:05:00", kRefused, 1},
                             {"10.0.0.5", "PC17", "2024-03-05 09:20:00", kOut, 0},
                         },
                     .sessions = {"10.0.0.5 PC17 2024-03-05 09:00:00 -> 2024-03-05 09:20:00 1200 "
                                  "SignOut_Success"},
                     .peaks = {"2024-03-05 peak 1 at 09:00:00"},
                     .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 09:00:00=1",
                                     "2024-03-05 09:20:00=0", "2024-03-05 23:59:59=0"}});

    // The service died without a stop row right after a sign-in: its next start ends the stale
    // session at that row, the last moment the log knows the service was running.
    cases.push_back(
        {.name = "crash_then_start",
         .rows =
             {
                 {"", "", "2024-03-05 08:00:00", kStarted, 0},
                 {"10.0.0.5", "PC17", "2024-03-05 09:00:00", kIn, 1},
                 {"", "", "2024-03-05 10:30:00", kStarted, 0},
                 {"10.0.0.6", "PC18", "2024-03-05 11:00:00", kIn, 1},
             },
         .sessions =
             {
                 "10.0.0.5 PC17 2024-03-05 09:00:00 -> 2024-03-05 09:00:00 0 service restarted "
                 "(restarted 2024-03-05 10:30:00)",
                 "10.0.0.6 PC18 2024-03-05 11:00:00 -> open 46800",
             },
         .peaks = {"2024-03-05 peak 1 at 09:00:00"},
         // PC17's session began and ended at 09:00:00, a step's first second: it counts for the
         // day's peak, not for the step.
         .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 11:00:00=1", "2024-03-05 23:59:59=1"},
         .signed_in_at = {"10.0.0.6 PC18 2024-03-05 11:00:00 -> open 90000"}});

    // A stop with two clients signed in: its row counts them, then nobody is signed in.
    cases.push_back(
        {.name = "stop_with_clients_signed_in",
         .rows =
             {
                 {"10.0.0.5", "PC17", "2024-03-05 09:00:00", kIn, 1},
                 {"10.0.0.6", "PC18", "2024-03-05 09:10:00", kIn, 2},
                 {"", "", "2024-03-05 12:00:00", kStopped, 2},
             },
         .sessions =
             {
                 "10.0.0.5 PC17 2024-03-05 09:00:00 -> 2024-03-05 12:00:00 10800 "
                 "service stopped",
                 "10.0.0.6 PC18 2024-03-05 09:10:00 -> 2024-03-05 12:00:00 10200 "
                 "service stopped",
             },
         .peaks = {"2024-03-05 peak 2 at 09:10:00"},
         .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 09:00:00=1", "2024-03-05 09:10:00=2",
                         "2024-03-05 12:00:00=0", "2024-03-05 23:59:59=0"}});

    // One session spans the period's start, one is still open at its end, one ended before
    // the last start row and is forgotten. The second day has no rows: its peak is the
    // number carried over midnight.
    cases.push_back({.name = "spanning_start_and_open_at_finish",
                     .rows =
                         {
                             {"10.0.0.9", "PC21", "2024-03-03 10:00:00", kIn, 1},
                             {"", "", "2024-03-04 08:00:00", kStarted, 0},
                             {"10.0.0.5", "PC17", "2024-03-04 22:00:00", kIn, 1},
                             {"10.0.0.5", "PC17", "2024-03-05 01:00:00", kOut, 0},
                             {"10.0.0.6", "PC18", "2024-03-05 23:00:00", kIn, 1},
                         },
                     .finish = Day(2024, 3, 6),
                     .now = "2024-03-07 00:00:00",
                     .sessions =
                         {
                             "10.0.0.5 PC17 2024-03-04 22:00:00 -> 2024-03-05 01:00:00 3600 "
                             "SignOut_Success (from before)",
                             "10.0.0.6 PC18 2024-03-05 23:00:00 -> open 90000",
                         },
                     .peaks = {"2024-03-05 peak 1 at 00:00:00", "2024-03-06 peak 1 at 00:00:00"},
                     .concurrency = {"2024-03-05 00:00:00=1", "2024-03-05 01:00:00=0",
                                     "2024-03-05 23:00:00=1", "2024-03-06 23:59:59=1"},
                     .signed_in_at = {"10.0.0.6 PC18 2024-03-05 23:00:00 -> open 90000"}});

    // Two workstations use one address in turn: two clients, one session each.
    cases.push_back({.name = "two_clients_from_one_address",
                     .rows =
                         {
                             {"10.0.0.5", "PC17", "2024-03-05 09:00:00", kIn, 1},
                             {"10.0.0.5", "PC17", "2024-03-05 10:00:00", kOut, 0},
                             {"10.0.0.5", "LAPTOP3", "2024-03-05 11:00:00", kIn, 1},
                             {"10.0.0.5", "LAPTOP3", "2024-03-05 11:45:00", kOut, 0},
                         },
                     .sessions =
                         {
                             "10.0.0.5 PC17 2024-03-05 09:00:00 -> 2024-03-05 10:00:00 3600 "
                             "SignOut_Success",
                             "10.0.0.5 LAPTOP3 2024-03-05 11:00:00 -> 2024-03-05 11:45:00 2700 "
                             "SignOut_Success",
                         },
                     .peaks = {"2024-03-05 peak 1 at 09:00:00"},
                     .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 09:00:00=1",
                                     "2024-03-05 10:00:00=0", "2024-03-05 11:00:00=1",
                                     "2024-03-05 11:45:00=0", "2024-03-05 23:59:59=0"}});

    // The period reaches today: the open session and the chart stop at "now".
    cases.push_back(
        {.name = "period_reaching_now",
         .rows =
             {
                 {"10.0.0.5", "PC17", "2024-03-05 09:00:00", kIn, 1},
             },
         .finish = Day(2024, 3, 6),
         .now = "2024-03-05 10:15:00",
         .sessions = {"10.0.0.5 PC17 2024-03-05 09:00:00 -> open 4500"},
         .peaks = {"2024-03-05 peak 1 at 09:00:00", "2024-03-06 not reached"},
         .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 09:00:00=1", "2024-03-05 10:15:00=1"},
         .signed_in_at = {"10.0.0.5 PC17 2024-03-05 09:00:00 -> open 4500"}});

    // A crash with two clients signed in, a failed handshake its last row, and a restart the
    // next afternoon: the sessions end at that row, and the day the service was down until the
    // restart counts nobody.
    cases.push_back(
        {.name = "crash_ends_sessions_at_the_last_row",
         .rows =
             {
                 {"", "", "2024-03-05 08:00:00", kStarted, 0},
                 {"10.0.0.5", "PC17", "2024-03-05 09:00:00", kIn, 1},
                 {"10.0.0.6", "PC18", "2024-03-05 10:00:00", kIn, 2},
                 {"10.0.0.9", "", "2024-03-05 11:00:00", kHandshakeFailed, 2},
                 {"", "", "2024-03-06 14:00:00", kStarted, 0},
                 {"10.0.0.6", "PC18", "2024-03-06 15:00:00", kIn, 1},
                 {"10.0.0.6", "PC18", "2024-03-06 16:00:00", kOut, 0},
             },
         .finish = Day(2024, 3, 6),
         .now = "2024-03-07 12:00:00",
         .sessions =
             {
                 "10.0.0.5 PC17 2024-03-05 09:00:00 -> 2024-03-05 11:00:00 7200 service restarted "
                 "(restarted 2024-03-06 14:00:00)",
                 "10.0.0.6 PC18 2024-03-05 10:00:00 -> 2024-03-05 11:00:00 3600 service restarted "
                 "(restarted 2024-03-06 14:00:00)",
                 "10.0.0.6 PC18 2024-03-06 15:00:00 -> 2024-03-06 16:00:00 3600 SignOut_Success",
             },
         .peaks = {"2024-03-05 peak 2 at 10:00:00", "2024-03-06 peak 1 at 15:00:00"},
         // The two held into the 11:00 step ended at its first second, with the crashed
         // service's last row.
         .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 09:00:00=1", "2024-03-05 10:00:00=2",
                         "2024-03-05 11:00:00=0", "2024-03-06 15:00:00=1", "2024-03-06 16:00:00=0",
                         "2024-03-06 23:59:59=0"}});

    // The restart lies after the rows the period reads: the row after them still tells of the
    // crash, and nobody is signed in after the last row.
    cases.push_back(
        {.name = "restart_after_the_period",
         .rows =
             {
                 {"10.0.0.5", "PC17", "2024-03-05 09:00:00", kIn, 1},
                 {"10.0.0.6", "PC18", "2024-03-05 09:30:00", kIn, 2},
                 {"10.0.0.6", "PC18", "2024-03-05 10:00:00", kOut, 1},
                 {"", "", "2024-03-07 08:00:00", kStarted, 0},
             },
         .now = "2024-03-08 12:00:00",
         .at = "2024-03-05 12:00:00",
         .sessions =
             {
                 "10.0.0.6 PC18 2024-03-05 09:30:00 -> 2024-03-05 10:00:00 1800 SignOut_Success",
                 "10.0.0.5 PC17 2024-03-05 09:00:00 -> 2024-03-05 10:00:00 3600 service restarted "
                 "(restarted 2024-03-07 08:00:00)",
             },
         .peaks = {"2024-03-05 peak 2 at 09:30:00"},
         // The one left after the sign-out at 10:00:00 ended at that same second, a step's
         // first: the step counts 0.
         .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 09:00:00=1", "2024-03-05 09:30:00=2",
                         "2024-03-05 10:00:00=0", "2024-03-05 23:59:59=0"}});

    // A session from the day before ends at the period's first second: the first step and the
    // day both count 0.
    cases.push_back({.name = "sign_out_at_the_periods_first_second",
                     .rows =
                         {
                             {"", "", "2024-03-04 08:00:00", kStarted, 0},
                             {"10.0.0.5", "PC17", "2024-03-04 22:00:00", kIn, 1},
                             {"10.0.0.5", "PC17", "2024-03-05 00:00:00", kOut, 0},
                         },
                     .sessions = {"10.0.0.5 PC17 2024-03-04 22:00:00 -> 2024-03-05 00:00:00 0 "
                                  "SignOut_Success (from before)"},
                     .peaks = {"2024-03-05 peak 0 at 00:00:00"},
                     .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 23:59:59=0"}});

    // Two sessions from the day before end at the period's first second: the one left between
    // the two rows ended at that second too, so the first step and the day count 0.
    cases.push_back({.name = "two_sign_outs_at_the_periods_first_second",
                     .rows =
                         {
                             {"", "", "2024-03-04 08:00:00", kStarted, 0},
                             {"10.0.0.5", "PC17", "2024-03-04 22:00:00", kIn, 1},
                             {"10.0.0.6", "PC18", "2024-03-04 22:30:00", kIn, 2},
                             {"10.0.0.5", "PC17", "2024-03-05 00:00:00", kOut, 1},
                             {"10.0.0.6", "PC18", "2024-03-05 00:00:00", kOut, 0},
                         },
                     .sessions = {"10.0.0.5 PC17 2024-03-04 22:00:00 -> 2024-03-05 00:00:00 0 "
                                  "SignOut_Success (from before)",
                                  "10.0.0.6 PC18 2024-03-04 22:30:00 -> 2024-03-05 00:00:00 0 "
                                  "SignOut_Success (from before)"},
                     .peaks = {"2024-03-05 peak 0 at 00:00:00"},
                     .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 23:59:59=0"}});

    // The service's clock ran ahead of the analysis's "now": the period lies wholly after it,
    // yet its rows make the day's peak and the chart, which reaches the last of them.
    cases.push_back({.name = "rows_after_now",
                     .rows =
                         {
                             {"", "", "2024-03-05 08:00:00", kStarted, 0},
                             {"10.0.0.5", "PC17", "2024-03-05 09:00:00", kIn, 1},
                             {"10.0.0.6", "PC18", "2024-03-05 09:30:00", kIn, 2},
                             {"10.0.0.6", "PC18", "2024-03-05 10:00:30", kOut, 1},
                         },
                     .now = "2024-03-04 12:00:00",
                     .sessions = {"10.0.0.6 PC18 2024-03-05 09:30:00 -> 2024-03-05 10:00:30 1830 "
                                  "SignOut_Success",
                                  "10.0.0.5 PC17 2024-03-05 09:00:00 -> open 0"},
                     .peaks = {"2024-03-05 peak 2 at 09:30:00"},
                     .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 09:00:00=1",
                                     "2024-03-05 09:30:00=2", "2024-03-05 10:00:30=1"},
                     .signed_in_at = {}});

    // A sign-out in the period's last minute: the chart ends with one point at its last
    // second, nothing after it.
    cases.push_back({.name = "sign_out_in_the_last_minute",
                     .rows =
                         {
                             {"10.0.0.5", "PC17", "2024-03-05 23:00:00", kIn, 1},
                             {"10.0.0.5", "PC17", "2024-03-05 23:59:30", kOut, 0},
                         },
                     .sessions = {"10.0.0.5 PC17 2024-03-05 23:00:00 -> 2024-03-05 23:59:30 3570 "
                                  "SignOut_Success"},
                     .peaks = {"2024-03-05 peak 1 at 23:00:00"},
                     .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 23:00:00=1",
                                     "2024-03-05 23:59:59=0"}});

    // Rows without a count (NULL): the number is the sessions open after them.
    cases.push_back(
        {.name = "rows_without_a_count",
         .rows =
             {
                 {"", "", "2024-03-05 08:00:00", kStarted, 0},
                 {"10.0.0.5", "PC17", "2024-03-05 09:00:00", kIn, std::nullopt},
                 {"10.0.0.6", "PC18", "2024-03-05 09:30:00", kIn, std::nullopt},
                 {"10.0.0.5", "PC17", "2024-03-05 10:00:00", kOut, std::nullopt},
             },
         .sessions =
             {
                 "10.0.0.5 PC17 2024-03-05 09:00:00 -> 2024-03-05 10:00:00 3600 "
                 "SignOut_Success",
                 "10.0.0.6 PC18 2024-03-05 09:30:00 -> open 52200",
             },
         .peaks = {"2024-03-05 peak 2 at 09:30:00"},
         .concurrency = {"2024-03-05 00:00:00=0", "2024-03-05 09:00:00=1", "2024-03-05 09:30:00=2",
                         "2024-03-05 10:00:00=1", "2024-03-05 23:59:59=1"},
         .signed_in_at = {"10.0.0.6 PC18 2024-03-05 09:30:00 -> open 95400"}});

    return cases;
}

}  // namespace

const std::vector<UsageCase>& UsageCases() {
    static const std::vector<UsageCase> cases = MakeCases();
    return cases;
}

const UsageCase& UsageCaseNamed(const std::string& name) {
    for (const UsageCase& c : UsageCases()) {
        if (c.name == name) return c;
    }
    throw std::invalid_argument("no usage case named " + name);
}

std::string DescribeSession(const UsageSession& session) {
    std::string text = session.client_ip + " " + session.client_name + " " +
                       session.signed_in.text() + " -> " +
                       (session.signed_out ? session.signed_out->text() : "open") + " " +
                       std::to_string(session.seconds);
    if (!session.end_reason.empty()) text += " " + session.end_reason;
    if (session.restarted_at) text += " (restarted " + session.restarted_at->text() + ")";
    if (session.began_before_period) text += " (from before)";
    return text;
}

std::string DescribePeak(const DayUsage& day) {
    if (day.peak < 0) return day.date.date_text() + " not reached";
    return day.date.date_text() + " peak " + std::to_string(day.peak) + " at " +
           day.peak_time.text().substr(11);
}

std::string DescribePoint(const ConcurrencyPoint& point) {
    return point.time.text() + "=" + std::to_string(point.clients);
}

LogTime TimeOf(const std::string& text) {
    const std::optional<LogTime> time = logformat::parse_log_time(text);
    if (!time) throw std::invalid_argument("not a log time: " + text);
    return *time;
}

UsageOptions OptionsFor(const UsageCase& c, std::vector<std::string>* sessions) {
    UsageOptions options;
    options.now = TimeOf(c.now);
    if (c.at) options.at = TimeOf(*c.at);
    if (sessions != nullptr) {
        options.on_session = [sessions](const UsageSession& session) {
            sessions->push_back(DescribeSession(session));
        };
    }
    return options;
}

}  // namespace pellory::testing
