// The registry file as the service reads it: encodings, typed values with their data sizes,
// Windows' buffer size rule, lookups without regard to case, the 32-bit view and damaged
// or absent files.

#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

using platform::open_registry_key;
using platform::RegistryHive;
using platform::RegistryKey;
using platform::RegistryStatus;
using platform::RegistryType;
using platform::RegistryView;
using Bytes = std::vector<unsigned char>;

constexpr const char* kHeader = "Windows Registry Editor Version 5.00\n\n";

class RegistryFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("registry");
        root_ = folder_->path();
        setenv("QUORVANE_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_ / "etc/quorvane");
    }
    void TearDown() override {
        unsetenv("QUORVANE_ROOT");
        folder_.reset();
    }

    std::filesystem::path file() const { return root_ / "etc/quorvane/registry.reg"; }

    void write_bytes(const std::string& bytes) const {
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
    }
    // The header, then `body`, as UTF-8 with LF line ends.
    void write(const std::string& body) const { write_bytes(kHeader + body); }

    // Opens HKLM\<path> in the native view and expects success.
    RegistryKey open_lm(const std::string& path) const {
        RegistryKey key;
        EXPECT_EQ(open_registry_key(RegistryHive::local_machine, path, RegistryView::native, key),
                  RegistryStatus::success)
            << path;
        return key;
    }

    static Bytes query(const RegistryKey& key, const std::string& name, RegistryType* type) {
        std::uint32_t size = 0;
        EXPECT_EQ(key.query_value(name, type, nullptr, &size), RegistryStatus::success) << name;
        Bytes data(size);
        EXPECT_EQ(key.query_value(name, type, data.data(), &size), RegistryStatus::success);
        return data;
    }

    static std::vector<std::string> names(const RegistryKey& key) {
        std::vector<std::string> out;
        std::string name;
        for (std::uint32_t i = 0; key.enum_value_name(i, name) == RegistryStatus::success; ++i) {
            out.push_back(name);
        }
        return out;
    }

    std::optional<test_support::TempFolder> folder_;
    std::filesystem::path root_;
};

