#include "service/metrics/process_metrics.h"

#include <string>

#include "platform/process_figures.h"
#include "service/metrics/single_value_family.h"

std::vector<prometheus::MetricFamily> collect_process_metrics() {
    const auto figures = platform::read_process_figures();
    if (!figures) return {};
    using prometheus::MetricType;
    return {
        single_value_family("process_resident_memory_bytes", "Resident memory size in bytes",
                            MetricType::Gauge, static_cast<double>(figures->resident_memory_bytes)),
        single_value_family("process_open_fds", "Number of open file descriptors",
                            MetricType::Gauge, static_cast<double>(figures->open_descriptors)),
        single_value_family("process_max_fds", "Maximum number of open file descriptors",
                            MetricType::Gauge, static_cast<double>(figures->max_descriptors)),
        single_value_family("process_cpu_seconds_total",
                            "Total user and system CPU time in seconds", MetricType::Counter,
                            figures->cpu_seconds),
        single_value_family("process_start_time_seconds",
                            "Start time of the process since the epoch in seconds",
                            MetricType::Gauge, figures->start_time_seconds),
    };
}
