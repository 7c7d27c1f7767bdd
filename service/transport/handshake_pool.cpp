#include "service/transport/handshake_pool.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/thread_pool.h"
#include "service/metrics/service_metrics.h"

namespace {

// How much one new measurement moves the mean cost of a job: enough to follow a change of
// credentials within a few hundred handshakes, little enough that one slow job (the thread
// preempted) does not halve the bound.
constexpr double kMeanWeight = 0.02;

}  // namespace

HandshakePool::HandshakePool(std::size_t threads, FailureReport report, QueueBounds bounds)
    : bounds_(bounds), report_(std::move(report)) {
    const std::size_t count = threads_for(threads);
    try {
        threads_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run_jobs(); });
    } catch (const std::system_error& error) {
        stop();
        throw std::system_error(error.code(),
                                "handshake threads: " + std::to_string(threads_.size()) + " of " +
                                    std::to_string(count) + " could be started");
    } catch (...) {
        stop();
        throw;
    }
}

HandshakePool::~HandshakePool() {
    stop();
}

std::size_t HandshakePool::threads_for(std::size_t requested) {
    if (requested > 0) return requested;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

void HandshakePool::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_or_stop_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    // Jobs not started go unrun, as the contract says; their connections go with them.
    std::map<SourceKey, SourceQueue> unrun;
    {
        std::lock_guard lock(mutex_);
        unrun.swap(sources_);
        turns_.clear();
        queued_ = 0;
    }
}

std::size_t HandshakePool::whole_bound_locked() const {
    if (mean_job_seconds_ <= 0) return bounds_.most;
    const double work = std::chrono::duration<double>(bounds_.queue_work).count();
    const double jobs =
        static_cast<double>(std::max<std::size_t>(threads_.size(), 1)) * work / mean_job_seconds_;
    return std::clamp(static_cast<std::size_t>(jobs), bounds_.least, bounds_.most);
}

std::size_t HandshakePool::queue_bound() const {
    std::lock_guard lock(mutex_);
    return whole_bound_locked();
}

std::size_t HandshakePool::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

HandshakePool::Counts HandshakePool::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

std::map<HandshakePool::SourceKey, HandshakePool::SourceQueue>::iterator
HandshakePool::longest_locked() {
    return std::max_element(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
        return a.second.jobs.size() < b.second.jobs.size();
    });
}

void HandshakePool::submit(const Source& source, std::unique_ptr<Job> job) {
    const SourceKey key =
        source.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, source.to_v4()).to_bytes()
                       : source.to_v6().to_bytes();
    std::unique_ptr<Job> dropped;
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        const std::size_t whole = whole_bound_locked();
        auto own = sources_.find(key);
        const std::size_t own_length = own == sources_.end() ? 0 : own->second.jobs.size();
        if (stopping_) {
            dropped = std::move(job);
        } else if (queued_ >= whole) {
            auto longest = longest_locked();
            if (longest->second.jobs.size() <= own_length) {
                dropped = std::move(job);
            } else {
                // The newest job of the longest queue makes room: the oldest ones there have
                // waited longest and are served next in that source's turn.
                dropped = std::move(longest->second.jobs.back());
                longest->second.jobs.pop_back();
                --queued_;
                if (longest->second.jobs.empty()) {
                    turns_.erase(std::find(turns_.begin(), turns_.end(), longest->first));
                    sources_.erase(longest);
                }
            }
        }
        if (job != nullptr) {
            auto [place, added] = sources_.try_emplace(key);
            if (added) turns_.push_back(key);
            place->second.jobs.push_back(std::move(job));
            ++queued_;
            queued = true;
        }
        if (dropped != nullptr) ++counts_.dropped;
    }
    if (queued) work_or_stop_.notify_one();
    if (dropped != nullptr) {
        ServiceMetrics::instance().count_handshake_job(ServiceMetrics::HandshakeJob::dropped);
        dropped->call(Turn::dropped);
    }
}

void HandshakePool::run_jobs() noexcept {
    // Below normal, so that the I/O thread wins a core whenever it has a request to answer.
    // A system that refuses leaves the thread at normal priority: slower answers during a
    // login storm, nothing worse.
    platform::SetCurrentThreadPriority(platform::THREAD_PRIORITY_LOWEST);
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            work_or_stop_.wait(lock, [this] { return stopping_ || queued_ > 0; });
            if (stopping_) return;
            // The source whose turn it is gives its oldest job and goes to the end of the line.
            const SourceKey key = turns_.front();
            turns_.pop_front();
            auto source = sources_.find(key);
            job = std::move(source->second.jobs.front());
            source->second.jobs.pop_front();
            --queued_;
            if (source->second.jobs.empty()) {
                sources_.erase(source);
            } else {
                turns_.push_back(key);
            }
        }
        run_one(std::move(job));
    }
}

void HandshakePool::run_one(std::unique_ptr<Job> job) noexcept {
    const auto started = std::chrono::steady_clock::now();
    bool worked = false;
    try {
        worked = job->call(Turn::run);
    } catch (const std::exception& error) {
        report_failure(report_, "A TLS handshake step failed and its connection was closed", error);
    } catch (...) {
        report_failure(report_, "A TLS handshake step failed and its connection was closed",
                       unknown_exception());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    job.reset();
    ServiceMetrics::instance().count_handshake_job(worked ? ServiceMetrics::HandshakeJob::done
                                                          : ServiceMetrics::HandshakeJob::skipped);
    std::lock_guard lock(mutex_);
    if (!worked) {
        ++counts_.skipped;
        return;
    }
    ++counts_.done;
    mean_job_seconds_ = mean_job_seconds_ <= 0
                            ? seconds
                            : mean_job_seconds_ + kMeanWeight * (seconds - mean_job_seconds_);
}
