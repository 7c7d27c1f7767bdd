#pragma once
// The shared documents folder that both programs keep their data under.
//
// Public Documents is $QUORVANE_ROOT/var/lib/quorvane. The service's data folder for an
// instance is <Public Documents>/<instance name>, and the report tool looks for Log.db there.

#include <filesystem>

namespace platform {

// The Public Documents folder. With create_if_missing it is created with its parents when it
// does not exist yet; creation failures throw std::filesystem::filesystem_error (operation
// "create_directories", the path, the system's error). Without it the path is returned as is,
// whether or not it exists. Any thread.
std::filesystem::path public_documents_folder(bool create_if_missing);

}  // namespace platform
