#include "service/state/port_setting.h"

#include <cctype>
#include <cstdio>

#include "platform/registry.h"
#include "service/state/registry_settings.h"

namespace {

constexpr const char* kValue = "Port";

bool text_type(platform::RegistryType type) {
    using platform::RegistryType;
    return type == RegistryType::sz || type == RegistryType::expand_sz ||
           type == RegistryType::multi_sz || type == RegistryType::link;
}

// A name among the key's values that differs from "Port" in case only: value names are
// matched exactly, so it is not read.
std::optional<std::string> other_case_name(const std::string& key_path) {
    const auto folded = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    for (const auto hive :
         {platform::RegistryHive::current_user, platform::RegistryHive::local_machine}) {
        for (const auto view : {platform::RegistryView::native, platform::RegistryView::wow64_32}) {
            platform::RegistryKey key;
            if (platform::open_registry_key(hive, key_path, view, key) !=
                platform::RegistryStatus::success) {
                continue;
            }
            std::string name;
            for (std::uint32_t i = 0;
                 key.enum_value_name(i, name) == platform::RegistryStatus::success; ++i) {
                if (name != kValue && folded(name) == folded(kValue)) return name;
            }
            break;  // the native view hides the 32-bit one, as for the value itself
        }
    }
    return std::nullopt;
}

// Why there is no "Port" value to read.
std::string missing_why(const std::string& key_path) {
    if (auto missing = missing_key_note(key_path)) return std::move(*missing);
    std::string why =
        "the key " + key_path + " in " + platform::registry_file_path() + " has no value \"Port\"";
    if (const auto other = other_case_name(key_path)) {
        why += " (it has \"" + *other +
               "\", which does not count: value names are matched "
               "with their case)";
    }
    return why;
}

std::string dword_text(std::uint32_t number) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", number);
    return text;
}

}  // namespace

PortSetting read_port_setting(const std::string& key_path) {
    PortSetting setting;
    const std::optional<RegistryData> data = read_registry_value(key_path, kValue);
    if (!data) {
        if (auto unreadable = unusable_dword_note(key_path, kValue)) {
            setting.note = PortSetting::Note::unusable;
            setting.why = std::move(*unreadable);
        } else {
            setting.note = PortSetting::Note::missing;
            setting.why = missing_why(key_path);
        }
        return setting;
    }
    const bool dword = data->type == platform::RegistryType::dword && data->bytes.size() == 4;
    if (!dword && (text_type(data->type) || data->bytes.size() > 4)) {
        setting.note = PortSetting::Note::unusable;
        setting.why = unusable_dword_note(key_path, kValue).value_or(data->label);
        return setting;
    }
    // Little-endian, as a DWORD lies in memory; shorter data fills the low bytes.
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < data->bytes.size(); ++i) {
        number |= static_cast<std::uint32_t>(data->bytes[i]) << (8 * i);
    }
    const std::string described =
        dword
            ? data->label + " is " + std::to_string(number) + " (dword:" + dword_text(number) + ")"
            : unusable_dword_note(key_path, kValue).value_or(data->label) +
                  "; its bytes make the number " + std::to_string(number);
    if (number == 0 || number > 0xFFFF) {
        setting.note = PortSetting::Note::unusable;
        setting.why =
            described + (number == 0 ? ", which is no port" : ", beyond the highest port 65535");
        return setting;
    }
    setting.port = static_cast<std::uint16_t>(number);
    if (!dword) {
        setting.note = PortSetting::Note::from_bytes;
        setting.why = described;
    }
    return setting;
}

std::optional<std::string> port_warning(const PortSetting& setting, unsigned served_port) {
    constexpr const char* kHowToWrite = "Write the port as \"Port\"=dword:<hexadecimal number>.";
    const std::string served = std::to_string(served_port);
    switch (setting.note) {
        case PortSetting::Note::none:
            return std::nullopt;
        case PortSetting::Note::missing:
            return "There is no \"Port\" setting: " + setting.why +
                   ". The service listens on a port the system chose: " + served +
                   ", which clients cannot know. Add \"Port\"=dword:<hexadecimal number> under "
                   "the instance's key and restart the instance.";
        case PortSetting::Note::unusable:
            return "The \"Port\" setting cannot be used as a port number: " + setting.why +
                   ". The service listens on a port the system chose: " + served + ". " +
                   kHowToWrite;
        case PortSetting::Note::from_bytes:
            return "The \"Port\" setting is not written as a number: " + setting.why +
                   ". The service listens on port " + served + ". " + kHowToWrite;
    }
    return std::nullopt;
}
