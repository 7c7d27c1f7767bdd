#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

BOOL SetCurrentThreadPriority(int priority) {
    // On Linux a nice value set with the thread's own id applies to that thread alone.
    const int nice_value = priority == THREAD_PRIORITY_LOWEST         ? 10
                           : priority == THREAD_PRIORITY_BELOW_NORMAL ? 5
                                                                      : 0;
    const auto thread_id = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, thread_id, nice_value) != 0) {
        SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
                                                       : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform
