#pragma once
// The settings of the metrics endpoint under the instance's registry key:
//
//   "MetricsPort"     REG_DWORD  the TCP port of GET /metrics; absent or 0: no endpoint
//   "MetricsAddress"  REG_SZ     the address it listens on; absent or empty: 127.0.0.1
//
// Read at each service start, and again whenever the settings are to be looked at anew: an
// endpoint runs with the settings it was made with, so a caller that finds them changed
// (operator==) ends the running endpoint and makes a new one.

#include <cstdint>
#include <string>
#include <vector>

struct MetricsSettings {
    static constexpr const char* kDefaultAddress = "127.0.0.1";

    // The port to serve on; 0 for no endpoint.
    std::uint16_t port = 0;
    std::string address = kDefaultAddress;
    // One sentence per value that could not be used as written (what it holds and what is
    // used instead), for a warning entry; empty when both are fine or absent.
    std::vector<std::string> problems;

    bool enabled() const { return port != 0; }
    bool operator==(const MetricsSettings&) const = default;
};

// Reads both values under `key_path` ("Software\<instance name>\"). A "MetricsPort" that is
// no REG_DWORD or is above 65535 gives no endpoint; a "MetricsAddress" that is no REG_SZ gives
// the default address; each with a problem saying so. Any thread; never throws except
// std::bad_alloc.
MetricsSettings read_metrics_settings(const std::string& key_path);
