#include "service/metrics/service_metrics.h"

#include <string>

namespace {

using Seconds = std::chrono::duration<double>;

// A batch takes milliseconds when the disk keeps up; the upper buckets show a reader's lock
// or a slow disk.
const prometheus::Histogram::BucketBoundaries kCommitBuckets{
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
// A handshake on loopback takes about a millisecond; a login storm queues them behind the
// handshake threads, up to the handshake bound of 30 s.
const prometheus::Histogram::BucketBoundaries kHandshakeBuckets{
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

}  // namespace

ServiceMetrics& ServiceMetrics::instance() {
    // Never destroyed: threads that count (the event log store's writer, sessions released
    // late) may still run while the process's static objects go at exit.
    static ServiceMetrics* const metrics = new ServiceMetrics();
    return *metrics;
}

ServiceMetrics::ServiceMetrics() : registry_(std::make_shared<prometheus::Registry>()) {
    auto& events = prometheus::BuildCounter()
                       .Name("quorvane_events_total")
                       .Help("Rows queued for the event log LOG, by action")
                       .Register(*registry_);
    for (std::size_t index = 0; index < logformat::kActionNames.size(); ++index) {
        events_[index] = &events.Add({{"action", std::string(logformat::kActionNames[index])}});
    }
    rows_dropped_ = &prometheus::BuildCounter()
                         .Name("quorvane_log_rows_dropped_total")
                         .Help("Event log rows dropped because the queue was full")
                         .Register(*registry_)
                         .Add({});
    commit_seconds_ = &prometheus::BuildHistogram()
                           .Name("quorvane_log_commit_seconds")
                           .Help("Time to write and commit one batch of event log rows")
                           .Register(*registry_)
                           .Add({}, kCommitBuckets);
    auto& connections = prometheus::BuildGauge()
                            .Name("quorvane_connections")
                            .Help("Open connections before and after their TLS handshake")
                            .Register(*registry_);
    handshake_connections_ = &connections.Add({{"state", "handshake"}});
    session_connections_ = &connections.Add({{"state", "session"}});
    handshake_seconds_ = &prometheus::BuildHistogram()
                              .Name("quorvane_handshake_seconds")
                              .Help("Time from accept to a completed TLS handshake")
                              .Register(*registry_)
                              .Add({}, kHandshakeBuckets);
    certificate_expiry_ =
        &prometheus::BuildGauge()
             .Name("quorvane_tls_certificate_expiry_timestamp_seconds")
             .Help("When the server certificate stops being valid, in seconds since the epoch")
             .Register(*registry_)
             .Add({});
    auto& jobs = prometheus::BuildCounter()
                     .Name("quorvane_handshake_jobs_total")
                     .Help("Handshake steps given to the handshake threads, by outcome")
                     .Register(*registry_);
    handshake_jobs_ = {&jobs.Add({{"outcome", "done"}}), &jobs.Add({{"outcome", "skipped"}}),
                       &jobs.Add({{"outcome", "dropped"}})};
    auto& closes = prometheus::BuildCounter()
                       .Name("quorvane_unsigned_connections_closed_total")
                       .Help("Connections closed before they signed in, by reason")
                       .Register(*registry_);
    unsigned_closes_ = {&closes.Add({{"reason", "sign_in_bound"}}),
                        &closes.Add({{"reason", "descriptor_limit"}})};
}

void ServiceMetrics::count_handshake_job(HandshakeJob outcome) noexcept {
    handshake_jobs_[static_cast<std::size_t>(outcome)]->Increment();
}

std::uint64_t ServiceMetrics::open_connections() const noexcept {
    const double open = handshake_connections_->Value() + session_connections_->Value();
    return open > 0 ? static_cast<std::uint64_t>(open) : 0;
}

void ServiceMetrics::count_unsigned_close(UnsignedClose reason) noexcept {
    unsigned_closes_[static_cast<std::size_t>(reason)]->Increment();
}

void ServiceMetrics::count_event(std::string_view action) noexcept {
    for (std::size_t index = 0; index < logformat::kActionNames.size(); ++index) {
        if (logformat::kActionNames[index] == action) {
            events_[index]->Increment();
            return;
        }
    }
}

void ServiceMetrics::count_dropped_row() noexcept {
    rows_dropped_->Increment();
}

void ServiceMetrics::observe_commit(std::chrono::steady_clock::duration duration) noexcept {
    commit_seconds_->Observe(Seconds(duration).count());
}

void ServiceMetrics::set_certificate_expiry(
    std::chrono::system_clock::time_point not_after) noexcept {
    certificate_expiry_->Set(static_cast<double>(std::chrono::system_clock::to_time_t(not_after)));
}

std::vector<prometheus::MetricFamily> ServiceMetrics::collect() const {
    return registry_->Collect();
}

ServiceMetrics::ConnectionTally::ConnectionTally(ServiceMetrics& metrics) noexcept
    : metrics_(metrics), accepted_(std::chrono::steady_clock::now()) {
    metrics_.handshake_connections_->Increment();
}

ServiceMetrics::ConnectionTally::~ConnectionTally() {
    if (stage_ == Stage::handshake) metrics_.handshake_connections_->Decrement();
    if (stage_ == Stage::session) metrics_.session_connections_->Decrement();
}

void ServiceMetrics::ConnectionTally::handshake_done(bool succeeded) noexcept {
    if (stage_ != Stage::handshake) return;
    metrics_.handshake_connections_->Decrement();
    if (!succeeded) {
        stage_ = Stage::ended;
        return;
    }
    stage_ = Stage::session;
    metrics_.session_connections_->Increment();
    metrics_.handshake_seconds_->Observe(
        Seconds(std::chrono::steady_clock::now() - accepted_).count());
}
