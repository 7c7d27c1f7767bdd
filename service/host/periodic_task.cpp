#include "service/host/periodic_task.h"

#include <exception>
#include <utility>

PeriodicTask::PeriodicTask(asio::io_context& io_context, std::chrono::milliseconds period,
                           std::function<void()> task)
    : timer_(io_context), period_(period), task_(std::move(task)) {
    arm();
}

void PeriodicTask::arm() {
    timer_.expires_after(period_);
    // A cancelled wait (the object goes with the service's stop) arms nothing more.
    timer_.async_wait([this](const asio::error_code& error) {
        if (error) return;
        try {
            task_();
        } catch (const std::exception&) {
            // This period's run is given up; the next one tries again.
        }
        arm();
    });
}
