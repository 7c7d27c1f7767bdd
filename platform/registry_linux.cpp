#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/registry.h"
#include "platform/system_paths.h"
#include "platform/text.h"

namespace platform {

namespace detail {

struct RegistryValue {
    std::string name;  // as written in the file
    std::u32string folded_name;
    RegistryType type = RegistryType::none;
    std::vector<unsigned char> data;
};

struct RegistryKeyData {
    std::vector<RegistryValue> values;  // in the file's order
    // The unreadable value lines, each with its folded name; in the file's order.
    std::vector<std::pair<std::u32string, UnreadableLine>> unreadable;
};

}  // namespace detail

namespace {

using detail::RegistryKeyData;
using detail::RegistryValue;

// Windows refuses value names longer than this many UTF-16 units; such lines are skipped.
constexpr std::size_t kMaxValueNameUnits = 16383;

// ---- text -------------------------------------------------------------------------------

// UTF-16LE bytes (without the byte-order mark) to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    auto unit_at = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t unit = unit_at(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
            const char16_t low = unit_at(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : unit);
    }
    return out;
}

// REG_SZ data: the text as UTF-16LE followed by a two-byte terminator.
std::vector<unsigned char> to_reg_sz(std::string_view text) {
    std::vector<unsigned char> out;
    auto push_unit = [&](char32_t unit) {
        out.push_back(static_cast<unsigned char>(unit & 0xFF));
        out.push_back(static_cast<unsigned char>((unit >> 8) & 0xFF));
    };
    for (char32_t code : decode_stored_text(text)) {
        if (code >= 0x10000) {
            push_unit(0xD800 + ((code - 0x10000) >> 10));
            push_unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            push_unit(code);
        }
    }
    push_unit(0);
    return out;
}

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (char32_t code : decode_stored_text(text)) units += code >= 0x10000 ? 2 : 1;
    return units;
}

// Upper-cases the letters whose case Windows ignores in names that people commonly write:
// ASCII, Latin-1, Latin Extended-A, basic Greek and Cyrillic.
char32_t fold_case(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c < 0x80) return c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Pairs alternate upper/lower; the run 0x139..0x148 and 0x179..0x17E start odd.
        const bool odd_start = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        if (odd_start ? (c % 2 == 0) : (c % 2 == 1)) return c - 1;
        return c;
    }
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
    if (c == 0x3C2) return 0x3A3;  // final sigma
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

std::u32string fold(std::string_view text) {
    std::u32string out = decode_stored_text(text);
    for (char32_t& c : out) c = fold_case(c);
    return out;
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool starts_with_folded(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (fold_case(static_cast<unsigned char>(text[i])) !=
            fold_case(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// ---- key paths ----------------------------------------------------------------------------

// Splits a backslash-separated path into segments; nullopt when a segment is empty.
std::optional<std::vector<std::u32string>> split_key_path(std::string_view path) {
    std::vector<std::u32string> segments;
    if (path.empty()) return segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('\\', start);
        const std::string_view segment = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment.empty()) return std::nullopt;
        segments.push_back(fold(segment));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return segments;
}

// A folded key path joined with '\' (which folds to itself), usable as a map key.
std::u32string join(const std::vector<std::u32string>& segments) {
    std::u32string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) out.push_back(U'\\');
        out += segments[i];
    }
    return out;
}

// The 32-bit view: Software\X becomes Software\WOW6432Node\X (unless already there).
void redirect_to_32bit_view(std::vector<std::u32string>& segments) {
    static const std::u32string software = fold("Software");
    static const std::u32string wow = fold("WOW6432Node");
    if (segments.empty() || segments[0] != software) return;
    if (segments.size() > 1 && segments[1] == wow) return;
    segments.insert(segments.begin() + 1, wow);
}

// ---- the file -----------------------------------------------------------------------------

struct ParsedRegistry {
    // Keyed by hive, then by the folded full key path.
    std::map<std::u32string, RegistryKeyData> keys[2];
};

// The file's text in UTF-8, or nothing with `problem` (may be null) saying why (the end of a
// sentence about the file).
std::optional<std::string> read_file_text(const std::string& path, std::string* problem) {
    const auto fail = [problem](std::string why) {
        if (problem != nullptr) *problem = std::move(why);
        return std::nullopt;
    };
    // C stdio rather than a stream: a read error (a folder in the file's place, say) is a
    // status to look at, not an exception that would escape a lookup.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
    if (!in) {
        if (errno == ENOENT) return fail("does not exist");
        return fail(std::string("cannot be read: ") + std::strerror(errno));
    }
    std::string bytes;
    char chunk[8192];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, in.get())) > 0) bytes.append(chunk, got);
    if (std::ferror(in.get())) return fail(std::string("cannot be read: ") + std::strerror(errno));
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
        return utf16le_to_utf8(std::string_view(bytes).substr(2));
    }
    // UTF-16LE saved without its mark: a NUL byte never occurs in UTF-8 text.
    if (bytes.size() >= 2 && byte(0) != 0 && byte(1) == 0) return utf16le_to_utf8(bytes);
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    if (bytes.find('\0') != std::string::npos) return fail("is not text in UTF-8 or UTF-16LE");
    return bytes;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::optional<int> hive_index(std::string_view name) {
    const std::u32string folded = fold(name);
    if (folded == fold("HKEY_LOCAL_MACHINE") || folded == fold("HKLM")) return 0;
    if (folded == fold("HKEY_CURRENT_USER") || folded == fold("HKCU")) return 1;
    return std::nullopt;
}

