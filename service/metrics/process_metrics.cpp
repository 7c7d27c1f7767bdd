#include "service/metrics/process_metrics.h"

#include <string>

#include "platform/process_figures.h"

namespace {

prometheus::MetricFamily one_value(std::string name, std::string help, prometheus::MetricType type,
                                   double value) {
    prometheus::ClientMetric metric;
    if (type == prometheus::MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    return {std::move(name), std::move(help), type, {metric}};
}

}  // namespace

std::vector<prometheus::MetricFamily> collect_process_metrics() {
    const auto figures = platform::read_process_figures();
    if (!figures) return {};
    using prometheus::MetricType;
    return {
        one_value("process_resident_memory_bytes", "Resident memory size in bytes",
                  MetricType::Gauge, static_cast<double>(figures->resident_memory_bytes)),
        one_value("process_open_fds", "Number of open file descriptors", MetricType::Gauge,
                  static_cast<double>(figures->open_descriptors)),
        one_value("process_max_fds", "Maximum number of open file descriptors", MetricType::Gauge,
                  static_cast<double>(figures->max_descriptors)),
        one_value("process_cpu_seconds_total", "Total user and system CPU time in seconds",
                  MetricType::Counter, figures->cpu_seconds),
        one_value("process_start_time_seconds",
                  "Start time of the process since the epoch in seconds", MetricType::Gauge,
                  figures->start_time_seconds),
    };
}
