#pragma once
// The service's figures for monitoring, kept where the events happen: one ServiceMetrics per
// process, counted into by the event log store and the connections whether or not anything
// ever reads them, and read by the metrics endpoint (metrics_endpoint.h) at each scrape.
//
// Every counting call is a few atomic operations (a histogram's observation also takes its
// own short lock), never waits on I/O, and never throws: the request path may call them
// freely. No figure carries a client's name or address.
//
//   quorvane_events_total{action}          rows queued for LOG, by LOG action text (every
//                                          action the service writes; no "KeepAlive", which
//                                          no event writes)
//   quorvane_refusals_total{reply}         requests refused without a row, by reply
//   quorvane_log_rows_dropped_total        rows dropped because the queue was full
//   quorvane_log_commit_seconds            time to write and commit one batch of rows
//   quorvane_retention_rows_removed_total  rows removed from LOG for being older than
//                                          "KeepDays"
//   quorvane_connections{state}            connections before ("handshake") and after
//                                          ("session") their TLS handshake
//   quorvane_handshake_seconds             accept to handshake done, successful handshakes
//   quorvane_handshake_failures_total{cause}
//                                          failed handshakes, by HandshakeFailure
//   quorvane_reloads_total{result}         reloads, "success" or "failure"
//   quorvane_tls_certificate_expiry_timestamp_seconds
//                                          when the server certificate stops being valid
//   quorvane_handshake_jobs_total{outcome} handshake steps given to the handshake threads:
//                                          "done" (the key work made), "skipped" (the
//                                          connection had gone before its turn), "dropped"
//                                          (at the queue's bound, unrun)
//   quorvane_unsigned_connections_closed_total{reason}
//                                          connections closed before they signed in:
//                                          "sign_in_bound" (not signed in within the bound
//                                          after the handshake), "descriptor_limit" (the
//                                          oldest ones, to make room at the limit)
//
// Threads: every member may be called from any thread.

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "logformat/log_actions.h"

// Why a TLS handshake failed, as the service sees it; the labels of
// quorvane_handshake_failures_total, in this order, are kHandshakeFailureLabels.
enum class HandshakeFailure {
    no_certificate,    // client certificates are required and the client sent none
    unknown_ca,        // a certificate from a CA the other side does not trust: the client's
                       // is not from a CA of 104.pem, or the client does not trust the service's
    bad_certificate,   // a certificate refused for another reason: the client's has ended, is
                       // revoked or not yet valid, or the client refused the service's
    protocol_version,  // the client offers no TLS version the service speaks (only TLS 1.3)
    timeout,           // the handshake bound passed first
    reset,             // the client reset or closed the connection before the handshake ended
    queue_full,        // dropped at the handshake queue's bound before its turn (a flood from
                       // its address, or more handshakes than the threads finish in time)
    other,             // anything else: not TLS at all, no common cipher, a broken message...
};
inline constexpr std::array<std::string_view, 8> kHandshakeFailureLabels{
    "no_certificate", "unknown_ca", "bad_certificate", "protocol_version",
    "timeout",        "reset",      "queue_full",      "other"};

// The replies that refuse a request without writing a row: the labels of
// quorvane_refusals_total, each the reply without its line feed. (The other refusals, 't' and
// 's', write a row and are counted in quorvane_events_total.)
inline constexpr std::array<std::string_view, 6> kRefusalReplies{"v",    "w",    "x",
                                                                 "n119", "n120", "n121"};

class ServiceMetrics {
public:
    // The figures of this process, made on first use (thread-safe), all at zero, and kept
    // until the process ends.
    static ServiceMetrics& instance();

    ServiceMetrics();
    ServiceMetrics(const ServiceMetrics&) = delete;
    ServiceMetrics& operator=(const ServiceMetrics&) = delete;

    // One row queued for LOG with the action text `action` (one of logformat::kActionNames;
    // any other text, such as the empty action of an unknown event, is not counted).
    void count_event(std::string_view action) noexcept;
    // One request refused with `reply`, the reply without its line feed (one of
    // kRefusalReplies; any other text is not counted).
    void count_refusal(std::string_view reply) noexcept;
    // One row dropped at the queue's bound.
    void count_dropped_row() noexcept;
    // `rows` rows removed from LOG by retention.
    void count_retention_removed(std::uint64_t rows) noexcept;
    // One reload finished: `succeeded` when it wrote no error entry.
    void count_reload(bool succeeded) noexcept;
    // One batch of rows written and committed in `duration`.
    void observe_commit(std::chrono::steady_clock::duration duration) noexcept;
    // When the server certificate stops being valid; set again whenever the credentials are
    // loaded. Until set the gauge reads 0.
    void set_certificate_expiry(std::chrono::system_clock::time_point not_after) noexcept;

    // What became of one handshake step given to the handshake threads.
    enum class HandshakeJob { done, skipped, dropped };
    void count_handshake_job(HandshakeJob outcome) noexcept;
    // Why a connection that had not signed in was closed.
    enum class UnsignedClose { sign_in_bound, descriptor_limit };
    void count_unsigned_close(UnsignedClose reason) noexcept;

    // Counts one connection from its accept to its end in quorvane_connections: "handshake"
    // from construction until handshake_done(), then "session" (a successful handshake) or
    // nothing (a failed one) until destruction. Owned by the connection; one thread at a time.
    class ConnectionTally {
    public:
        // The connection was accepted now.
        explicit ConnectionTally(ServiceMetrics& metrics = ServiceMetrics::instance()) noexcept;
        ~ConnectionTally();
        ConnectionTally(const ConnectionTally&) = delete;
        ConnectionTally& operator=(const ConnectionTally&) = delete;

        // The handshake ended: successfully when `failure` is empty (observed in
        // quorvane_handshake_seconds, the time since construction), else counted under its
        // cause in quorvane_handshake_failures_total. Only the first call counts.
        void handshake_done(std::optional<HandshakeFailure> failure) noexcept;

    private:
        enum class Stage { handshake, session, ended };
        ServiceMetrics& metrics_;
        std::chrono::steady_clock::time_point accepted_;
        Stage stage_ = Stage::handshake;
    };

    // The connections open now, before and after their handshake.
    std::uint64_t open_connections() const noexcept;

    // Every figure above, as metric families ready to serialise.
    std::vector<prometheus::MetricFamily> collect() const;

private:
    std::shared_ptr<prometheus::Registry> registry_;
    // Null for an action the service never writes.
    std::array<prometheus::Counter*, logformat::kActionNames.size()> events_{};
    std::array<prometheus::Counter*, kRefusalReplies.size()> refusals_{};
    prometheus::Counter* rows_dropped_;
    prometheus::Counter* retention_removed_;
    prometheus::Counter* reload_success_;
    prometheus::Counter* reload_failure_;
    std::array<prometheus::Counter*, kHandshakeFailureLabels.size()> handshake_failures_{};
    prometheus::Histogram* commit_seconds_;
    prometheus::Gauge* handshake_connections_;
    prometheus::Gauge* session_connections_;
    prometheus::Histogram* handshake_seconds_;
    prometheus::Gauge* certificate_expiry_;
    std::array<prometheus::Counter*, 3> handshake_jobs_{};
    std::array<prometheus::Counter*, 2> unsigned_closes_{};
};
