#pragma once
// A metric family of one sample, for the figures that are read when a scrape asks for them
// (the process's, the signed-in clients, the rows waiting, the build) rather than counted in a
// registry.

#include <prometheus/labels.h>
#include <prometheus/metric_family.h>

#include <string>

// The family `name` with its `help` text and one sample of `value` with `labels`: a counter's
// value when `type` is MetricType::Counter, a gauge's otherwise. Throws std::bad_alloc only.
prometheus::MetricFamily single_value_family(std::string name, std::string help,
                                             prometheus::MetricType type, double value,
                                             prometheus::Labels labels = {});
