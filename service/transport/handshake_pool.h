#pragma once
// The threads that do the server's private-key work of TLS handshakes, so that it runs on every
// core and never on the thread that answers signed-in clients.
//
// A handshake's costly step is the server's answer to a ClientHello: a key exchange and a
// signature with the server key (milliseconds each with RSA-4096). TlsStream hands that step to
// this pool and takes the connection back on its own I/O thread once the step is done; every
// other step of a connection stays on the I/O thread. A job here only computes and reads or
// writes a non-blocking socket: it never waits for a client, so a slow or silent client holds
// no pool thread.
//
// The pool's threads run below normal priority (platform::THREAD_PRIORITY_LOWEST): when the I/O
// thread has a request to answer, the scheduler gives it a core at once even while every pool
// thread signs, and handshakes take the rest of the machine.
//
// Fairness and bounds. Every job names its source (the client's address). Each source has a
// queue of its own, and the threads take the sources in turn, one job each, so a source that
// floods the service with ClientHellos delays another source's handshake by one job per
// thread at most, however long its own queue is. The whole queue holds as many jobs as the
// threads finish in queue_work (10 s) at the mean cost of the jobs measured so far, between
// least and most. One source may fill it alone (a site behind one address reconnecting at
// once); once it is full, a job of another source pushes out the newest job of the longest
// queue, and a job of the longest queue itself is dropped. So a flood takes what others leave
// and never more: a newcomer from a quieter source always gets a place.
//
// Steps done by the caller. Handing a step to a pool thread and taking the connection back
// costs thread switches and moves the connection's state between cores, which for a cheap
// step (an ECDSA key's, a fraction of a millisecond) is a sizeable part of the step. So the
// thread that hands out the steps does some itself, while the mean processor time of a step
// is known and small (CallerShare::most_mean_cost; an RSA-4096 key's steps never qualify) and
// its own steps stay within a share of its time, with a small burst (CallerShare::share,
// burst): a step while nothing is queued, at once (run_here), and otherwise, after queueing
// one, the queued job whose turn it is (run_queued_here), so that the turns above hold for
// every step. A signed-in client's request then waits behind a cheap step at most, or a
// burst of them; the pool's threads take the rest.
//
// A dropped job is called with Turn::dropped instead of running (its connection then fails
// at once and its descriptor goes); the service never grows a queue that its threads could
// not work off within the clients' handshake bound.
//
// A job reports whether it did any work: a job whose connection has gone meanwhile (closed by
// the service, or reset by the client) returns false at once, and such jobs are neither
// counted in the mean cost nor as signatures made.
//
// Failures. A job that throws ends that job only: its connection goes with it, the failure
// goes to the FailureReport given at construction, and the thread goes on with the next job.
//
// Threads: run() and counts() from any thread; a dropped job is called on the thread that
// called run() (its own run, or the one that pushed it out), outside the pool's lock. The
// destructor from a thread that is none of the pool's.

#include <array>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/transport/failure_report.h"

// The bounds of the handshake queue (see the top of this file).
struct HandshakeQueueBounds {
    std::chrono::milliseconds queue_work{10'000};
    std::size_t least = 64;
    std::size_t most = 4096;
};

// When the thread that hands out the steps does one itself (see the top of this file).
struct HandshakeCallerShare {
    // Only while the mean cost of a step is at most this.
    std::chrono::microseconds most_mean_cost{1000};
    // The part of the caller's time its own steps may take in the long run (0: none)... A
    // quarter gave the same processor time per handshake as a half and kept the keep-alives
    // of a login storm as quick as with none (bench/RESULTS.md).
    double share = 0.25;
    // ...and the most they may take at once.
    std::chrono::microseconds burst{2000};
};

class HandshakePool {
public:
    // How a job is called: to do its work on a pool thread, or to learn that it was dropped
    // at the queue's bound (see the top of this file).
    enum class Turn { run, dropped };

    // Where a job's connection comes from; jobs are queued and taken in turn by source.
    using Source = asio::ip::address;

    using QueueBounds = HandshakeQueueBounds;
    using CallerShare = HandshakeCallerShare;

    // What the pool has done since it started.
    struct Counts {
        std::uint64_t done = 0;     // jobs that ran and did their work (here ones included)
        std::uint64_t here = 0;     // of those, done on the caller's thread
        std::uint64_t skipped = 0;  // jobs that ran and found their connection gone
        std::uint64_t dropped = 0;  // jobs dropped at a bound, unrun
    };

    // Starts `threads` threads (0: one per core the system reports, at least one); a job's
    // failure goes to `report` (called on a pool thread). Throws std::system_error whose
    // what() begins "handshake threads" when a thread cannot be started (the ones started
    // are stopped first).
    HandshakePool(std::size_t threads, FailureReport report, QueueBounds bounds = {},
                  CallerShare caller_share = {});
    // Lets the jobs that run finish, then stops the threads; jobs not yet started are destroyed
    // unrun on the calling thread (whatever they hold goes with them).
    ~HandshakePool();

