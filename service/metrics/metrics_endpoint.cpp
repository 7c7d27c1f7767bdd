#include "service/metrics/metrics_endpoint.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <asio.hpp>
#include <cerrno>
#include <stdexcept>
#include <system_error>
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
        families.push_back(single_value_family(
            "quorvane_build_info", "The service's version and instance name; always 1",
            prometheus::MetricType::Gauge, 1,
            {{"version", QUORVANE_VERSION}, {"instance_name", sources_.instance_name}}));
        for (auto& family : collect_process_metrics()) families.push_back(std::move(family));
        return families;
    }

private:
    const MetricsEndpoint::ScrapeSources sources_;
};

// Why nothing can listen on `address`:`port`, found by binding a socket there as the
// endpoint would have: one short clause for a message.
std::string bind_problem(const std::string& address, std::uint16_t port) {
    std::error_code error;
    const asio::ip::address ip = asio::ip::make_address(address, error);
    if (error) return "\"" + address + "\" is not an IP address";
    asio::io_context io_context;
    asio::ip::tcp::acceptor acceptor(io_context);
    const asio::ip::tcp::endpoint endpoint(ip, port);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    // Asio's system category maps its codes to no portable condition: the numbers are
    // compared.
    const int number = error ? error.value() : 0;
    if (number == EADDRINUSE) {
        return "another program uses port " + std::to_string(port) + " there";
    }
    if (number == EADDRNOTAVAIL) return address + " is not an address of this machine";
    if (number == EACCES) return "ports below 1024 need a privilege the service does not have";
    if (error) return error.message();
    return "the HTTP server could not be started there";
}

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
        exposer_ = std::make_unique<prometheus::Exposer>(std::vector<std::string>{
            "listening_ports", where, "num_threads", std::to_string(kWorkerThreads),
            "request_timeout_ms", std::to_string(kRequestTimeout.count())});
    } catch (const std::exception&) {
        // civetweb's own text only says that its server could not be made; the reason is
        // found by trying the bind here.
        throw std::runtime_error("nothing can listen on " + where + ": " +
                                 bind_problem(address, port));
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
