#pragma once
// Where the system's fixed paths lie on this machine.
//
// Every system path of both programs (registry file, resources, Public Documents, unit
// folder) is formed through system_path(), which puts the value of the environment variable
// QUORVANE_ROOT in front of it. Unset or empty means "/". Tests and unprivileged users point
// it at a folder of their own; nothing else changes. The variable is read on every call, so
// a test may change it between calls. Thread-safe as long as nobody calls setenv meanwhile.

#include <filesystem>
#include <string_view>

namespace platform {

// The root that prefixes system paths: QUORVANE_ROOT, or "/" when unset or empty.
std::filesystem::path system_root();

// system_root() joined with an absolute system path such as "/etc/quorvane/registry.reg".
// The leading '/' of `absolute` is dropped before joining, so the result stays under the root.
std::filesystem::path system_path(std::string_view absolute);

// The full path of the running program (/proc/self/exe, resolved). Empty when it cannot be
// read, which only happens when /proc is not mounted.
std::filesystem::path module_path();

}  // namespace platform
