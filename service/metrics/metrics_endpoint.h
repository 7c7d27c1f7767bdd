#pragma once
// The metrics endpoint: GET /metrics over plain HTTP on one address and port, answered in
// Prometheus's text format with the figures of ServiceMetrics (service_metrics.h), the
// standard process metrics (process_metrics.h) and the figures read at each scrape from
// `ScrapeSources`, and quorvane_build_info (version and instance name, value 1). The HTTP
// side is prometheus-cpp's Exposer (civetweb): it runs a listening thread and kWorkerThreads
// worker threads of its own while the endpoint exists; with no endpoint the process has none
// of them.
//
// Slow clients. Each worker serves one connection at a time, and a client that connects and
// then sends its request slowly, or part of it and nothing more, holds its worker until
// kRequestTimeout passes. With kWorkerThreads workers, a scrape waits behind slow clients
// only when more than kWorkerThreads - 1 of them are connected, and then for about
// kRequestTimeout for each kWorkerThreads of them ahead of it.
//
// Threads: construct and destroy on one thread; the sources are called on the endpoint's
// worker threads, one scrape at a time or several at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace prometheus {
class Exposer;
class Collectable;
}  // namespace prometheus

class MetricsEndpoint {
public:
    // Figures that are read when a scrape asks for them rather than counted as they change.
    // Each must be quick, must not throw, and may be called from any thread.
    struct ScrapeSources {
        // quorvane_signed_in_clients: the number of addresses in the client registry.
        std::function<std::int64_t()> signed_in_clients;
        // quorvane_log_rows_waiting: the rows queued for LOG and not yet written.
        std::function<std::int64_t()> log_rows_waiting;
        // The instance_name label of quorvane_build_info (empty for the default instance).
        std::string instance_name;
    };

    // Connections served at once.
    static constexpr int kWorkerThreads = 16;
    // How long a connection may take to send its request (and to take the answer) before
    // it is closed.
    static constexpr std::chrono::milliseconds kRequestTimeout{3000};

    // Listens on `address`:`port` (an IPv4 address in dotted form, or an IPv6 address; port 0
    // takes a free port of the system, see port()) and serves /metrics. Throws
    // std::runtime_error when it cannot listen there, its text "nothing can listen on
    // ADDRESS:PORT: " and the reason (another program uses the port, the address is not one
    // of this machine's or no IP address, a port below 1024 without the right to bind it).
    MetricsEndpoint(const std::string& address, std::uint16_t port, ScrapeSources sources);
    // Stops listening and ends the endpoint's threads; a scrape being answered is finished.
    ~MetricsEndpoint();

    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // The port it listens on (the system's choice when constructed with port 0).
    std::uint16_t port() const;
    // "http://<address>:<port>/metrics", for messages.
    std::string url() const;

private:
    std::string address_;
    std::shared_ptr<prometheus::Collectable> collectable_;
    std::unique_ptr<prometheus::Exposer> exposer_;
};
