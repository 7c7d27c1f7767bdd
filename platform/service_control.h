#pragma once
// Service control: the process's connection to whoever starts and stops it.
//
// The process is its own control dispatcher. StartServiceCtrlDispatcher starts the service's
// main function on a new thread and turns the calling thread into the control thread: it
// waits for signals and hands each one to the registered control handler as a control code:
//
//     SIGTERM, SIGINT -> SERVICE_CONTROL_STOP (1)       SIGHUP -> SERVICE_CONTROL_PARAMCHANGE (6)
//     SIGUSR1         -> SERVICE_CONTROL_PAUSE (2)      SIGPWR -> SERVICE_CONTROL_SHUTDOWN (5)
//     SIGUSR2         -> SERVICE_CONTROL_CONTINUE (3)
//
// SIGHUP asks the service to read its settings and credentials again, as daemons on Linux
// conventionally take it (and as `systemctl reload` sends it). A control that the service
// does not accept (dwControlsAccepted of its last report) is dropped, as a refused control.
// Controls are held back until the service has registered its handler and has reported a
// state other than SERVICE_START_PENDING, so a start and a control never run at the same
// time; a signal that arrives earlier waits. The dispatcher returns once the service has
// reported SERVICE_STOPPED (or its main function has returned without registering a handler).
//
// Every status report is kept whole, handed to an observer that tests may install, and, when
// the environment variable NOTIFY_SOCKET is set (as systemd sets it for a Type=notify unit),
// told to systemd: "STATUS=<state name>" on every report (with " (exit code 0x%08x)" added
// for SERVICE_STOPPED), plus "READY=1" on SERVICE_RUNNING and "STOPPING=1" on
// SERVICE_STOP_PENDING.
//
// One dispatcher per process at a time.

#include <functional>
#include <string>

#include "platform/windows_types.h"

namespace platform {

using SERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);
using HANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRY {
    const char* lpServiceName;
    SERVICE_MAIN_FUNCTION lpServiceProc;
};

// Opaque handle for status reports; null means "no handler registered".
struct ServiceStatusChannel;
using SERVICE_STATUS_HANDLE = ServiceStatusChannel*;

// Runs the first service of `table` (the entries after it are ignored; the list ends with an
// entry whose name is null). Its main function gets argc 1 and argv {service name}. Blocks
// the control signals above in the calling thread (threads started later inherit that, so
// no other thread takes them), and they stay blocked after the return, so that a late
// signal cannot end the process while it winds down; signals still pending at the end are
// discarded. Returns TRUE after the service has stopped; FALSE, with GetLastError() set,
// when the control channel cannot be set up (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) or
// another dispatcher runs (ERROR_SERVICE_ALREADY_RUNNING). The calling thread runs every
// control handler call.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);

// Registers the control handler of the running service; `name` is not checked (the process
// runs one service). Returns the handle for SetServiceStatus, or null with GetLastError()
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when no dispatcher runs. Any thread.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, HANDLER_FUNCTION handler);

// Reports `status` (copied whole): observer, systemd notification, and the dispatcher's
// gating and end as described above. FALSE with ERROR_INVALID_HANDLE for a null handle
// (nothing is reported then). Any thread; never throws.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// Queues `control` for the running service's handler, as though its signal had arrived (the
// same holding back applies). For a service that must stop itself, and for tests. FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when no dispatcher runs. Any thread.
BOOL PostServiceControl(DWORD control);

// Whether a service manager listens for notifications: NOTIFY_SOCKET is set and not empty,
// as systemd sets it for a service it started. Any thread.
bool service_manager_listens();

// Tells systemd "STATUS=<text>" when NOTIFY_SOCKET is set (nothing otherwise): a free line
// that `systemctl status` shows until the next status report or text replaces it. A line
// break in `text` ends it there, so that the text cannot add other assignments. Any thread;
// never throws except std::bad_alloc; a lost notification is not reported.
void notify_status_text(const std::string& text);

// Tests: `observer` is called with every report accepted by SetServiceStatus, on the
// reporting thread, before the dispatcher can act on it. An empty function removes it.
using ServiceStatusObserver = std::function<void(const SERVICE_STATUS&)>;
void set_service_status_observer(ServiceStatusObserver observer);

}  // namespace platform
