#include "service/state/service_context.h"

#include <stdexcept>
#include <utility>

#include "platform/known_folders.h"
#include "service/state/instance_name.h"
#include "service/state/quoted_text.h"
#include "service/state/registry_settings.h"

namespace {

// Each limit is that of a fixed buffer that the name or path passes through when it is
// handed to the operating system; beyond it the name cannot be used, so it is refused
// rather than cut short.
constexpr std::size_t kMaxInstanceNameInKeyPath =
    ServiceContext::kMostInstanceNameBytes;  // "Software\" + name + "\" <= 44
constexpr std::size_t kMaxInstanceNameInDataFolder = 99;
constexpr std::size_t kMaxDataFolderPathBytes = 259;

std::string too_long(const std::string& what, const std::string& value, std::size_t limit,
                     const std::string& advice) {
    return what + " " + quoted_text(value) + " is too long: " + std::to_string(value.size()) +
           " bytes, beyond the limit of " + std::to_string(limit) + " bytes; " + advice;
}

}  // namespace

ServiceContext& ServiceContext::instance() {
    static ServiceContext context;
    return context;
}

void ServiceContext::set_instance_name(const std::string& name) {
    instance_name_ = name;
}

std::string ServiceContext::instance_name() const {
    return instance_name_;
}

void ServiceContext::initialise() {
    // No other thread reads the port yet, so it is written without the lock.
    const std::string key_path = registry_key_path();
    port_setting_ = ::read_port_setting(key_path);
    port_ = port_setting_.port;
    DwordSetting handshake_threads = read_dword_setting(key_path, "HandshakeThreads", 0);
    handshake_threads_ = handshake_threads.value;
    handshake_threads_problem_ = std::move(handshake_threads.problem);
    if (handshake_threads_ > kMostHandshakeThreads) {
        handshake_threads_problem_ =
            "the value \"HandshakeThreads\" asks for " + std::to_string(handshake_threads_) +
            " threads, more than the " + std::to_string(kMostHandshakeThreads) + " allowed";
        handshake_threads_ = kMostHandshakeThreads;
    }
    DwordSetting sign_in = read_dword_setting(key_path, "SignInSeconds", kDefaultSignInSeconds);
    sign_in_seconds_ = sign_in.value;
    sign_in_seconds_problem_ = std::move(sign_in.problem);
    read_client_certificates_setting(key_path);
    DwordSetting keep_days = read_keep_days();
    keep_days_ = keep_days.value;
    keep_days_problem_ = std::move(keep_days.problem);
    site_settings_ = read_site_settings(key_path);
}

void ServiceContext::read_client_certificates_setting(const std::string& key_path) {
    DwordSetting setting = read_dword_setting(key_path, "ClientCertificates", 0);
    client_certificates_problem_ = std::move(setting.problem);
    // A value of the wrong type asks for certificates, like any other value but 0.
    const std::uint32_t value = client_certificates_problem_ ? 1 : setting.value;
    if (value > 1) {
        client_certificates_problem_ = "the value \"ClientCertificates\" is " +
                                       std::to_string(value) + ", neither 0 (off) nor 1 (required)";
    }
    client_certificates_required_ = value != 0;
}

std::uint32_t ServiceContext::sign_in_seconds() const {
    return sign_in_seconds_;
}

std::optional<std::string> ServiceContext::sign_in_seconds_problem() const {
    return sign_in_seconds_problem_;
}

bool ServiceContext::client_certificates_required() const {
    return client_certificates_required_;
}

std::optional<std::string> ServiceContext::client_certificates_problem() const {
    return client_certificates_problem_;
}

std::uint32_t ServiceContext::handshake_threads() const {
    return handshake_threads_;
}

std::optional<std::string> ServiceContext::handshake_threads_problem() const {
    return handshake_threads_problem_;
}

DwordSetting ServiceContext::read_keep_days() const {
    // A value that is no REG_DWORD keeps every row.
    return read_dword_setting(registry_key_path(), "KeepDays", 0);
}

std::uint32_t ServiceContext::keep_days() const {
    return keep_days_;
}

std::optional<std::string> ServiceContext::keep_days_problem() const {
    return keep_days_problem_;
}

const PortSetting& ServiceContext::port_setting() const {
    return port_setting_;
}

PortSetting ServiceContext::read_port_setting() const {
    return ::read_port_setting(registry_key_path());
}

MetricsSettings ServiceContext::read_metrics_settings() const {
    return ::read_metrics_settings(registry_key_path());
}

std::uint32_t ServiceContext::port() {
    std::lock_guard lock(mutex_);
    return port_;
}

std::string ServiceContext::registry_key_path() const {
    if (instance_name_.size() > kMaxInstanceNameInKeyPath) {
        throw std::length_error(too_long("the instance name", instance_name_,
                                         kMaxInstanceNameInKeyPath,
                                         "the registry key path Software\\<instance name>\\ "
                                         "cannot hold it; choose a shorter instance name"));
    }
    return "Software\\" + instance_name_ + "\\";
}

std::filesystem::path ServiceContext::data_folder() const {
    const std::filesystem::path folder = data_folder_path();
    // One level only: the Public Documents folder exists (made above); a missing parent in
    // the instance name itself is an error.
    std::error_code error;
    std::filesystem::create_directory(folder, error);
    if (error) throw std::filesystem::filesystem_error("create_directory", folder, error);
    return folder;
}

std::filesystem::path ServiceContext::database_path() const {
    check_data_folder_path_length(data_folder_path());
    return data_folder() / "Log.db";
}

std::optional<std::string> ServiceContext::instance_name_refusal() const {
    try {
        registry_key_path();
        check_data_folder_path_length(data_folder_path(false));
    } catch (const std::length_error& error) {
        return error.what();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return std::nullopt;
}

void ServiceContext::check_data_folder_path_length(const std::filesystem::path& folder) {
    const std::string folder_text = folder.string();
    if (folder_text.size() > kMaxDataFolderPathBytes) {
        throw std::length_error(too_long("the data folder path", folder_text,
                                         kMaxDataFolderPathBytes,
                                         "choose a shorter instance name or system root"));
    }
}

std::filesystem::path ServiceContext::data_folder_path(bool create_parents) const {
    if (instance_name_.size() > kMaxInstanceNameInDataFolder) {
        throw std::length_error(too_long("the instance name", instance_name_,
                                         kMaxInstanceNameInDataFolder,
                                         "the data folder cannot be named after it; choose a "
                                         "shorter instance name"));
    }
    // Checked before anything is made: such a name would place Log.db elsewhere.
    if (const auto problem = instance_name_problem(instance_name_)) {
        throw std::invalid_argument("the instance name " + quoted_text(instance_name_) +
                                    " is not allowed: " + *problem +
                                    "; choose a plain name such as \"Demo\"");
    }
    return platform::public_documents_folder(create_parents) / instance_name_;
}

void ServiceContext::reset_for_tests() {
    std::lock_guard lock(mutex_);
    port_ = 0;
    port_setting_ = {};
    handshake_threads_ = 0;
    handshake_threads_problem_.reset();
    sign_in_seconds_ = kDefaultSignInSeconds;
    sign_in_seconds_problem_.reset();
    site_settings_ = SiteSettings{};
    client_certificates_required_ = false;
    client_certificates_problem_.reset();
    keep_days_ = 0;
    keep_days_problem_.reset();
}
