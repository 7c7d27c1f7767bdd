#pragma once
// The system event log, where the service writes what an administrator should see.
//
// An entry goes to syslog(3) with facility daemon, the source name as identity and priority
// info (EVENTLOG_INFORMATION_TYPE), warning (EVENTLOG_WARNING_TYPE) or err
// (EVENTLOG_ERROR_TYPE), so journald shows it with the unit. Any other type is written as
// information. When the environment variable QUORVANE_EVENT_LOG names a file, each entry is
// appended to that file instead, as one line:
//
//     <information|warning|error> TAB <source name> TAB <message> LF
//
// Line breaks and tabs inside the source name or the message become spaces, so one entry is
// always one line with exactly three fields. Each line is written with a single append, so
// entries of concurrent writers (threads or processes) never interleave.

#include <string>
#include <string_view>

#include "platform/windows_types.h"

namespace platform {

struct EventSource;
using EVENT_SOURCE_HANDLE = EventSource*;

// Opens an event source under `source_name` (null means the empty name). Returns null, with
// GetLastError() set, only when no memory is left. Any thread. Close it with
// DeregisterEventSource.
EVENT_SOURCE_HANDLE RegisterEventSource(const char* source_name);

// Writes one entry of `type` with `message`. FALSE with GetLastError() set when the handle is
// null or the file named by QUORVANE_EVENT_LOG cannot be opened or written
// (ERROR_OPEN_FAILED); syslog itself never fails visibly. Any thread.
BOOL ReportEvent(EVENT_SOURCE_HANDLE source, WORD type, std::string_view message);

// Releases the source; null is ignored.
void DeregisterEventSource(EVENT_SOURCE_HANDLE source);

// When `on`, every entry written from now on also goes to standard error, as one line
// "<information|warning|error>: <message>" written with a single write(2), so that a person
// running a program in a terminal (where syslog shows nothing) reads what it reports. Off
// at start. Any thread.
void set_event_log_echo(bool on);

}  // namespace platform
