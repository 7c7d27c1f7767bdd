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
// thread signs, and handshakes take the rest of the machine. Jobs run in their order of arrival.
//
// Failures. A job that throws (a result that cannot be handed back for want of memory, say)
// ends that job only: its connection goes with it, the failure goes to the FailureReport given
// at construction, and the thread goes on with the next job.
//
// Threads: run() from any thread; the destructor from a thread that is none of the pool's.

#include <asio.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/transport/failure_report.h"

class HandshakePool {
public:
    // Starts `threads` threads (0: one per core the system reports, at least one); a job's
    // failure goes to `report` (called on a pool thread). Throws
    // std::system_error whose what() begins "handshake threads" when a thread cannot be
    // started (the ones started are stopped first).
    HandshakePool(std::size_t threads, FailureReport report);
    // Lets the jobs that run finish, then stops the threads; jobs not yet started are destroyed
    // unrun on the calling thread (whatever they hold goes with them).
    ~HandshakePool();

    HandshakePool(const HandshakePool&) = delete;
    HandshakePool& operator=(const HandshakePool&) = delete;

    // Queues `job` (a callable with no arguments) to run on one pool thread. Throws
    // std::bad_alloc when it cannot be queued; the job is then destroyed unrun.
    template <typename Job>
    void run(Job&& job) {
        asio::post(context_, std::forward<Job>(job));
    }

    // The number of threads.
    std::size_t size() const { return threads_.size(); }

    // The number of threads the pool starts for `requested` (0: one per core).
    static std::size_t threads_for(std::size_t requested);

private:
    void run_jobs() noexcept;
    void stop() noexcept;

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
    FailureReport report_;
    std::vector<std::thread> threads_;
};
