#pragma once
// A small file system of a test's own (tmpfs), to make the disk full or read-only under a
// running service. Mounting changes the machine, so a test mounts only in CI (CI=true) or
// when asked (QUORVANE_TEST_MOUNTS=1), and only as root; elsewhere it skips and says why:
//
//     if (auto reason = test_support::mount_skip_reason()) GTEST_SKIP() << *reason;

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// Why mounting is not done here, or nothing when it may be.
std::optional<std::string> mount_skip_reason();

class ScratchMount {
public:
    // Mounts a tmpfs of `size_kib` KiB over `folder` (made first when missing); what the
    // folder held is hidden until the unmount. Throws std::system_error when it cannot.
    ScratchMount(std::filesystem::path folder, std::size_t size_kib);
    // Unmounts (lazily, so that files the service still holds open do not stop it).
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // Remounts read-only or read-write. Throws std::system_error.
    void set_read_only(bool read_only);
    // Writes a filler file until the file system has no room left; empty_filler() removes
    // it again.
    void fill();
    void empty_filler();
    // Unmounts now (the destructor then does nothing).
    void unmount();

private:
    std::filesystem::path folder_;
    std::size_t size_kib_;
    bool mounted_ = false;
};

}  // namespace test_support
