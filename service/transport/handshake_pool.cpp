#include "service/transport/handshake_pool.h"

#include <time.h>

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

HandshakePool::HandshakePool(std::size_t threads, FailureReport report, QueueBounds bounds,
                             CallerShare caller_share)
    : bounds_(bounds),
      caller_share_(caller_share),
      report_(std::move(report)),
      caller_credit_(std::chrono::duration<double>(caller_share.burst).count()),
      credit_at_(std::chrono::steady_clock::now()) {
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

bool HandshakePool::caller_may_run_locked() {
    const double most = std::chrono::duration<double>(caller_share_.most_mean_cost).count();
    if (stopping_ || caller_share_.share <= 0 || mean_job_cpu_seconds_ <= 0 ||
        mean_job_cpu_seconds_ > most) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    const double burst = std::chrono::duration<double>(caller_share_.burst).count();
    caller_credit_ = std::min(
        burst, caller_credit_ +
                   caller_share_.share * std::chrono::duration<double>(now - credit_at_).count());
    credit_at_ = now;
    return caller_credit_ > 0;
}

bool HandshakePool::may_run_here() {
    std::lock_guard lock(mutex_);
    return queued_ == 0 && caller_may_run_locked();
}

void HandshakePool::ran_here(std::chrono::steady_clock::duration took, double cpu_seconds,
                             bool worked) {
    const double seconds = std::chrono::duration<double>(took).count();
    ServiceMetrics::instance().count_handshake_job(worked ? ServiceMetrics::HandshakeJob::done
                                                          : ServiceMetrics::HandshakeJob::skipped);
    std::lock_guard lock(mutex_);
    count_run_locked(seconds, cpu_seconds, worked, true);
}

bool HandshakePool::run_queued_here() {
    std::unique_ptr<Job> job;
    {
        std::lock_guard lock(mutex_);
        if (queued_ == 0 || !caller_may_run_locked()) return false;
        job = take_turn_locked();
    }
    run_one(std::move(job), true);
    return true;
}

std::unique_ptr<HandshakePool::Job> HandshakePool::take_turn_locked() {
    // The source whose turn it is gives its oldest job and goes to the end of the line.
    const SourceKey key = turns_.front();
    turns_.pop_front();
    auto source = sources_.find(key);
    std::unique_ptr<Job> job = std::move(source->second.jobs.front());
    source->second.jobs.pop_front();
    --queued_;
    if (source->second.jobs.empty()) {
        sources_.erase(source);
    } else {
        turns_.push_back(key);
    }
    return job;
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
            job = take_turn_locked();
        }
        run_one(std::move(job), false);
    }
}

void HandshakePool::run_one(std::unique_ptr<Job> job, bool here) noexcept {
    const auto started = std::chrono::steady_clock::now();
    const double cpu_started = thread_cpu_seconds();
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
    const double cpu_seconds = thread_cpu_seconds() - cpu_started;
    job.reset();
    ServiceMetrics::instance().count_handshake_job(worked ? ServiceMetrics::HandshakeJob::done
                                                          : ServiceMetrics::HandshakeJob::skipped);
    std::lock_guard lock(mutex_);
    count_run_locked(seconds, cpu_seconds, worked, here);
}

void HandshakePool::count_run_locked(double seconds, double cpu_seconds, bool worked, bool here) {
    if (here) caller_credit_ -= seconds;
    if (!worked) {
        ++counts_.skipped;
        return;
    }
    ++counts_.done;
    if (here) ++counts_.here;
    const auto follow = [](double& mean, double value) {
        mean = mean <= 0 ? value : mean + kMeanWeight * (value - mean);
    };
    follow(mean_job_seconds_, seconds);
    follow(mean_job_cpu_seconds_, cpu_seconds);
}

double HandshakePool::thread_cpu_seconds() noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