// UTF-16LE (little-endian code units, with byte-order mark) of UTF-8 text; BMP only.
std::string utf16le_with_bom(const std::string& utf8) {
    std::string out = "\xFF\xFE";
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        char16_t unit = lead;
        if (lead >= 0xE0) {
            unit = static_cast<char16_t>(((lead & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) |
                                         (utf8[i + 2] & 0x3F));
            i += 3;
        } else if (lead >= 0xC0) {
            unit = static_cast<char16_t>(((lead & 0x1F) << 6) | (utf8[i + 1] & 0x3F));
            i += 2;
        } else {
            ++i;
        }
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    return out;
}

std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST_F(RegistryFile, ReadsEveryEncodingAndLineEnd) {
    const std::string content = std::string(kHeader) +
                                "[HKEY_LOCAL_MACHINE\\Software\\Café]\n"
                                "\"Port\"=dword:000020fb\n"
                                "\"Größe\"=\"Zürich\"\n";
    const struct {
        const char* label;
        std::string bytes;
    } encodings[] = {
        {"UTF-8, LF", content},
        {"UTF-8 with BOM, CRLF", "\xEF\xBB\xBF" + with_crlf(content)},
        {"UTF-16LE with BOM, CRLF", utf16le_with_bom(with_crlf(content))},
        // Saved as UTF-16LE without its mark: UTF-8 text never holds the NUL bytes it has.
        {"UTF-16LE without BOM, CRLF", utf16le_with_bom(with_crlf(content)).substr(2)},
    };
    for (const auto& encoding : encodings) {
        SCOPED_TRACE(encoding.label);
        write_bytes(encoding.bytes);
        RegistryKey key = open_lm("Software\\Café");
        EXPECT_EQ(names(key), (std::vector<std::string>{"Port", "Größe"}));
        RegistryType type{};
        EXPECT_EQ(query(key, "Port", &type), (Bytes{0xfb, 0x20, 0, 0}));
        EXPECT_EQ(type, RegistryType::dword);
        EXPECT_EQ(query(key, "Größe", &type),
                  (Bytes{'Z', 0, 0xfc, 0, 'r', 0, 'i', 0, 'c', 0, 'h', 0, 0, 0}));
        EXPECT_EQ(type, RegistryType::sz);
    }
}

TEST_F(RegistryFile, KeepsTypeAndDataOfEachValueKind) {
    const struct {
        const char* line;
        RegistryType type;
        Bytes data;
    } cases[] = {
        {R"("V"=dword:000020fb)", RegistryType::dword, {0xfb, 0x20, 0, 0}},
        {R"("V"=DWORD:1)", RegistryType::dword, {1, 0, 0, 0}},
        {R"("V"="8443")", RegistryType::sz, {'8', 0, '4', 0, '4', 0, '3', 0, 0, 0}},
        {R"("V"="")", RegistryType::sz, {0, 0}},
        {R"("V"="a\"b\\c")", RegistryType::sz, {'a', 0, '"', 0, 'b', 0, '\\', 0, 'c', 0, 0, 0}},
        {R"("V"="😀")", RegistryType::sz, {0x3d, 0xd8, 0x00, 0xde, 0, 0}},
        {R"("V"=hex:de,ad,0,ff)", RegistryType::binary, {0xde, 0xad, 0x00, 0xff}},
        {R"("V"=hex:)", RegistryType::binary, {}},
        {R"("V"=hex(b):70,11,01,00,00,00,00,00)",
         RegistryType::qword,
         {0x70, 0x11, 0x01, 0, 0, 0, 0, 0}},
        {R"("V"=hex(2):25,00,00,00)", RegistryType::expand_sz, {0x25, 0, 0, 0}},
        {"\"V\"=hex(7):61,00,\\\n  00,00,\\\n  00,00",
         RegistryType::multi_sz,
         {0x61, 0, 0, 0, 0, 0}},
        {R"(@="unnamed")",
         RegistryType::sz,
         {'u', 0, 'n', 0, 'n', 0, 'a', 0, 'm', 0, 'e', 0, 'd', 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        write(std::string("[HKEY_LOCAL_MACHINE\\Software\\Demo]\n") + c.line + "\n");
        RegistryKey key = open_lm("Software\\Demo");
        const std::string name = c.line[0] == '@' ? "" : "V";
        RegistryType type{};
        EXPECT_EQ(query(key, name, &type), c.data);
        EXPECT_EQ(type, c.type);
    }
}

TEST_F(RegistryFile, QueryFollowsTheBufferSizeRule) {
    write("[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Long\"=\"8443\"\n\"Short\"=\"5\"\n");
    RegistryKey key = open_lm("Software\\Demo");

    // Too small: nothing copied, the needed size reported.
    unsigned char buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(key.query_value("Long", nullptr, buffer, &size), RegistryStatus::more_data);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xAA, 0xAA, 0xAA, 0xAA}));

    // A one-character string is exactly four bytes and fits.
    size = sizeof buffer;
    EXPECT_EQ(key.query_value("Short", nullptr, buffer, &size), RegistryStatus::success);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{'5', 0, 0, 0}));

    // A missing value leaves the size alone.
    size = 4;
    EXPECT_EQ(key.query_value("Absent", nullptr, buffer, &size), RegistryStatus::not_found);
    EXPECT_EQ(size, 4u);
}

