#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_handles.h"

namespace platform {

bool is_regular_file(std::FILE* file) {
    struct stat status {};
    return ::fstat(::fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}

int empty_file(std::FILE* file) {
    // A failed flush still leaves the file to be cut; the cut's own failure is the one told.
    std::fflush(file);
    return ::ftruncate(::fileno(file), 0) == 0 ? 0 : errno;
}

}  // namespace platform
