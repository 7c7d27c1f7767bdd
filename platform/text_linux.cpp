#include <charconv>
#include <cstdint>
#include <iterator>

#include "platform/text.h"

namespace platform {

namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length and value of the well-formed UTF-8 sequence at the start of `rest`, or 0 when the
// first byte does not begin one. Follows the table of well-formed sequences: no overlong
// forms, no surrogates, nothing above U+10FFFF.
std::size_t decode_one(std::string_view rest, char32_t& character) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        character = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_min = 0xA0;  // overlong below U+0800
        if (lead == 0xED) second_max = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_min = 0x90;  // overlong below U+10000
        if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (rest.size() < length) return 0;
    if (byte(1) < second_min || byte(1) > second_max) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!is_continuation(byte(i))) return 0;
    }
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3F);
    character = value;
    return length;
}

}  // namespace

void decode_stored_text(std::string_view bytes, std::u32string& out) {
    out.clear();
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t character = 0;
        std::size_t used = decode_one(bytes, character);
        if (used == 0) {
            // Not part of valid UTF-8: the byte stands for the Latin-1 character of its value.
            character = static_cast<unsigned char>(bytes.front());
            used = 1;
        }
        out.push_back(character);
        bytes.remove_prefix(used);
    }
}

std::u32string decode_stored_text(std::string_view bytes) {
    std::u32string out;
    decode_stored_text(bytes, out);
    return out;
}

void append_utf8(std::string& out, char32_t character) {
    if ((character >= 0xD800 && character <= 0xDFFF) || character > 0x10FFFF) {
        character = 0xFFFD;
    }
    if (character < 0x80) {
        out.push_back(static_cast<char>(character));
    } else if (character < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (character >> 6)));
        out.push_back(static_cast<char>(0x80 | (character & 0x3F)));
    } else if (character < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (character >> 12)));
        out.push_back(static_cast<char>(0x80 | ((character >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (character & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (character >> 18)));
        out.push_back(static_cast<char>(0x80 | ((character >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((character >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (character & 0x3F)));
    }
}

void append_8bit(std::string& out, char32_t character, WideCharOutput wide) {
    if (character <= 0xFF) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(character)));
        return;
    }
    if (wide == WideCharOutput::question_mark) {
        out.push_back('?');
        return;
    }
    char digits[16];
    const auto result =
        std::to_chars(std::begin(digits), std::end(digits), static_cast<std::uint32_t>(character));
    out.append("&#");
    out.append(digits, result.ptr);
    out.push_back(';');
}

void append_8bit(std::string& out, std::u32string_view text, WideCharOutput wide) {
    for (char32_t character : text) append_8bit(out, character, wide);
}

}  // namespace platform
