#include "service/metrics/metrics_endpoint.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "service/metrics/process_metrics.h"
#include "service/metrics/service_metrics.h"
#include "service/metrics/single_value_family.h"

namespace {

prometheus::MetricFamily gauge_family(std::string name, std::string help, std::int64_t value) {
    return single_value_family(std::move(name), std::move(help), prometheus::MetricType::Gauge,
                               static_cast<double>(value));
}

// What one scrape answers: the counted figures, the ones read now, the process's.
class ServiceCollectable : public prometheus::Collectable {
public:
    explicit ServiceCollectable(MetricsEndpoint::ScrapeSources sources)
        : sources_(std::move(sources)) {}

    std::vector<prometheus::MetricFamily> Collect() const override {
        std::vector<prometheus::MetricFamily> families = ServiceMetrics::instance().collect();
        if (sources_.signed_in_clients) {
            families.push_back(gauge_family("quorvane_signed_in_clients",
                                            "Client addresses signed in now",
                                            sources_.signed_in_clients()));
        }
        if (sources_.log_rows_waiting) {
            families.push_back(gauge_family("quorvane_log_rows_waiting",
                                            "Event log rows queued and not yet written to Log.db",
                                            sources_.log_rows_waiting()));
        }
        for (auto& family : collect_process_metrics()) families.push_back(std::move(family));
        return families;
    }

private:
    const MetricsEndpoint::ScrapeSources sources_;
};

// civetweb's form of a listening address: "127.0.0.1:9464", "[::1]:9464".
std::string listening_address(const std::string& address, std::uint16_t port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(const std::string& address, std::uint16_t port,
                                 ScrapeSources sources)
    : address_(address), collectable_(std::make_shared<ServiceCollectable>(std::move(sources))) {
    const std::string where = listening_address(address, port);
    try {
        // Two worker threads: a scraper or two at a time is all an endpoint sees.
        exposer_ = std::make_unique<prometheus::Exposer>(where, 2);
    } catch (const std::exception& error) {
        // civetweb's own text only says that the server could not be made.
        throw std::runtime_error("nothing can listen on " + where +
                                 " (the port is in use, or the address is not one of this "
                                 "machine's): " +
                                 error.what());
    }
    exposer_->RegisterCollectable(collectable_);
}

MetricsEndpoint::~MetricsEndpoint() = default;

std::uint16_t MetricsEndpoint::port() const {
    const std::vector<int> ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : static_cast<std::uint16_t>(ports.front());
}

std::string MetricsEndpoint::url() const {
    return "http://" + listening_address(address_, port()) + "/metrics";
}
