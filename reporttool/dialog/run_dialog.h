#pragma once
// Entry of Pellory's dialog program, called by main when Pellory starts without arguments.

namespace pellory {

// Runs the report dialog until it closes and returns the program's exit code (0). `argc` and
// `argv` go to Qt, which takes its own options from them. Main thread only.
int run_dialog(int& argc, char** argv);

}  // namespace pellory