// Reads a quoted string starting at text[0] == '"', undoing \\ and \" escapes. Returns the
// text and advances `text` past the closing quote; nullopt when the quote is not closed.
std::optional<std::string> read_quoted(std::string_view& text) {
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            out.push_back(text[++i]);
        } else if (text[i] == '"') {
            text.remove_prefix(i + 1);
            return out;
        } else {
            out.push_back(text[i]);
        }
    }
    return std::nullopt;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "01,2f, ab" to bytes; each item one or two hex digits. Empty text is no bytes.
std::optional<std::vector<unsigned char>> parse_hex_bytes(std::string_view text) {
    std::vector<unsigned char> out;
    text = trim(text);
    if (text.empty()) return out;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        if (item.empty() || item.size() > 2) return std::nullopt;
        int value = 0;
        for (char c : item) {
            const int digit = hex_digit(c);
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        out.push_back(static_cast<unsigned char>(value));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

struct ParsedData {
    RegistryType type;
    std::vector<unsigned char> bytes;
};

// The part after '=': "text", dword:..., hex:..., hex(N):... (continuations already joined).
// Nothing, with `why` saying what is wrong, when the data is of no form the file allows.
std::optional<ParsedData> parse_data(std::string_view text, std::string& why) {
    const auto fail = [&why](const char* reason) {
        why = reason;
        return std::nullopt;
    };
    constexpr const char* kHexBytes =
        "takes bytes of one or two hexadecimal digits, separated by commas";
    text = trim(text);
    if (!text.empty() && text.front() == '"') {
        auto rest = text;
        auto value = read_quoted(rest);
        if (!value) return fail("the closing quote of the text is missing");
        if (!trim(rest).empty()) return fail("something follows the closing quote of the text");
        return ParsedData{RegistryType::sz, to_reg_sz(*value)};
    }
    if (starts_with_folded(text, "dword:")) {
        constexpr const char* kDigits = "dword: takes 1 to 8 hexadecimal digits (0-9, a-f)";
        const std::string_view digits = trim(text.substr(6));
        if (digits.empty() || digits.size() > 8) return fail(kDigits);
        std::uint32_t value = 0;
        for (char c : digits) {
            const int digit = hex_digit(c);
            if (digit < 0) return fail(kDigits);
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        std::vector<unsigned char> bytes(4);
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
        return ParsedData{RegistryType::dword, std::move(bytes)};
    }
    if (starts_with_folded(text, "hex:")) {
        auto bytes = parse_hex_bytes(text.substr(4));
        if (!bytes) return fail((std::string("hex: ") + kHexBytes).c_str());
        return ParsedData{RegistryType::binary, std::move(*bytes)};
    }
    if (starts_with_folded(text, "hex(")) {
        const std::size_t close = text.find("):");
        const auto bad_type = [&] { return fail("hex(N): needs a type number N in hexadecimal"); };
        if (close == std::string_view::npos || close == 4 || close > 12) return bad_type();
        std::uint32_t type = 0;
        for (char c : text.substr(4, close - 4)) {
            const int digit = hex_digit(c);
            if (digit < 0) return bad_type();
            type = type * 16 + static_cast<std::uint32_t>(digit);
        }
        auto bytes = parse_hex_bytes(text.substr(close + 2));
        if (!bytes) return fail((std::string("hex(N): ") + kHexBytes).c_str());
        return ParsedData{static_cast<RegistryType>(type), std::move(*bytes)};
    }
    return fail("the data is none of \"text\", dword:, hex: and hex(N):");
}

// Drops the unreadable line of the value with the folded name `folded`, if any.
void forget_unreadable(RegistryKeyData& key, const std::u32string& folded) {
    std::erase_if(key.unreadable, [&](const auto& entry) { return entry.first == folded; });
}

void set_value(RegistryKeyData& key, std::string name, ParsedData data) {
    std::u32string folded = fold(name);
    forget_unreadable(key, folded);
    auto existing = std::find_if(key.values.begin(), key.values.end(),
                                 [&](const RegistryValue& v) { return v.folded_name == folded; });
    if (existing != key.values.end()) {
        existing->type = data.type;
        existing->data = std::move(data.bytes);
        return;
    }
    key.values.push_back(
        RegistryValue{std::move(name), std::move(folded), data.type, std::move(data.bytes)});
}

void remove_value(RegistryKeyData& key, std::string_view name) {
    const std::u32string folded = fold(name);
    forget_unreadable(key, folded);
    std::erase_if(key.values, [&](const RegistryValue& v) { return v.folded_name == folded; });
}

void remove_key_tree(std::map<std::u32string, RegistryKeyData>& keys, const std::u32string& path) {
    const std::u32string prefix = path + U'\\';
    std::erase_if(keys, [&](const auto& entry) {
        return entry.first == path || entry.first.rfind(prefix, 0) == 0;
    });
}

ParsedRegistry parse_registry(std::string_view text) {
    ParsedRegistry registry;
    RegistryKeyData* current = nullptr;  // null: outside a key, or under a skipped header
    const std::vector<std::string_view> lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = trim(lines[i]);
        if (line.empty() || line.front() == ';') continue;

        if (line.front() == '[') {
            current = nullptr;
            if (line.back() != ']') continue;
            std::string_view inside = line.substr(1, line.size() - 2);
            const bool removal = !inside.empty() && inside.front() == '-';
            if (removal) inside.remove_prefix(1);
            if (!inside.empty() && inside.back() == '\\') inside.remove_suffix(1);
            const std::size_t slash = inside.find('\\');
            const auto hive = hive_index(inside.substr(0, slash));
            if (!hive) continue;
            const auto segments = split_key_path(
                slash == std::string_view::npos ? std::string_view{} : inside.substr(slash + 1));
            if (!segments) continue;
            const std::u32string path = join(*segments);
            if (removal) {
                remove_key_tree(registry.keys[*hive], path);
            } else {
                current = &registry.keys[*hive][path];
            }
            continue;
        }

        // A value line: "name"=data or @=data.
        const auto line_number = static_cast<std::uint32_t>(i + 1);
        std::string_view rest = line;
        std::string name;
        if (rest.front() == '@') {
            rest.remove_prefix(1);
        } else if (rest.front() == '"') {
            auto quoted = read_quoted(rest);
            if (!quoted) continue;
            name = std::move(*quoted);
        } else {
            continue;
        }
        rest = trim(rest);
        if (rest.empty() || rest.front() != '=') continue;
        rest = trim(rest.substr(1));

        // Hex data may continue on following lines, each but the last ending in a backslash.
        std::string data_text(rest);
        if (starts_with_folded(rest, "hex")) {
            while (!data_text.empty() && data_text.back() == '\\' && i + 1 < lines.size()) {
                data_text.pop_back();
                data_text += trim(lines[++i]);
            }
        }
        if (current == nullptr) continue;
        if (utf16_units(name) > kMaxValueNameUnits) continue;
        if (data_text == "-") {
            remove_value(*current, name);
            continue;
        }
        std::string why;
        auto data = parse_data(data_text, why);
        if (!data) {
            std::u32string folded = fold(name);
            forget_unreadable(*current, folded);
            current->unreadable.emplace_back(
                std::move(folded),
                UnreadableLine{std::move(name), line_number, std::string(line), std::move(why)});
            continue;
        }
        set_value(*current, std::move(name), std::move(*data));
    }
    return registry;
}

}  // namespace

// ---- RegistryKey --------------------------------------------------------------------------

RegistryKey::~RegistryKey() = default;

void RegistryKey::close() noexcept {
    data_.reset();
}

RegistryStatus RegistryKey::query_value(std::string_view name, RegistryType* type, void* data,
                                        std::uint32_t* size) const {
    if (!data_) return RegistryStatus::invalid_handle;
    const std::u32string folded = fold(name);
    const auto& values = data_->values;
    const auto found = std::find_if(values.begin(), values.end(), [&](const RegistryValue& v) {
        return v.folded_name == folded;
    });
    if (found == values.end()) return RegistryStatus::not_found;
    if (type != nullptr) *type = found->type;
    const auto needed = static_cast<std::uint32_t>(found->data.size());
    if (data == nullptr) {
        *size = needed;
        return RegistryStatus::success;
    }
    if (*size < needed) {
        *size = needed;
        return RegistryStatus::more_data;
    }
    if (needed != 0) std::memcpy(data, found->data.data(), needed);
    *size = needed;
    return RegistryStatus::success;
}

RegistryStatus RegistryKey::enum_value_name(std::uint32_t index, std::string& name) const {
    if (!data_) return RegistryStatus::invalid_handle;
    if (index >= data_->values.size()) return RegistryStatus::no_more_items;
    name = data_->values[index].name;
    return RegistryStatus::success;
}

RegistryStatus RegistryKey::value_count(std::uint32_t& count) const {
    if (!data_) return RegistryStatus::invalid_handle;
    count = static_cast<std::uint32_t>(data_->values.size());
    return RegistryStatus::success;
}

RegistryStatus RegistryKey::query_unreadable_line(std::string_view name,
                                                  UnreadableLine& line) const {
    if (!data_) return RegistryStatus::invalid_handle;
    const std::u32string folded = fold(name);
    for (const auto& [folded_name, unreadable] : data_->unreadable) {
        if (folded_name != folded) continue;
        line = unreadable;
        return RegistryStatus::success;
    }
    return RegistryStatus::not_found;
}

std::string registry_file_path() {
    return system_path("/etc/quorvane/registry.reg").string();
}

std::optional<std::string> registry_file_problem() {
    std::string problem;
    if (read_file_text(registry_file_path(), &problem)) return std::nullopt;
    return problem;
}

RegistryStatus open_registry_key(RegistryHive hive, std::string_view subkey, RegistryView view,
                                 RegistryKey& key) {
    key.close();
    if (!subkey.empty() && subkey.back() == '\\') subkey.remove_suffix(1);
    auto segments = split_key_path(subkey);
    if (!segments) return RegistryStatus::bad_path;
    if (view == RegistryView::wow64_32) redirect_to_32bit_view(*segments);

    const auto text = read_file_text(registry_file_path(), nullptr);
    if (!text) return RegistryStatus::not_found;
    ParsedRegistry registry = parse_registry(*text);
    auto& keys = registry.keys[hive == RegistryHive::local_machine ? 0 : 1];

    const std::u32string path = join(*segments);
    auto found = keys.find(path);
    if (found != keys.end()) {
        key.data_ = std::make_shared<const RegistryKeyData>(std::move(found->second));
        return RegistryStatus::success;
    }
    // An ancestor of a key that has a header exists too, without values of its own. The hive
    // itself exists once the file names any key in it.
    const std::u32string prefix = path.empty() ? path : path + U'\\';
    const bool ancestor = std::any_of(keys.begin(), keys.end(), [&](const auto& entry) {
        return entry.first.rfind(prefix, 0) == 0;
    });
    if (!ancestor) return RegistryStatus::not_found;
    key.data_ = std::make_shared<const RegistryKeyData>();
    return RegistryStatus::success;
}

std::string registry_sz_text(std::string_view data) {
    std::size_t end = 0;
    while (end + 1 < data.size() && (data[end] != '\0' || data[end + 1] != '\0')) end += 2;
    return utf16le_to_utf8(data.substr(0, end));
}

}  // namespace platform
