#include "service/state/registry_settings.h"

#include <optional>

using platform::RegistryHive;
using platform::RegistryKey;
using platform::RegistryStatus;
using platform::RegistryView;

namespace {

// Opens `key_path` of `hive` for reading: the native view first, then the 32-bit view.
bool open_with_fallback(RegistryHive hive, const std::string& key_path, RegistryKey& key) {
    if (open_registry_key(hive, key_path, RegistryView::native, key) == RegistryStatus::success) {
        return true;
    }
    return open_registry_key(hive, key_path, RegistryView::wow64_32, key) ==
           RegistryStatus::success;
}

// The hive whose key holds `value_name` exactly: HKEY_CURRENT_USER first, then
// HKEY_LOCAL_MACHINE; nothing when neither does.
std::optional<RegistryHive> hive_holding(const std::string& key_path,
                                         const std::string& value_name) {
    for (const RegistryHive hive : {RegistryHive::current_user, RegistryHive::local_machine}) {
        if (registry_value_exists(hive, key_path, value_name)) return hive;
    }
    return std::nullopt;
}

std::string hive_name(RegistryHive hive) {
    return hive == RegistryHive::current_user ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

std::string type_name(platform::RegistryType type) {
    using platform::RegistryType;
    switch (type) {
        case RegistryType::none:
            return "REG_NONE";
        case RegistryType::sz:
            return "REG_SZ";
        case RegistryType::expand_sz:
            return "REG_EXPAND_SZ";
        case RegistryType::binary:
            return "REG_BINARY";
        case RegistryType::dword:
            return "REG_DWORD";
        case RegistryType::dword_big_endian:
            return "REG_DWORD_BIG_ENDIAN";
        case RegistryType::link:
            return "REG_LINK";
        case RegistryType::multi_sz:
            return "REG_MULTI_SZ";
        case RegistryType::qword:
            return "REG_QWORD";
    }
    return "type " + std::to_string(static_cast<std::uint32_t>(type));
}

}  // namespace

std::uint32_t registry_value_count(const RegistryKey& key) {
    std::uint32_t count = 0;
    if (key.value_count(count) != RegistryStatus::success) return 0;
    return count;
}

bool registry_value_exists(RegistryHive hive, const std::string& key_path,
                           const std::string& value_name) {
    RegistryKey key;
    if (!open_with_fallback(hive, key_path, key)) return false;
    std::string name;
    for (std::uint32_t index = 0; index < registry_value_count(key); ++index) {
        if (key.enum_value_name(index, name) != RegistryStatus::success) continue;
        if (name == value_name) return true;
    }
    return false;
}

std::uint32_t read_registry_dword(const std::string& key_path, const std::string& value_name,
                                  std::uint32_t default_value) {
    const std::optional<RegistryHive> hive = hive_holding(key_path, value_name);
    if (!hive) return default_value;

    RegistryKey key;
    if (!open_with_fallback(*hive, key_path, key)) return default_value;
    unsigned char bytes[4] = {0, 0, 0, 0};
    std::uint32_t size = sizeof bytes;
    if (key.query_value(value_name, nullptr, bytes, &size) != RegistryStatus::success) {
        return default_value;
    }
    // Little-endian, as a DWORD lies in memory on the machines the file format comes from.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

namespace {

// The value `value_name` as read_registry_dword() finds it: its hive, its key (open), its
// type and the size of its data. Nothing when it is missing.
struct FoundValue {
    RegistryHive hive;
    RegistryKey key;
    platform::RegistryType type = platform::RegistryType::none;
    std::uint32_t size = 0;
};

std::optional<FoundValue> find_value(const std::string& key_path, const std::string& value_name) {
    const std::optional<RegistryHive> hive = hive_holding(key_path, value_name);
    if (!hive) return std::nullopt;
    FoundValue found{*hive, {}};
    if (!open_with_fallback(*hive, key_path, found.key) ||
        found.key.query_value(value_name, &found.type, nullptr, &found.size) !=
            RegistryStatus::success) {
        return std::nullopt;
    }
    return found;
}

// `the value "<name>" of [<hive>\<key path>] in <registry file>`, the start of every note.
std::string value_label(RegistryHive hive, const std::string& key_path,
                        const std::string& value_name) {
    return "the value \"" + value_name + "\" of [" + hive_name(hive) + "\\" + key_path + "] in " +
           platform::registry_file_path();
}

// Why `value_name` is missing when its line under the key (HKEY_CURRENT_USER first) could not
// be read; nothing when no such line is there.
std::optional<std::string> unreadable_line_note(const std::string& key_path,
                                                const std::string& value_name) {
    for (const RegistryHive hive : {RegistryHive::current_user, RegistryHive::local_machine}) {
        RegistryKey key;
        platform::UnreadableLine line;
        if (!open_with_fallback(hive, key_path, key) ||
            key.query_unreadable_line(value_name, line) != RegistryStatus::success) {
            continue;
        }
        return value_label(hive, key_path, value_name) + " cannot be read from line " +
               std::to_string(line.line_number) + ", " + line.text + ": " + line.reason;
    }
    return std::nullopt;
}

// What is wrong with `value_name` when it is not of `type` with a size `size_fits` accepts,
// or when its line could not be read: the sentence of unusable_dword_note, ending in
// `not_what`.
template <typename SizeFits>
std::optional<std::string> unusable_value_note(const std::string& key_path,
                                               const std::string& value_name,
                                               platform::RegistryType wanted, SizeFits size_fits,
                                               const std::string& not_what) {
    const std::optional<FoundValue> found = find_value(key_path, value_name);
    if (!found) return unreadable_line_note(key_path, value_name);
    if (found->type == wanted && size_fits(found->size)) return std::nullopt;
    return value_label(found->hive, key_path, value_name) + " holds " + type_name(found->type) +
           " data of " + std::to_string(found->size) + " bytes, " + not_what;
}

}  // namespace

std::optional<std::string> unusable_dword_note(const std::string& key_path,
                                               const std::string& value_name) {
    return unusable_value_note(
        key_path, value_name, platform::RegistryType::dword,
        [](std::uint32_t size) { return size == 4; }, "not a REG_DWORD number");
}

std::optional<std::string> unusable_sz_note(const std::string& key_path,
                                            const std::string& value_name) {
    return unusable_value_note(
        key_path, value_name, platform::RegistryType::sz, [](std::uint32_t) { return true; },
        "not a REG_SZ text");
}

DwordSetting read_dword_setting(const std::string& key_path, const std::string& value_name,
                                std::uint32_t fallback) {
    DwordSetting setting{fallback, unusable_dword_note(key_path, value_name)};
    if (!setting.problem) setting.value = read_registry_dword(key_path, value_name, fallback);
    return setting;
}

std::optional<std::string> read_text_setting(const std::string& key_path,
                                             const std::string& value_name,
                                             const std::string& otherwise,
                                             std::vector<std::string>& problems) {
    if (const auto problem = unusable_sz_note(key_path, value_name)) {
        problems.push_back(*problem + "; " + otherwise);
        return std::nullopt;
    }
    std::optional<std::string> text = read_registry_sz(key_path, value_name);
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::optional<std::uint16_t> read_listener_port(const std::string& key_path,
                                                const std::string& value_name,
                                                const std::string& otherwise,
                                                std::vector<std::string>& problems) {
    const DwordSetting port = read_dword_setting(key_path, value_name, 0);
    if (port.problem) {
        problems.push_back(*port.problem + "; " + otherwise);
        return std::nullopt;
    }
    if (port.value > 0xFFFF) {
        problems.push_back("the value \"" + value_name + "\" is " + std::to_string(port.value) +
                           ", beyond the highest port 65535; " + otherwise);
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port.value);
}

std::optional<RegistryData> read_registry_value(const std::string& key_path,
                                                const std::string& value_name) {
    std::optional<FoundValue> found = find_value(key_path, value_name);
    if (!found) return std::nullopt;
    RegistryData data{found->type, std::vector<unsigned char>(found->size),
                      value_label(found->hive, key_path, value_name)};
    std::uint32_t size = found->size;
    if (found->key.query_value(value_name, nullptr, data.bytes.data(), &size) !=
        RegistryStatus::success) {
        return std::nullopt;
    }
    data.bytes.resize(size);
    return data;
}

bool registry_key_exists(const std::string& key_path) {
    RegistryKey key;
    return open_with_fallback(RegistryHive::current_user, key_path, key) ||
           open_with_fallback(RegistryHive::local_machine, key_path, key);
}

std::optional<std::string> missing_key_note(const std::string& key_path) {
    if (registry_key_exists(key_path)) return std::nullopt;
    const std::string file = platform::registry_file_path();
    // "Software\\": the instance without a name, which no key header can name.
    if (key_path.find("\\\\") != std::string::npos) {
        return "the instance without a name has no key of its own in " + file;
    }
    if (const auto problem = platform::registry_file_problem()) {
        return "the registry file " + file + " " + *problem;
    }
    return "there is no key [HKEY_LOCAL_MACHINE\\" + key_path + "] in " + file +
           " (nor under HKEY_CURRENT_USER)";
}

std::optional<std::string> read_registry_sz(const std::string& key_path,
                                            const std::string& value_name) {
    std::optional<FoundValue> found = find_value(key_path, value_name);
    if (!found || found->type != platform::RegistryType::sz) return std::nullopt;
    std::string data(found->size, '\0');
    std::uint32_t size = found->size;
    if (found->key.query_value(value_name, nullptr, data.data(), &size) !=
        RegistryStatus::success) {
        return std::nullopt;
    }
    data.resize(size);
    return platform::registry_sz_text(data);
}
