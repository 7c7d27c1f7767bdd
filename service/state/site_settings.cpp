#include "service/state/site_settings.h"

#include <unistd.h>

#include <climits>

#include "service/state/registry_settings.h"

namespace {

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name) != 0) return "node";
    name[HOST_NAME_MAX] = '\0';
    return name;
}

}  // namespace

SiteSettings read_site_settings(const std::string& key_path) {
    SiteSettings settings;
    if (const auto problem = unusable_sz_note(key_path, "SiteDatabase")) {
        settings.problems.push_back(*problem + "; the instance stands alone with its own Log.db");
    } else if (const auto database = read_registry_sz(key_path, "SiteDatabase")) {
        settings.database = *database;
    }
    settings.node_name = host_name();
    if (const auto problem = unusable_sz_note(key_path, "NodeName")) {
        settings.problems.push_back(*problem + "; the node is named after the machine, \"" +
                                    settings.node_name + "\"");
    } else if (const auto node = read_registry_sz(key_path, "NodeName"); node && !node->empty()) {
        settings.node_name = *node;
    }
    const DwordSetting port = read_dword_setting(key_path, "HealthPort", 0);
    if (port.problem) {
        settings.problems.push_back(*port.problem + "; no health endpoint runs");
    } else if (port.value > 0xFFFF) {
        settings.problems.push_back("the value \"HealthPort\" is " + std::to_string(port.value) +
                                    ", beyond the highest port 65535; no health endpoint runs");
    } else {
        settings.health_port = static_cast<std::uint16_t>(port.value);
    }
    if (const auto problem = unusable_sz_note(key_path, "HealthAddress")) {
        settings.problems.push_back(*problem + "; the health endpoint listens on " +
                                    SiteSettings::kDefaultHealthAddress);
    } else if (const auto address = read_registry_sz(key_path, "HealthAddress");
               address && !address->empty()) {
        settings.health_address = *address;
    }
    return settings;
}
