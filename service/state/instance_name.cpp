#include "service/state/instance_name.h"

std::optional<std::string> instance_name_problem(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return "it contains '/', so the data folder would not be a folder of its own in the "
               "Public Documents folder";
    }
    if (name.find('\0') != std::string::npos) return "it contains a NUL byte";
    if (name == "." || name == "..") {
        return "\"" + name + "\" names an existing folder, not a folder of its own";
    }
    return std::nullopt;
}
