#pragma once
// Figures gathered by the load generator on its one thread: latency samples per request
// kind, failure counts by kind and cause, and percentiles computed at the end of a run.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace loadgen {

using Clock = std::chrono::steady_clock;

// One latency sample: when the request was sent and how long its reply took.
struct Sample {
    Clock::time_point sent;
    double millis;
};

struct Percentiles {
    std::size_t count = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// Nearest-rank percentiles of `millis` (which it sorts). All zero for an empty list.
inline Percentiles percentiles(std::vector<double> millis) {
    Percentiles result;
    result.count = millis.size();
    if (millis.empty()) return result;
    std::sort(millis.begin(), millis.end());
    auto rank = [&](double q) {
        auto index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(millis.size())));
        return millis[std::clamp<std::size_t>(index, 1, millis.size()) - 1];
    };
    result.p50 = rank(0.50);
    result.p99 = rank(0.99);
    result.max = millis.back();
    return result;
}

// The request kinds measured, in the order they are printed.
enum class Kind { connect, handshake, opening, sign_in, keep_alive, sign_out, steady_keep_alive };
inline constexpr Kind all_kinds[] = {Kind::connect,          Kind::handshake,  Kind::opening,
                                     Kind::sign_in,          Kind::keep_alive, Kind::sign_out,
                                     Kind::steady_keep_alive};

inline const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::connect:
            return "connect";
        case Kind::handshake:
            return "handshake";
        case Kind::opening:
            return "opening";
        case Kind::sign_in:
            return "sign_in";
        case Kind::keep_alive:
            return "keep_alive";
        case Kind::sign_out:
            return "sign_out";
        case Kind::steady_keep_alive:
            return "steady_keep_alive";
    }
    return "?";
}

// Single-threaded: touched only by the load generator's I/O thread.
class Stats {
public:
    void record(Kind kind, Clock::time_point sent, Clock::time_point done) {
        samples_[kind].push_back(
            {sent, std::chrono::duration<double, std::milli>(done - sent).count()});
    }
    void fail(Kind kind, const std::string& cause) {
        ++failures_[std::string(kind_name(kind)) + ": " + cause];
    }

    // Percentiles of every sample of `kind` whose request was sent within [from, to].
    Percentiles window(Kind kind, Clock::time_point from, Clock::time_point to) const {
        std::vector<double> millis;
        if (auto it = samples_.find(kind); it != samples_.end()) {
            for (const Sample& s : it->second)
                if (s.sent >= from && s.sent <= to) millis.push_back(s.millis);
        }
        return percentiles(std::move(millis));
    }
    const std::map<std::string, std::uint64_t>& failures() const { return failures_; }
    std::uint64_t failure_total() const {
        std::uint64_t n = 0;
        for (const auto& [cause, count] : failures_) n += count;
        return n;
    }

private:
    std::map<Kind, std::vector<Sample>> samples_;
    std::map<std::string, std::uint64_t> failures_;
};

}  // namespace loadgen
