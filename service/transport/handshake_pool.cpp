#include "service/transport/handshake_pool.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/thread_pool.h"

HandshakePool::HandshakePool(std::size_t threads, FailureReport report)
    : context_(1), keep_running_(asio::make_work_guard(context_)), report_(std::move(report)) {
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
    keep_running_.reset();
    context_.stop();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void HandshakePool::run_jobs() noexcept {
    // Below normal, so that the I/O thread wins a core whenever it has a request to answer.
    // A system that refuses leaves the thread at normal priority: slower answers during a
    // login storm, nothing worse.
    platform::SetCurrentThreadPriority(platform::THREAD_PRIORITY_LOWEST);
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& error) {
            report_failure(report_, "A TLS handshake step failed and its connection was closed",
                           error);
        } catch (...) {
            report_failure(report_, "A TLS handshake step failed and its connection was closed",
                           unknown_exception());
        }
    }
}
