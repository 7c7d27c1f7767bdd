#include "tests/reporttool/support/golden_cases.h"

#include <stdexcept>

namespace pellory::testing {

namespace {

// Picker values carry the dialog's construction time of day, which the period ignores.
PickerValue Day(int year, int month, int day) {
    return {year, month, day, 14, 37, 12};
}

std::vector<GoldenCase> MakeCases() {
    std::vector<GoldenCase> cases;

    cases.push_back({"empty_period",
                     {
                         {"10.0.0.5", "PC17", "2024-03-04 23:59:59", "SignIn_Success", 1},
                         {"10.0.0.5", "PC17", "2024-03-06 00:00:00", "SignOut_Success", 0},
                     },
                     Day(2024, 3, 5),
                     Day(2024, 3, 5)});

    // Every action name, an empty action (an unknown action value), counts of 0 and -3, a
    // NULL count (read as 0), and a row appended out of time order: rows keep the table's
    // order, nothing sorts them.
    cases.push_back(
        {"rows_of_every_action",
         {
             {"", "", "2024-03-04 08:00:00", "Service_Started", 0},
             {"10.0.0.5", "PC17", "2024-03-04 09:15:00", "SignIn_Success", 1},
             {"10.0.0.5", "PC17", "2024-03-04 09:15:02", "SignIn_IP_AlreadySignedIn_Error", 1},
             {"10.0.0.6", "PC18", "2024-03-04 10:00:00", "SignIn_Success", 2},
             {"10.0.0.6", "PC18", "2024-03-04 10:11:00", "SignOut_KeepAlive_Error", 1},
             {"10.0.0.7", "PC19", "2024-03-05 11:00:00", "HandshakeConnect_Error", 1},
             {"10.0.0.8", "PC20", "2024-03-05 12:00:00", "UnknownCommand_Error", 1},
             {"10.0.0.8", "PC20", "2024-03-05 12:30:00", "KeepAlive", 1},
             {"10.0.0.9", "PC21", "2024-03-05 13:00:00", "SignOut_NetworkCommunication_Error", 0},
             {"10.0.0.5", "PC17", "2024-03-06 17:45:00", "SignOut_Success", 0},
             {"10.0.0.10", "PC22", "2024-03-06 18:00:00", "", -3},
             {"10.0.0.11", "PC23", "2024-03-06 20:00:00", "SignIn_Success", std::nullopt},
             {"", "", "2024-03-06 23:00:00", "Service_Stopped", 0},
             {"", "", "2024-03-07 00:00:00", "Service_Started", 0},
             {"10.0.0.12", "PC24", "2024-03-05 06:00:00", "SignIn_Success", 1},
         },
         Day(2024, 3, 4),
         Day(2024, 3, 6)});

    // Start and finish on one day (a leap day): its first and last second are in, the last
    // second before and the first second after are out.
    cases.push_back({"one_day",
                     {
                         {"10.0.0.1", "A", "2024-02-28 23:59:59", "SignIn_Success", 1},
                         {"10.0.0.2", "B", "2024-02-29 00:00:00", "SignIn_Success", 2},
                         {"10.0.0.3", "C", "2024-02-29 12:00:00", "SignIn_Success", 3},
                         {"10.0.0.4", "D", "2024-02-29 23:59:59", "SignOut_Success", 2},
                         {"10.0.0.5", "E", "2024-03-01 00:00:00", "SignOut_Success", 1},
                     },
                     Day(2024, 2, 29),
                     Day(2024, 2, 29)});

    // A period of several days: 00:00:00 of the start day and 23:59:59 of the finish day are
    // in, 00:00:00 of the day after is out.
    cases.push_back({"day_edges",
                     {
                         {"10.0.0.1", "A", "2024-03-04 23:59:59", "SignIn_Success", 1},
                         {"10.0.0.2", "B", "2024-03-05 00:00:00", "SignIn_Success", 2},
                         {"10.0.0.3", "C", "2024-03-07 23:59:59", "SignOut_Success", 1},
                         {"10.0.0.4", "D", "2024-03-08 00:00:00", "SignOut_Success", 0},
                     },
                     Day(2024, 3, 5),
                     Day(2024, 3, 7)});

    // Values a spreadsheet or an XML parser trips over, stored byte for byte.
    cases.push_back(
        {"awkward_names",
         {
             {"10.0.0.1", "Smith, John", "2024-03-05 09:00:00", "SignIn_Success", 1},
             {"10.0.0.2", "say \"hi\"", "2024-03-05 09:01:00", "SignIn_Success", 2},
             {"10.0.0.3", "R&D <lab> x>y", "2024-03-05 09:02:00", "SignIn_Success", 3},
             {"10.0.0.4", "bell\x01tab\tend", "2024-03-05 09:03:00", "KeepAlive", 3},
             {"10.0.0.5", "two\r\nlines", "2024-03-05 09:04:00", "SignIn_Success", 4},
             {"10.0.0.6", "M\xC3\xBCller \xE2\x82\xACuro \xF0\x9F\x98\x80", "2024-03-05 09:05:00",
              "SignIn_Success", 5},
             {"10.0.0.7", "caf\xE9 \xFF\xC3(", "2024-03-05 09:06:00", "SignIn_Success", 6},
             {"10.0.0.8", "PC30", "2024-03-05 09:07:00", "odd, action", 6},
         },
         Day(2024, 3, 5),
         Day(2024, 3, 5)});
    return cases;
}

}  // namespace

const std::vector<GoldenCase>& GoldenCases() {
    static const std::vector<GoldenCase> cases = MakeCases();
    return cases;
}

const GoldenCase& GoldenCaseNamed(const std::string& name) {
    for (const GoldenCase& golden_case : GoldenCases()) {
        if (golden_case.name == name) return golden_case;
    }
    throw std::out_of_range("no golden case " + name);
}

}  // namespace pellory::testing
