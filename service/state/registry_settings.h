#pragma once
// The service's settings in the registry: the key "Software\<instance name>\" under
// HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE (see platform/registry.h for the file behind it).
//
// All functions may be called from any thread; they open their own keys and never throw
// except std::bad_alloc. Missing keys, values and unreadable files are not errors here: they
// give the default, false or 0.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

// The 32-bit value `value_name` under `key_path`, or `default_value`.
//
// The hive is HKEY_CURRENT_USER when registry_value_exists() finds the value there (name
// spelt exactly, case included), else HKEY_LOCAL_MACHINE when it finds it there, else the
// default is returned. The key is opened in the native view, then in the 32-bit view. The
// value is read into a 4-byte buffer without looking at its type: data longer than 4 bytes
// (a REG_SZ of two or more characters, say) gives the default; shorter data fills the low
// bytes of a zeroed number.
std::uint32_t read_registry_dword(const std::string& key_path, const std::string& value_name,
                                  std::uint32_t default_value);

// What is wrong with the value `value_name` that read_registry_dword() finds under
// `key_path` when it is not a REG_DWORD of 4 bytes: one sentence naming the registry file,
// the hive and key, the value, its type and its size, e.g. `the value "Port" of
// [HKEY_LOCAL_MACHINE\Software\Demo\] in /etc/quorvane/registry.reg holds REG_SZ data of 10
// bytes, not a REG_DWORD number`. When the value is missing because its line could not be
// read (platform::UnreadableLine), the sentence names the line and why, e.g. `the value "Port"
// of [...] in ... cannot be read from line 4, "Port"=dword:8443x: dword: takes 1 to 8
// hexadecimal digits (0-9, a-f)`. Nothing when the value is missing otherwise or a proper
// REG_DWORD.
std::optional<std::string> unusable_dword_note(const std::string& key_path,
                                               const std::string& value_name);

// A REG_DWORD setting as the service takes it: the number read_registry_dword() finds, or
// `fallback` when the value is missing, or when it exists but is no REG_DWORD of 4 bytes
// (then `problem` holds unusable_dword_note's sentence), so that a value of the wrong type
// never counts as whatever its bytes make.
struct DwordSetting {
    std::uint32_t value = 0;
    std::optional<std::string> problem;
};
DwordSetting read_dword_setting(const std::string& key_path, const std::string& value_name,
                                std::uint32_t fallback);

// The REG_SZ value `value_name` under `key_path` (hive and view found as for
// read_registry_dword) in UTF-8, up to its terminator; nothing when the value is missing or of
// another type.
std::optional<std::string> read_registry_sz(const std::string& key_path,
                                            const std::string& value_name);

// What is wrong with the value `value_name` under `key_path` when it exists and is not a
// REG_SZ: the sentence of unusable_dword_note, ending "not a REG_SZ text", or the one about
// its unreadable line. Nothing when the value is missing otherwise or a REG_SZ.
std::optional<std::string> unusable_sz_note(const std::string& key_path,
                                            const std::string& value_name);

// A REG_SZ setting that replaces a default: its text when the value is a REG_SZ that is not
// empty; nothing otherwise. When the value exists but is no REG_SZ, `problems` gets
// unusable_sz_note's sentence followed by "; " and `otherwise` (what the service does
// instead, e.g. "the endpoint listens on 127.0.0.1").
std::optional<std::string> read_text_setting(const std::string& key_path,
                                             const std::string& value_name,
                                             const std::string& otherwise,
                                             std::vector<std::string>& problems);

// The TCP port (REG_DWORD) of a listener the service runs only when it is set: the port, 0
// when the value is missing; nothing when the value is no REG_DWORD or beyond port 65535,
// and `problems` then gets a sentence saying so followed by "; " and `otherwise` (e.g. "no
// metrics endpoint runs").
std::optional<std::uint16_t> read_listener_port(const std::string& key_path,
                                                const std::string& value_name,
                                                const std::string& otherwise,
                                                std::vector<std::string>& problems);

// A value as read_registry_dword() finds it (hive, key, exact name): its type, its data, and
// the label that the notes about it begin with, e.g. `the value "Port" of
// [HKEY_LOCAL_MACHINE\Software\Demo\] in /etc/quorvane/registry.reg`. Nothing when missing.
struct RegistryData {
    platform::RegistryType type = platform::RegistryType::none;
    std::vector<unsigned char> bytes;
    std::string label;
};
std::optional<RegistryData> read_registry_value(const std::string& key_path,
                                                const std::string& value_name);

// Whether the key `key_path` exists under HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE, in the
// native or the 32-bit view.
bool registry_key_exists(const std::string& key_path);

// Why the key `key_path` does not exist, as the end of a sentence: the registry file itself
// (registry_file_problem), the instance without a name (a key path "Software\\"), or `there is
// no key [HKEY_LOCAL_MACHINE\Software\Demo\] in /etc/quorvane/registry.reg (nor under
// HKEY_CURRENT_USER)`. Nothing when it exists.
std::optional<std::string> missing_key_note(const std::string& key_path);

// Whether the key `key_path` of `hive` (native view, else 32-bit view) holds a value named
// exactly `value_name`: same length, same characters, same case. Unlike a query, which
// ignores case, this compares the names as written in the file.
bool registry_value_exists(platform::RegistryHive hive, const std::string& key_path,
                           const std::string& value_name);

// The number of values of the open `key`; 0 when the key cannot tell (not open).
std::uint32_t registry_value_count(const platform::RegistryKey& key);
