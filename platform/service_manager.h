#pragma once
// The service manager: installing, stopping and removing a service. Services are systemd
// units: the service <name> is the unit file $QUORVANE_ROOT/etc/systemd/system/<name>.service.
//
// systemctl is called only where systemd runs, which is when $QUORVANE_ROOT/run/systemd/system
// exists (so with QUORVANE_ROOT pointing at a private folder the real system is never
// touched). Without systemd a unit is never active: a stop control is refused and its state
// reads SERVICE_STOPPED.
//
// Failures return null or FALSE and set GetLastError() to the Windows code of the same
// meaning: ERROR_ACCESS_DENIED (no write access to the unit folder or file),
// ERROR_SERVICE_EXISTS, ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_NOT_ACTIVE (stop refused),
// ERROR_INVALID_NAME (a name that cannot be a unit name), ERROR_INVALID_HANDLE.
// Functions may be called from any thread; a handle is used by one thread at a time.

#include <string>
#include <vector>

#include "platform/windows_types.h"

namespace platform {

struct ServiceManagerObject;
using SC_HANDLE = ServiceManagerObject*;

inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;

// Opens the service manager: makes sure the unit folder exists and is writable. Null with
// ERROR_ACCESS_DENIED otherwise. Close with CloseServiceHandle.
SC_HANDLE OpenSCManager();

// Installs a service: writes its unit (never overwriting one) with
//     [Unit]     Description=<display_name>
//     [Service]  Type=notify, ExecStart=<command_line>   (no User=: it runs as root)
//     [Install]  WantedBy=multi-user.target              (only for SERVICE_AUTO_START)
// then, where systemd runs, `systemctl daemon-reload` and, for automatic start,
// `systemctl enable <name>`. `command_line` is taken as written (quote the program's path).
// Returns the service's handle, or null (ERROR_SERVICE_EXISTS, ERROR_ACCESS_DENIED,
// ERROR_INVALID_NAME).
SC_HANDLE CreateService(SC_HANDLE manager, const char* name, const char* display_name,
                        DWORD start_type, const char* command_line);

// Opens an installed service; null with ERROR_SERVICE_DOES_NOT_EXIST when it has no unit.
SC_HANDLE OpenService(SC_HANDLE manager, const char* name);

// Sends a control. Only SERVICE_CONTROL_STOP is supported: when the unit is active (or
// activating) it asks systemd to stop it without waiting and returns TRUE with `status`
// reading SERVICE_STOP_PENDING; otherwise FALSE with ERROR_SERVICE_NOT_ACTIVE.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// The unit's state as a service state: active -> SERVICE_RUNNING, activating ->
// SERVICE_START_PENDING, deactivating -> SERVICE_STOP_PENDING, anything else ->
// SERVICE_STOPPED.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// Removes the service: `systemctl disable <name>` where systemd runs, deletes the unit file,
// then `systemctl daemon-reload`. FALSE with ERROR_ACCESS_DENIED or
// ERROR_SERVICE_DOES_NOT_EXIST (the unit went away meanwhile).
BOOL DeleteService(SC_HANDLE service);

// Releases a handle; null gives FALSE with ERROR_INVALID_HANDLE.
BOOL CloseServiceHandle(SC_HANDLE handle);

// The systemctl runs of this thread's calls above that failed since the last call of this
// function, oldest first, each as one line naming the command and how it ended, e.g.
// "systemctl enable Quorvane.service failed with exit status 1"; the list is then empty. A
// failing systemctl does not fail the call that ran it (the unit file is what is installed
// or removed), so the caller reports these lines. Any thread (each thread has its own list).
std::vector<std::string> TakeFailedCommands();

}  // namespace platform
