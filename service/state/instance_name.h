#pragma once
// Which instance names the service accepts for their characters. The name becomes a folder
// under the Public Documents folder, so it must name exactly one new folder there: a name
// holding '/' or a NUL byte, or the name "." or "..", would put Log.db somewhere else
// (outside the system root, even). The empty name stands for the default instance and is
// accepted. Length limits are the service context's (service_context.h).

#include <optional>
#include <string>

// Why `name` cannot be an instance name, as the end of a sentence beginning "the instance
// name ... cannot be used: " (e.g. "it contains '/', so its data folder would not be a folder
// of its own in /var/lib/quorvane"); nothing when it can. Reads QUORVANE_ROOT for the folder
// it names; any thread.
std::optional<std::string> instance_name_problem(const std::string& name);
