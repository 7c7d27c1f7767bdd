#include "service/state/metrics_settings.h"

#include "service/state/registry_settings.h"

MetricsSettings read_metrics_settings(const std::string& key_path) {
    MetricsSettings settings;
    const DwordSetting port_setting = read_dword_setting(key_path, "MetricsPort", 0);
    if (port_setting.problem) {
        settings.problems.push_back(*port_setting.problem + "; no metrics endpoint runs");
    } else {
        const std::uint32_t port = port_setting.value;
        if (port > 0xFFFF) {
            settings.problems.push_back(
                "the value \"MetricsPort\" is " + std::to_string(port) +
                ", beyond the highest port 65535; no metrics endpoint runs");
        } else {
            settings.port = static_cast<std::uint16_t>(port);
        }
    }
    if (const auto problem = unusable_sz_note(key_path, "MetricsAddress")) {
        settings.problems.push_back(*problem + "; the endpoint listens on " +
                                    MetricsSettings::kDefaultAddress);
    } else if (const auto address = read_registry_sz(key_path, "MetricsAddress");
               address && !address->empty()) {
        settings.address = *address;
    }
    return settings;
}