TEST_F(RegistryFile, FindsNamesWithoutRegardToCaseButEnumeratesThemAsWritten) {
    write("[hkey_local_machine\\SOFTWARE\\ÉCOLE]\n\"PoRt\"=dword:00000001\n\"Ωmega\"=dword:2\n");
    RegistryKey key = open_lm("software\\école\\");
    EXPECT_EQ(names(key), (std::vector<std::string>{"PoRt", "Ωmega"}));
    RegistryType type{};
    EXPECT_EQ(query(key, "port", &type), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(query(key, "ωMEGA", &type), (Bytes{2, 0, 0, 0}));
    std::uint32_t count = 0;
    EXPECT_EQ(key.value_count(count), RegistryStatus::success);
    EXPECT_EQ(count, 2u);
    std::string name;
    EXPECT_EQ(key.enum_value_name(2, name), RegistryStatus::no_more_items);
}

TEST_F(RegistryFile, OpensKeysByHiveAndView) {
    write(
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Only32]\n\"V\"=dword:1\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Both]\n\"V\"=dword:2\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Both]\n\"V\"=dword:3\n"
        "[HKLM\\System\\Shared]\n\"V\"=dword:4\n"
        "[HKEY_CURRENT_USER\\Software\\User]\n\"V\"=dword:5\n");
    const auto lm = RegistryHive::local_machine;
    const auto cu = RegistryHive::current_user;
    const auto native = RegistryView::native;
    const auto wow = RegistryView::wow64_32;
    const struct {
        RegistryHive hive;
        const char* path;
        RegistryView view;
        RegistryStatus status;
        std::uint32_t values;  // value count when open
    } cases[] = {
        {lm, "Software\\Only32", native, RegistryStatus::not_found, 0},
        {lm, "Software\\Only32", wow, RegistryStatus::success, 1},
        {lm, "Software\\WOW6432Node\\Only32", native, RegistryStatus::success, 1},
        {lm, "Software\\WOW6432Node\\Only32", wow, RegistryStatus::success, 1},
        {lm, "Software\\Both", native, RegistryStatus::success, 1},
        {lm, "System\\Shared", wow, RegistryStatus::success, 1},  // outside Software: shared
        {lm, "Software", native, RegistryStatus::success, 0},     // an ancestor exists
        {lm, "Software\\User", native, RegistryStatus::not_found, 0},
        {cu, "Software\\User", native, RegistryStatus::success, 1},
        {cu, "Software\\Both", native, RegistryStatus::not_found, 0},
        {lm, "Software\\\\Both", native, RegistryStatus::bad_path, 0},
        {lm, "Software\\Bo", native, RegistryStatus::not_found, 0},  // no prefix matches
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RegistryKey key;
        EXPECT_EQ(open_registry_key(c.hive, c.path, c.view, key), c.status);
        EXPECT_EQ(key.is_open(), c.status == RegistryStatus::success);
        std::uint32_t count = 0;
        if (key.is_open()) key.value_count(count);
        EXPECT_EQ(count, c.values);
    }
    // The two views of the same key are different keys.
    RegistryKey key;
    ASSERT_EQ(open_registry_key(lm, "Software\\Both", wow, key), RegistryStatus::success);
    EXPECT_EQ(query(key, "V", nullptr), (Bytes{3, 0, 0, 0}));
}

TEST_F(RegistryFile, MissingUnreadableOrEmptyFileHoldsNoKeys) {
    RegistryKey key;
    EXPECT_EQ(open_registry_key(RegistryHive::local_machine, "Software", RegistryView::native, key),
              RegistryStatus::not_found);
    EXPECT_EQ(platform::registry_file_problem(), "does not exist");

    write_bytes("");
    EXPECT_EQ(open_registry_key(RegistryHive::local_machine, "Software", RegistryView::native, key),
              RegistryStatus::not_found);
    EXPECT_EQ(platform::registry_file_problem(), std::nullopt);  // readable, without keys

    // Bytes that are neither UTF-8 nor UTF-16LE text (UTF-16BE without its mark).
    write_bytes(std::string("\0W\0i\0n", 6));
    EXPECT_EQ(platform::registry_file_problem(), "is not text in UTF-8 or UTF-16LE");

    // A folder where the file should be cannot be read, even by root.
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    EXPECT_EQ(open_registry_key(RegistryHive::local_machine, "Software", RegistryView::native, key),
              RegistryStatus::not_found);
    EXPECT_FALSE(key.is_open());
    EXPECT_EQ(platform::registry_file_problem(), "cannot be read: Is a directory");
}

