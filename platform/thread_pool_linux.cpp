#include <system_error>

#include "platform/thread_pool.h"

namespace platform {

WorkItemThread::~WorkItemThread() {
    if (thread_.joinable()) thread_.detach();
}

void WorkItemThread::join() {
    if (thread_.joinable()) thread_.join();
}

BOOL QueueUserWorkItem(THREAD_START_ROUTINE function, void* context, DWORD /*flags*/,
                       WorkItemThread* thread) {
    try {
        std::thread started(function, context);
        if (thread != nullptr) {
            thread->thread_ = std::move(started);
        } else {
            started.detach();
        }
        return TRUE;
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

}  // namespace platform
