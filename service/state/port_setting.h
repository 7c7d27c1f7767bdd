#pragma once
// The "Port" setting of an instance, as the service takes it: the TCP port its server listens
// on, and a note for the administrator whenever that port is not one the setting names
// plainly.
//
//   "Port"=dword:000020fb        port 8443, no note
//   no key, no value             port 0 (the system chooses one), note `missing`
//   dword:0, above 65535         port 0, note `unusable` (the low 16 bits of a larger number
//                                might be another instance's port)
//   a line that cannot be read   port 0, note `unusable` (e.g. dword:8443x)
//   text or more than 4 bytes    port 0, note `unusable` ("Port"="8443" is text, not bytes)
//   other data of up to 4 bytes  the number its bytes make (little-endian), note
//                                `from_bytes` (hex:fb,20,00,00 keeps serving 8443)

#include <cstdint>
#include <optional>
#include <string>

struct PortSetting {
    enum class Note { none, missing, unusable, from_bytes };

    std::uint16_t port = 0;  // 0: the system chooses
    Note note = Note::none;
    // With a note: why, as the end of a sentence naming the registry file, the key and the
    // value (see registry_settings.h).
    std::string why;

    bool operator==(const PortSetting&) const = default;
};

// Reads "Port" under `key_path` ("Software\<instance name>\", or "Software\\" for the
// instance without a name). Any thread; throws only std::bad_alloc.
PortSetting read_port_setting(const std::string& key_path);

// The warning entry for a setting with a note, once the server listens on `served_port`:
// what is wrong, the port served instead, and how to write the value. Nothing without a
// note. Pure.
std::optional<std::string> port_warning(const PortSetting& setting, unsigned served_port);
