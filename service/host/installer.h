#pragma once
// Installing and removing the service with the service manager (platform/service_manager.h).
// Both print their outcome on standard output in fixed texts, with Windows error codes as
// "w/err 0x%08lx", and never throw; nothing is retried. Where systemd runs, each systemctl
// command that fails is printed on a line of its own before the outcome, with the command and
// its exit status ("systemctl enable Quorvane.service failed with exit status 1").

// Installs the running program as the automatically started service `service_name` with
// `display_name`; its command line is the program's full path in double quotes, without
// arguments. Prints "<name> is installed." or the failed step, e.g.
// "CreateService failed w/err 0x00000431" when it is installed already.
void install_service(const char* service_name, const char* display_name);

// Stops the service when it is running (printing "Stopping <name>." and a dot per second
// while it stops, then "<name> is stopped." or "<name> failed to stop.") and removes it:
// "<name> is removed.", or the failed step, e.g. "OpenService failed w/err 0x00000424"
// when it is not installed.
void remove_service(const char* service_name);
