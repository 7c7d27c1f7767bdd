#include "platform/known_folders.h"
#include "platform/system_paths.h"

namespace platform {

std::filesystem::path public_documents_folder(bool create_if_missing) {
    auto folder = system_path("/var/lib/quorvane");
    if (create_if_missing) std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace platform
