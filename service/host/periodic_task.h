#pragma once
// A task the service runs again and again on its I/O thread: the status line every few
// seconds, the check of the server certificate once a day.

#include <asio.hpp>
#include <chrono>
#include <functional>

class PeriodicTask {
public:
    // Runs `task` every `period` on the thread that runs `io_context`, the first time one
    // period after construction, until the object goes. A run that throws a std::exception
    // (memory ran out, say) is given up for that period only; the next period runs the task
    // again. A timer on `io_context`; no thread of its own. Destroy before the I/O context, on
    // its thread or once it no longer runs.
    PeriodicTask(asio::io_context& io_context, std::chrono::milliseconds period,
                 std::function<void()> task);

    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

private:
    // Arms the next run.
    void arm();

    asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    std::function<void()> task_;
};
