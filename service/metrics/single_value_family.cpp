#include "service/metrics/single_value_family.h"

#include <utility>

prometheus::MetricFamily single_value_family(std::string name, std::string help,
                                             prometheus::MetricType type, double value,
                                             prometheus::Labels labels) {
    prometheus::ClientMetric metric;
    for (auto& [label, label_value] : labels) metric.label.push_back({label, label_value});
    if (type == prometheus::MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    return {std::move(name), std::move(help), type, {metric}};
}
