#include "service/state/instance_name.h"

#include "platform/known_folders.h"

std::optional<std::string> instance_name_problem(const std::string& name) {
    const auto data_folders = [] { return platform::public_documents_folder(false).string(); };
    if (name.find('/') != std::string::npos) {
        return "it contains '/', so its data folder would not be a folder of its own in " +
               data_folders();
    }
    if (name.find('\0') != std::string::npos) return "it contains a NUL byte";
    if (name == "." || name == "..") {
        return "\"" + name + "\" names an existing folder, not a folder of its own in " +
               data_folders();
    }
    return std::nullopt;
}
