#pragma once
// The clients of a period and what each did: sessions, signed-in time, refusals, drops and
// errors. A client is an address with a name.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reporttool/core/usage_report.h"

namespace pellory {

// One thread at a time.
class ClientTally {
public:
    // The entry of the client, made empty on first use. The reference stays valid until
    // take_sorted().
    ClientUsage& client(std::string_view client_ip, std::string_view client_name);
    // Counts a session of its client.
    void add_session(const UsageSession& session);
    // Every client, by address, then name; the tally is empty afterwards.
    std::vector<ClientUsage> take_sorted();

private:
    std::unordered_map<std::string, ClientUsage> clients_;  // by address, NUL, name
    std::string key_;                                       // reused for the look-ups
};

}  // namespace pellory
