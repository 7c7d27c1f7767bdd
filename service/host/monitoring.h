#pragma once
// What the running service shows of its health besides its log: the metrics endpoint
// (service/metrics/metrics_endpoint.h), started from its settings, and the status line that
// `systemctl status` shows.
//
// Threads: start_metrics_endpoint on the worker thread; a StatusLine lives on the thread that
// runs its I/O context.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/windows_types.h"
#include "service/host/periodic_task.h"
#include "service/metrics/metrics_endpoint.h"
#include "service/state/metrics_settings.h"
#include "service/store/client_ledger.h"

// Writes one event-log entry: the text and its type (EVENTLOG_*_TYPE).
using EntryWriter = std::function<void(const std::string& text, platform::WORD type)>;

// Starts the endpoint `settings` ask for, reading the signed-in clients and the rows waiting
// from `ledger` at each scrape (it must outlive the endpoint), and naming its instance in
// quorvane_build_info. Writes a warning entry for each of the settings' problems, an
// information entry naming the endpoint's URL when it listens, and a warning entry with the
// reason and what to do when it cannot listen (the service then runs without it, and a reload
// tries again). Returns null when no endpoint runs; with the endpoint off, writes nothing.
// Throws std::bad_alloc only.
std::unique_ptr<MetricsEndpoint> start_metrics_endpoint(const MetricsSettings& settings,
                                                        const EntryWriter& write_entry,
                                                        ClientLedger& ledger);

// The status line for the service manager, e.g. "34 signed in, 0 rows waiting, port 8443".
std::string status_text(std::int64_t signed_in, std::int64_t rows_waiting, unsigned port);

// Keeps the service manager's status line current: every `period` it composes the line and
// sends it (platform::notify_status_text) when it differs from the last one sent. The first
// line goes out one period after construction, after the service has reported itself
// running (which sets the line to the state's name). A PeriodicTask (periodic_task.h) on
// `io_context`, with its rules for threads and destruction.
class StatusLine {
public:
    static constexpr std::chrono::seconds kPeriod{2};

    StatusLine(asio::io_context& io_context, std::function<std::string()> compose,
               std::chrono::milliseconds period = kPeriod);

    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

private:
    // Composes the line and sends it when it differs from the last one sent.
    void send_if_changed();

    std::function<std::string()> compose_;
    std::string last_sent_;
    // Last: it calls send_if_changed(), which uses the members above.
    PeriodicTask task_;
};
