#pragma once
// Entry of Pellory's dialog program, called by main when Pellory starts without arguments.

namespace pellory {

// Runs the report dialog until it closes and returns the program's exit code (0). `argc` and
// `argv` go to Qt, which takes its own options from them. Without a display to show it on
// (none of DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM set, as on a server or in a cron
// job), opens nothing: prints one line on standard error that says so and points to the
// command line, and returns 2. Main thread only.
int run_dialog(int& argc, char** argv);

}  // namespace pellory
