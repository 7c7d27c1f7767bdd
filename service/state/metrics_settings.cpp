#include "service/state/metrics_settings.h"

#include <utility>

#include "service/state/registry_settings.h"

MetricsSettings read_metrics_settings(const std::string& key_path) {
    MetricsSettings settings;
    if (const auto port = read_listener_port(key_path, "MetricsPort", "no metrics endpoint runs",
                                             settings.problems)) {
        settings.port = *port;
    }
    if (auto address = read_text_setting(
            key_path, "MetricsAddress",
            std::string("the endpoint listens on ") + MetricsSettings::kDefaultAddress,
            settings.problems)) {
        settings.address = std::move(*address);
    }
    return settings;
}