TEST_F(RegistryFile, SkipsLinesItCannotReadAndKeepsTheRest) {
    write(
        "\"Orphan\"=dword:1\n"  // before any key
        "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"
        "\"A\"=dword:0000000a\n"
        "; a comment\n"
        "\"BadDigits\"=dword:xyz\n"
        "\"TooLong\"=dword:123456789\n"
        "\"BadHex\"=hex:01,2g\n"
        "\"Unclosed=dword:1\n"
        "\"NoData\"\n"
        "\"Unknown\"=qword:1\n"
        "\"Trailing\"=\"x\" junk\n"
        "complete nonsense\n"
        "\"B\"=dword:0000000b\n"
        "\"Gone\"=dword:1\n"
        "\"Gone\"=-\n"
        "\"a\"=dword:000000aa\n"  // same name in other case: replaces A in its place
        "[HKEY_USERS\\.DEFAULT\\Software\\Demo]\n"
        "\"Leak\"=dword:1\n"  // under a hive we do not have: skipped with its header
        "[HKEY_LOCAL_MACHINE\\Software\\Demo\n"
        "\"Leak2\"=dword:1\n"  // under a header without its bracket
        "[HKEY_LOCAL_MACHINE\\Software\\Old\\Sub]\n\"X\"=dword:1\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\Old]\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"
        "\"C\"=dword:0000000c\n");
    RegistryKey key = open_lm("Software\\Demo");
    EXPECT_EQ(names(key), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(query(key, "A", nullptr), (Bytes{0xaa, 0, 0, 0}));

    // A value line whose name reads but whose data does not is kept with its key, so that a
    // reader can say why the value is missing.
    const struct {
        const char* name;
        std::uint32_t line_number;  // counted with the header line and the empty line
        const char* text;
        const char* reason;
    } unreadable[] = {
        {"BadDigits", 7, "\"BadDigits\"=dword:xyz",
         "dword: takes 1 to 8 hexadecimal digits (0-9, a-f)"},
        {"toolong", 8, "\"TooLong\"=dword:123456789",
         "dword: takes 1 to 8 hexadecimal digits (0-9, a-f)"},  // found without regard to case
        {"BadHex", 9, "\"BadHex\"=hex:01,2g",
         "hex: takes bytes of one or two hexadecimal digits, separated by commas"},
        {"Unknown", 12, "\"Unknown\"=qword:1",
         "the data is none of \"text\", dword:, hex: and hex(N):"},
        {"Trailing", 13, "\"Trailing\"=\"x\" junk",
         "something follows the closing quote of the text"},
    };
    for (const auto& u : unreadable) {
        SCOPED_TRACE(u.name);
        platform::UnreadableLine line;
        ASSERT_EQ(key.query_unreadable_line(u.name, line), RegistryStatus::success);
        EXPECT_EQ(line.line_number, u.line_number);
        EXPECT_EQ(line.text, u.text);
        EXPECT_EQ(line.reason, u.reason);
    }
    platform::UnreadableLine line;
    // Neither a value that reads, nor a line whose name does not ("Unclosed), nor one that a
    // later line sets again.
    for (const char* name : {"B", "Unclosed", "NoData", "Gone"}) {
        EXPECT_EQ(key.query_unreadable_line(name, line), RegistryStatus::not_found) << name;
    }
    write("[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Port\"=dword:8443x\n\"Port\"=dword:20fb\n");
    EXPECT_EQ(open_lm("Software\\Demo").query_unreadable_line("Port", line),
              RegistryStatus::not_found);
    EXPECT_EQ(open_registry_key(RegistryHive::local_machine, "Software\\Old\\Sub",
                                RegistryView::native, key),
              RegistryStatus::not_found);
}

TEST_F(RegistryFile, ClosedAndMovedFromKeysRefuseQueries) {
    write("[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"V\"=dword:1\n");
    RegistryKey key = open_lm("Software\\Demo");
    RegistryKey moved = std::move(key);
    EXPECT_TRUE(moved.is_open());
    std::uint32_t count = 0;
    std::string name;
    std::uint32_t size = 4;
    unsigned char data[4];
    for (RegistryKey* closed : {&key, &moved}) {
        if (closed == &moved) moved.close();
        EXPECT_FALSE(closed->is_open());
        EXPECT_EQ(closed->value_count(count), RegistryStatus::invalid_handle);
        EXPECT_EQ(closed->enum_value_name(0, name), RegistryStatus::invalid_handle);
        EXPECT_EQ(closed->query_value("V", nullptr, data, &size), RegistryStatus::invalid_handle);
    }
}

}  // namespace
