#include "service/host/monitoring.h"

#include "platform/event_log.h"
#include "platform/service_control.h"
#include "service/host/credential_notices.h"
#include "service/state/service_context.h"

std::unique_ptr<MetricsEndpoint> start_metrics_endpoint(const MetricsSettings& settings,
                                                        const EntryWriter& write_entry,
                                                        ClientLedger& ledger) {
    for (const std::string& problem : settings.problems) {
        write_entry("A metrics setting cannot be used as written: " + problem +
                        ". Write \"MetricsPort\"=dword:<hexadecimal port> and "
                        "\"MetricsAddress\"=\"<address>\".",
                    platform::EVENTLOG_WARNING_TYPE);
    }
    if (!settings.enabled()) return nullptr;
    MetricsEndpoint::ScrapeSources sources{
        [&ledger] { return static_cast<std::int64_t>(ledger.client_count()); },
        [&ledger] { return static_cast<std::int64_t>(ledger.rows_waiting()); },
        ServiceContext::instance().instance_name(),
    };
    try {
        auto endpoint = std::make_unique<MetricsEndpoint>(settings.address, settings.port, sources);
        write_entry("Metrics for Prometheus are served at " + endpoint->url() + ".",
                    platform::EVENTLOG_INFORMATION_TYPE);
        return endpoint;
    } catch (const std::runtime_error& error) {
        write_entry(std::string("The metrics endpoint cannot start: ") + error.what() +
                        ". The service serves its clients without it. Free the port, or set "
                        "\"MetricsPort\" to a free port (and \"MetricsAddress\" to an address "
                        "of this machine), then run " +
                        reload_hint(ServiceContext::instance().instance_name()) +
                        ": each reload tries the endpoint again, and no client is signed out.",
                    platform::EVENTLOG_WARNING_TYPE);
        return nullptr;
    }
}

std::string status_text(std::int64_t signed_in, std::int64_t rows_waiting, unsigned port) {
    return std::to_string(signed_in) + " signed in, " + std::to_string(rows_waiting) +
           " rows waiting, port " + std::to_string(port);
}

StatusLine::StatusLine(asio::io_context& io_context, std::function<std::string()> compose,
                       std::chrono::milliseconds period)
    : compose_(std::move(compose)), task_(io_context, period, [this] { send_if_changed(); }) {}

void StatusLine::send_if_changed() {
    // Should memory run out for the text, the old line stays until the next period.
    std::string line = compose_();
    if (line != last_sent_) {
        platform::notify_status_text(line);
        last_sent_ = std::move(line);
    }
}
