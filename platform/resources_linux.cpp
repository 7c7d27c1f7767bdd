#include <fstream>
#include <iterator>

#include "platform/resources.h"
#include "platform/system_paths.h"

namespace platform {

namespace {

std::filesystem::path resources_path() {
    return system_path("/etc/quorvane/resources");
}

}  // namespace

std::string resource_folder() {
    return resources_path().string();
}

std::string resource_path(std::string_view type, int id) {
    return (resources_path() / std::string(type) / (std::to_string(id) + ".pem")).string();
}

std::string passphrase_path() {
    return (resources_path() / "passphrase").string();
}

std::string load_resource(std::string_view type, int id) {
    std::ifstream file(resource_path(type, id), std::ios::binary);
    if (!file) return {};
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) return {};
    return bytes;
}

std::string load_passphrase() {
    std::ifstream file(passphrase_path(), std::ios::binary);
    std::string line;
    if (!file || !std::getline(file, line)) return {};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace platform
