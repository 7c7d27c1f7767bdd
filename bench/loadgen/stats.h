#pragma once
// Figures gathered by one worker of the load generator on its thread: latency samples per
// request kind, failure counts by kind and cause, and percentiles computed at the end of a
// run, once the workers' figures have been put together.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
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

// The kinds measured, in the order they are printed: the steps of a connection and the
// requests, then signed_in (from the start of the connect to the sign-in's reply, a client's
// whole way in), paced_keep_alive (the paced scenario's keep-alives) and timer_late (how late
// the paced scenario's send timers fired: the load generator's own delay, not the service's).
enum class Kind {
    connect,
    handshake,
    opening,
    sign_in,
    keep_alive,
    sign_out,
    steady_keep_alive,
    signed_in,
    paced_keep_alive,
    timer_late
};
inline constexpr Kind all_kinds[] = {
    Kind::connect,          Kind::handshake, Kind::opening,           Kind::sign_in,
    Kind::keep_alive,       Kind::sign_out,  Kind::steady_keep_alive, Kind::signed_in,
    Kind::paced_keep_alive, Kind::timer_late};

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
        case Kind::signed_in:
            return "signed_in";
        case Kind::paced_keep_alive:
            return "paced_keep_alive";
        case Kind::timer_late:
            return "timer_late";
    }
    return "?";
}

// Single-threaded: touched only by its worker's I/O thread, then read after the run.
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
    // The `n` slowest samples of `kind` sent within [from, to], slowest first.
    std::vector<Sample> slowest(Kind kind, Clock::time_point from, Clock::time_point to,
                                std::size_t n) const {
        std::vector<Sample> chosen;
        if (auto it = samples_.find(kind); it != samples_.end()) {
            for (const Sample& s : it->second)
                if (s.sent >= from && s.sent <= to) chosen.push_back(s);
        }
        auto slower = [](const Sample& a, const Sample& b) { return a.millis > b.millis; };
        n = std::min(n, chosen.size());
        std::partial_sort(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(n),
                          chosen.end(), slower);
        chosen.resize(n);
        return chosen;
    }
    // Adds every sample and failure of `other` (another worker's figures of the same run).
    void absorb(const Stats& other) {
        for (const auto& [kind, samples] : other.samples_) {
            auto& mine = samples_[kind];
            mine.insert(mine.end(), samples.begin(), samples.end());
        }
        for (const auto& [cause, count] : other.failures_) failures_[cause] += count;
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
