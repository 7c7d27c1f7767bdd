#pragma once
// Work items that run for a long time, each on a thread of its own.

#include <thread>

#include "platform/windows_types.h"

namespace platform {

using THREAD_START_ROUTINE = DWORD (*)(void* context);

// Says that the work item runs for a long time. Every item gets a thread of its own here, so
// the flag changes nothing; it is accepted so that callers state their intent.
inline constexpr DWORD WT_EXECUTELONGFUNCTION = 0x00000010;

// The thread of one work item, for a caller that must know when it has wholly ended (its
// thread-local state released, as a process about to exit must). Destroying it while the
// thread still runs lets the thread go on on its own.
class WorkItemThread {
public:
    WorkItemThread() = default;
    ~WorkItemThread();
    WorkItemThread(const WorkItemThread&) = delete;
    WorkItemThread& operator=(const WorkItemThread&) = delete;

    // Waits until the thread has ended. Only for an item known to have finished its work (or
    // about to): there is no time limit. Nothing when there is no thread. Not from the item's
    // own thread.
    void join();

private:
    friend BOOL QueueUserWorkItem(THREAD_START_ROUTINE, void*, DWORD, WorkItemThread*);
    std::thread thread_;
};

// Runs `function(context)` on a new thread and returns at once; the item's result is ignored.
// With `thread` the new thread is kept there (replacing none: `thread` must hold none yet);
// without, it runs detached. Returns FALSE, with GetLastError() ERROR_NOT_ENOUGH_MEMORY, when
// no thread can be started; the item does not run then and `context` stays the caller's. The
// thread inherits the caller's signal mask. Any thread.
BOOL QueueUserWorkItem(THREAD_START_ROUTINE function, void* context, DWORD flags,
                       WorkItemThread* thread = nullptr);

// Thread priorities below normal, for work that may wait whenever other threads of the process
// have something to do. Here a priority is the thread's own nice value: BELOW_NORMAL is nice 5,
// LOWEST nice 10 (the scheduler then gives a normal thread that wakes up the processor at once).
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;

// Sets the priority of the calling thread only (not of the process). Lowering needs no
// privilege; returns FALSE, with GetLastError() set, when the system refuses.
BOOL SetCurrentThreadPriority(int priority);

}  // namespace platform
