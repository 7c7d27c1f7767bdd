#include "reporttool/core/client_tally.h"

#include <algorithm>
#include <tuple>

namespace pellory {

ClientUsage& ClientTally::client(std::string_view client_ip, std::string_view client_name) {
    key_.assign(client_ip).push_back('\0');
    key_.append(client_name);
    auto found = clients_.find(key_);
    if (found == clients_.end()) {
        found = clients_.emplace(key_, ClientUsage{}).first;
        found->second.client_ip = client_ip;
        found->second.client_name = client_name;
    }
    return found->second;
}

void ClientTally::add_session(const UsageSession& session) {
    ClientUsage& usage = client(session.client_ip, session.client_name);
    ++usage.sessions;
    usage.total_seconds += session.seconds;
    usage.longest_seconds = std::max(usage.longest_seconds, session.seconds);
}

std::vector<ClientUsage> ClientTally::take_sorted() {
    std::vector<ClientUsage> sorted;
    sorted.reserve(clients_.size());
    for (auto& [key, usage] : clients_) sorted.push_back(std::move(usage));
    clients_.clear();
    std::sort(sorted.begin(), sorted.end(), [](const ClientUsage& a, const ClientUsage& b) {
        return std::tie(a.client_ip, a.client_name) < std::tie(b.client_ip, b.client_name);
    });
    return sorted;
}

}  // namespace pellory
