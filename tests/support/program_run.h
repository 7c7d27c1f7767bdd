#pragma once
// Runs a program to its end through the shell and captures what it writes, for tests that
// check a tool as an administrator would run it.

#include <string>
#include <vector>

namespace test_support {

struct ProgramRun {
    int exit_code = -1;  // -1 when it could not be started or did not exit normally
    std::string output;  // standard output and standard error together
};

// `arg` in single quotes for the shell: any bytes but NUL pass unchanged.
std::string shell_quoted(const std::string& arg);

// Runs `arguments` (the program first; each is quoted for the shell, so any bytes but NUL
// pass unchanged) and waits for its end. When the shell cannot be started, the exit code is
// -1 and the output says so.
ProgramRun run_program(const std::vector<std::string>& arguments);

}  // namespace test_support
