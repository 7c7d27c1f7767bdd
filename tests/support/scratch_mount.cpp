#include "tests/support/scratch_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace test_support {

namespace {

bool variable_is(const char* name, const char* value) {
    const char* set = std::getenv(name);
    return set != nullptr && std::string(set) == value;
}

std::system_error failure(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::optional<std::string> mount_skip_reason() {
    if (!variable_is("CI", "true") && !variable_is("QUORVANE_TEST_MOUNTS", "1")) {
        return "this test mounts a small tmpfs; it runs only with CI=true or "
               "QUORVANE_TEST_MOUNTS=1";
    }
    if (geteuid() != 0) return "this test mounts a small tmpfs, which needs root";
    return std::nullopt;
}

ScratchMount::ScratchMount(std::filesystem::path folder, std::size_t size_kib)
    : folder_(std::move(folder)), size_kib_(size_kib) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(size_kib_) + "k,mode=0755";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        throw failure("mount tmpfs on " + folder_.string());
    }
    mounted_ = true;
}

ScratchMount::~ScratchMount() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void ScratchMount::set_read_only(bool read_only) {
    const std::string options = "size=" + std::to_string(size_kib_) + "k";
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", flags, options.c_str()) != 0) {
        throw failure("remount " + folder_.string());
    }
}

void ScratchMount::fill() {
    const std::filesystem::path filler = folder_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw failure("open " + filler.string());
    // Whole pages first, then single bytes, so that no partly used page is left either.
    const std::vector<char> page(4096, 'f');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    while (::write(fd, page.data(), 1) > 0) {
    }
    ::close(fd);
}

void ScratchMount::empty_filler() {
    std::filesystem::remove(folder_ / "filler");
}

void ScratchMount::unmount() {
    if (mounted_ && ::umount2(folder_.c_str(), MNT_DETACH) != 0) {
        throw failure("umount " + folder_.string());
    }
    mounted_ = false;
}

}  // namespace test_support
