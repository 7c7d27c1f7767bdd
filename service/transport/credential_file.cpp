#include "service/transport/credential_file.h"

#include <filesystem>

#include "platform/resources.h"

namespace {

class CredentialFileCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "credential file"; }
    std::string message(int value) const override {
        switch (static_cast<CredentialFileError>(value)) {
            case CredentialFileError::missing:
                return "the file does not exist";
            case CredentialFileError::empty:
                return "the file is empty";
            case CredentialFileError::unreadable:
                return "the file cannot be read by the service (check its permissions)";
            case CredentialFileError::not_pem:
                return "the file holds no PEM block (no \"-----BEGIN\" line)";
        }
        return "the file cannot be used";
    }
};

}  // namespace

std::error_code make_error_code(CredentialFileError error) {
    static const CredentialFileCategory category;
    return {static_cast<int>(error), category};
}

std::string read_credential_file(const std::string& step, const std::string& what, int resource) {
    const std::string path = platform::resource_path("PEM", resource);
    std::string text = platform::load_resource("PEM", resource);
    const auto fail = [&](CredentialFileError error) {
        return std::system_error(error, step + ": no " + what + " can be read from " + path);
    };
    if (text.empty()) {
        std::error_code ignored;
        const auto status = std::filesystem::status(path, ignored);
        if (!std::filesystem::exists(status)) throw fail(CredentialFileError::missing);
        if (std::filesystem::is_regular_file(status) &&
            std::filesystem::file_size(path, ignored) == 0) {
            throw fail(CredentialFileError::empty);
        }
        throw fail(CredentialFileError::unreadable);
    }
    if (text.find("-----BEGIN ") == std::string::npos) throw fail(CredentialFileError::not_pem);
    return text;
}
