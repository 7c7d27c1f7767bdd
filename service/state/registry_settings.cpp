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
    std::optional<RegistryHive> hive;
    if (registry_value_exists(RegistryHive::current_user, key_path, value_name)) {
        hive = RegistryHive::current_user;
    } else if (registry_value_exists(RegistryHive::local_machine, key_path, value_name)) {
        hive = RegistryHive::local_machine;
    } else {
        return default_value;
    }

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
