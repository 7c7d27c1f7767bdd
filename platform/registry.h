#pragma once
// The system registry, read from one text file in regedit's export format:
// $QUORVANE_ROOT/etc/quorvane/registry.reg (see platform/system_paths.h for the root).
//
//     Windows Registry Editor Version 5.00
//
//     [HKEY_LOCAL_MACHINE\Software\Demo]
//     "Port"=dword:000020fb
//
// The file:
// - UTF-16LE with a byte-order mark, or UTF-8 (with or without one); CRLF or LF line ends.
//   A file without a byte-order mark whose second byte is 0 (text saved as UTF-16LE without
//   one) is read as UTF-16LE too: UTF-8 text never holds a NUL byte.
//   The header line is expected first; a file without it is read all the same.
// - Key headers "[HIVE\path]" name their hive: HKEY_LOCAL_MACHINE (or HKLM) and
//   HKEY_CURRENT_USER (or HKCU, the account the service runs under). A key exists when it has
//   a header of its own or is an ancestor of one. "[-HIVE\path]" removes a key and its subkeys
//   read so far, as an import would.
// - Values: "name"=... or @=... (the unnamed value), with \\ and \" escaped inside quotes.
//     "text"              REG_SZ: stored as UTF-16LE with a two-byte terminator, so "8443"
//                         is 10 bytes of data, exactly as on Windows
//     dword:0000001f      REG_DWORD: 4 bytes, little-endian
//     hex:01,02,...       REG_BINARY
//     hex(b):...          REG_QWORD; hex(N):... any type N (hexadecimal), bytes as given
//     -                   removes the value read so far
//   Hex data may continue over several lines, each ending in a backslash. A value named
//   twice in one key keeps its place and takes the later data.
// - Lines starting with ';' are comments. A line that cannot be read (an unknown hive, a
//   value outside any key, bad hex, a missing quote, ...) is skipped, never fatal; values
//   under a skipped key header are skipped with it. A value line of a key whose name can be
//   read but whose data cannot (dword:8443x) is kept with its key as an unreadable line, so
//   that a reader can say why the value is missing (RegistryKey::query_unreadable_line).
// - A missing or unreadable file holds no keys.
//
// Lookup follows Windows: key paths and value names are found without regard to letter
// case (ASCII and the common European alphabets: Latin-1, Latin Extended-A, Greek,
// Cyrillic), while enumeration returns names exactly as written in the file. The 32-bit
// view maps "Software\X" to "Software\WOW6432Node\X" in both hives, as an export shows it.
//
// The file is read afresh by every open_registry_key(); an open key is a snapshot of its
// values at that moment, so enumerating it is stable while the file changes underneath.
//
// Thread safety: any thread may open keys; one RegistryKey object must not be used by two
// threads at once (as with any object). Nothing here throws except std::bad_alloc.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class RegistryHive { local_machine, current_user };

// Which view of the registry a key is opened in: the native (64-bit) one, or the 32-bit view
// that redirects Software\X to Software\WOW6432Node\X.
enum class RegistryView { native, wow64_32 };

// Results, numbered as Windows' error codes so that they read the same in messages.
enum class RegistryStatus : std::uint32_t {
    success = 0,
    not_found = 2,        // ERROR_FILE_NOT_FOUND: no such key or value
    invalid_handle = 6,   // ERROR_INVALID_HANDLE: the key is not open
    bad_path = 161,       // ERROR_BAD_PATHNAME: an empty segment in a key path
    more_data = 234,      // ERROR_MORE_DATA: the caller's buffer is too small
    no_more_items = 259,  // ERROR_NO_MORE_ITEMS: enumeration index past the last value
};

// Value types, numbered as Windows' REG_* constants. Other numbers occur through hex(N).
enum class RegistryType : std::uint32_t {
    none = 0,
    sz = 1,
    expand_sz = 2,
    binary = 3,
    dword = 4,
    dword_big_endian = 5,
    link = 6,
    multi_sz = 7,
    qword = 11,
};

// A value line of a key whose data could not be read: skipped as an import would skip it,
// and kept so that a caller can say why the value is missing. A later line of the same key
// that sets or removes the value drops it.
struct UnreadableLine {
    std::string name;               // the value's name as written
    std::uint32_t line_number = 0;  // of the line in the file, counted from 1
    std::string text;               // the line as written, without surrounding blanks
    std::string reason;             // why its data cannot be read, e.g. "dword: takes 1 to 8 ..."
};

namespace detail {
struct RegistryKeyData;
}

// An open key: move-only, closed by its destructor or by close(). A default-constructed key
// is closed; every query on a closed key returns invalid_handle.
class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(RegistryKey&&) noexcept = default;
    RegistryKey& operator=(RegistryKey&&) noexcept = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey();

    bool is_open() const noexcept { return data_ != nullptr; }
    void close() noexcept;

    // Reads the value `name` (found without regard to case; "" is the unnamed value) with
    // Windows' size rule. `type` (may be null) receives the value's type. `size` is in/out:
    // on entry the capacity of `data` in bytes, on return the size of the value's data.
    // - data == nullptr: only the size (and type) are reported; success.
    // - *size smaller than the data: nothing is copied, *size is set to the data's size,
    //   more_data is returned.
    // - otherwise the data is copied, *size set to its size; success.
    // A missing value gives not_found and leaves *size alone. `size` must not be null.
    RegistryStatus query_value(std::string_view name, RegistryType* type, void* data,
                               std::uint32_t* size) const;

    // The name of the value at `index`, exactly as written in the file, in the file's order.
    // Returns no_more_items when index >= the number of values.
    RegistryStatus enum_value_name(std::uint32_t index, std::string& name) const;

    // The number of values the key holds.
    RegistryStatus value_count(std::uint32_t& count) const;

    // The unreadable line (see UnreadableLine) of the value `name`, found without regard to
    // case; not_found when the key has none for it.
    RegistryStatus query_unreadable_line(std::string_view name, UnreadableLine& line) const;

private:
    friend RegistryStatus open_registry_key(RegistryHive, std::string_view, RegistryView,
                                            RegistryKey&);
    std::shared_ptr<const detail::RegistryKeyData> data_;
};

// Opens `subkey` (backslash-separated, found without regard to case; one trailing backslash is
// allowed; "" opens the hive itself) of `hive` for reading, in `view`. On success `key` holds
// the open key (closing whatever it held before); otherwise `key` is closed and not_found
// (no such key, or no readable file) or bad_path (an empty segment such as "a\\b") is returned.
RegistryStatus open_registry_key(RegistryHive hive, std::string_view subkey, RegistryView view,
                                 RegistryKey& key);

// The text of REG_SZ data as query_value() gives it (UTF-16LE, ending at its first two-byte
// terminator or at the end of `data`) in UTF-8; a lone surrogate becomes U+FFFD. Pure.
std::string registry_sz_text(std::string_view data);

// The registry file: system_path("/etc/quorvane/registry.reg").
std::string registry_file_path();

// Why the registry file holds no keys because of the file itself, as the end of a sentence
// about it: "does not exist", "cannot be read: Permission denied", "is not text in UTF-8 or
// UTF-16LE". Nothing when it can be read (whatever keys it holds). Any thread.
std::optional<std::string> registry_file_problem();

}  // namespace platform
