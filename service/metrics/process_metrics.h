#pragma once
// The standard process metrics every Prometheus client publishes, under their usual names:
// process_resident_memory_bytes, process_open_fds, process_max_fds, process_cpu_seconds_total
// and process_start_time_seconds.

#include <prometheus/metric_family.h>

#include <vector>

// The five families with this process's figures now (platform/process_figures.h); none when
// the system cannot tell them. Any thread; never throws except std::bad_alloc.
std::vector<prometheus::MetricFamily> collect_process_metrics();