    HandshakePool(const HandshakePool&) = delete;
    HandshakePool& operator=(const HandshakePool&) = delete;

    // Queues `job`, a callable `bool(Turn)`, to run on one pool thread in `source`'s turn; it
    // returns whether it did any work. At a bound the job (this one or one pushed out) is
    // called with Turn::dropped here instead. Throws std::bad_alloc when it cannot be queued;
    // the job is then destroyed uncalled.
    template <typename Job>
    void run(const Source& source, Job&& job) {
        submit(source, std::make_unique<JobOf<std::decay_t<Job>>>(std::forward<Job>(job)));
    }

    // Runs `step`, a callable `bool()` that returns whether it did any work, on the calling
    // thread now, when the rules at the top of this file allow it, and returns whether it ran
    // it; otherwise leaves it uncalled (the caller then queues the step with run()). Its cost
    // counts as a job's. What `step` throws passes to the caller.
    template <typename Step>
    bool run_here(Step&& step) {
        if (!may_run_here()) return false;
        const auto started = std::chrono::steady_clock::now();
        const double cpu_started = thread_cpu_seconds();
        const bool worked = step();
        ran_here(std::chrono::steady_clock::now() - started, thread_cpu_seconds() - cpu_started,
                 worked);
        return true;
    }

    // Runs the queued job whose turn it is on the calling thread, as a pool thread would,
    // when the caller's share allows a step now (see the top of this file), and returns
    // whether it ran one. A caller that has just queued a step calls it, so that under load
    // it takes its share of the queue in turn with the pool's threads.
    bool run_queued_here();

    // The number of threads.
    std::size_t size() const { return threads_.size(); }

    // The whole queue's bound now, as derived from the mean cost measured so far.
    std::size_t queue_bound() const;

    Counts counts() const;
    // The number of jobs waiting for a thread now.
    std::size_t queued() const;

    // The number of threads the pool starts for `requested` (0: one per core).
    static std::size_t threads_for(std::size_t requested);

private:
    struct Job {
        virtual ~Job() = default;
        virtual bool call(Turn turn) = 0;
    };
    template <typename Callable>
    struct JobOf final : Job {
        explicit JobOf(Callable&& callable) : callable_(std::move(callable)) {}
        bool call(Turn turn) override { return callable_(turn); }
        Callable callable_;
    };
    using SourceKey = std::array<unsigned char, 16>;
    struct SourceQueue {
        std::deque<std::unique_ptr<Job>> jobs;
    };

    void submit(const Source& source, std::unique_ptr<Job> job);
    bool may_run_here();
    void ran_here(std::chrono::steady_clock::duration took, double cpu_seconds, bool worked);
    // REQUIRES: mutex_ held. Whether the caller's share allows it a step now (the queue aside).
    bool caller_may_run_locked();
    // REQUIRES: mutex_ held, queued_ > 0. The job of the source whose turn it is.
    std::unique_ptr<Job> take_turn_locked();
    // Runs `job` (on a pool thread, or the caller's when `here`) and counts it.
    void run_one(std::unique_ptr<Job> job, bool here) noexcept;
    // REQUIRES: mutex_ held. Counts a job that took `seconds` (against the caller's share when
    // it ran `here`) and `cpu_seconds` of its thread's processor time.
    void count_run_locked(double seconds, double cpu_seconds, bool worked, bool here);
    // The calling thread's processor time so far.
    static double thread_cpu_seconds() noexcept;
    void run_jobs() noexcept;
    void stop() noexcept;
    // REQUIRES: mutex_ held. The bound of the whole queue.
    std::size_t whole_bound_locked() const;
    // REQUIRES: mutex_ held. The source whose queue is longest (queued_ > 0).
    std::map<SourceKey, SourceQueue>::iterator longest_locked();

    const QueueBounds bounds_;
    const CallerShare caller_share_;
    FailureReport report_;

    mutable std::mutex mutex_;
    std::condition_variable work_or_stop_;      // signalled when a job is queued, or at stop
    std::map<SourceKey, SourceQueue> sources_;  // guarded by mutex_; no empty queue in it
    std::deque<SourceKey> turns_;               // guarded by mutex_; each source once, in turn
    std::size_t queued_ = 0;                    // guarded by mutex_; jobs in sources_
    double mean_job_seconds_ = 0;               // guarded by mutex_; 0 until one job is measured
    // The mean processor time of a job, which decides run_here: a pool thread below normal
    // priority waits for a core during a job while the machine is busy, so the job's time
    // on the clock says little of its cost. Guarded by mutex_; 0 until one job is measured.
    double mean_job_cpu_seconds_ = 0;
    Counts counts_;  // guarded by mutex_
    // What the caller's own steps may still take now, in seconds (see CallerShare), as of
    // credit_at_; guarded by mutex_.
    double caller_credit_ = 0;
    std::chrono::steady_clock::time_point credit_at_;
    bool stopping_ = false;  // guarded by mutex_
    std::vector<std::thread> threads_;
};
