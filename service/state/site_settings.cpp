#include "service/state/site_settings.h"

#include <unistd.h>

#include <climits>
#include <utility>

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
    if (auto database =
            read_text_setting(key_path, "SiteDatabase",
                              "the instance stands alone with its own Log.db", settings.problems)) {
        settings.database = std::move(*database);
    }
    settings.node_name = host_name();
    if (auto node =
            read_text_setting(key_path, "NodeName",
                              "the node is named after the machine, \"" + settings.node_name + "\"",
                              settings.problems)) {
        settings.node_name = std::move(*node);
    }
    if (const auto port = read_listener_port(key_path, "HealthPort", "no health endpoint runs",
                                             settings.problems)) {
        settings.health_port = *port;
    }
    if (auto address = read_text_setting(
            key_path, "HealthAddress",
            std::string("the health endpoint listens on ") + SiteSettings::kDefaultHealthAddress,
            settings.problems)) {
        settings.health_address = std::move(*address);
    }
    return settings;
}
