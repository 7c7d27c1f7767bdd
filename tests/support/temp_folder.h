#pragma once
// A fresh folder of a test's own under the system's temporary folder, removed with everything
// in it when the object goes.

#include <filesystem>
#include <string_view>

namespace test_support {

class TempFolder {
public:
    // Makes "<temp>/<prefix>-XXXXXX" (mkdtemp). Throws std::system_error when it cannot.
    explicit TempFolder(std::string_view prefix = "quorvane-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
