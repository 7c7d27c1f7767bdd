#include <cstdlib>
#include <system_error>

#include "platform/system_paths.h"

namespace platform {

std::filesystem::path system_root() {
    const char* root = std::getenv("QUORVANE_ROOT");
    if (root == nullptr || *root == '\0') return "/";
    return root;
}

std::filesystem::path system_path(std::string_view absolute) {
    while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
    return system_root() / absolute;
}

std::filesystem::path module_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : path;
}

}  // namespace platform
