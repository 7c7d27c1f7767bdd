// Stored bytes to characters (UTF-8, stray bytes as Latin-1) and characters to 8-bit report
// text.

#include "platform/text.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::u32string characters;
};
// Test names show the case name instead of the bytes of the case.
void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name;
}

class DecodeStoredText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeStoredText, DecodesUtf8AndKeepsStrayBytesAsLatin1) {
    EXPECT_EQ(platform::decode_stored_text(GetParam().bytes), GetParam().characters);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, DecodeStoredText,
    ::testing::Values(
        DecodeCase{"empty", "", U""},
        DecodeCase{"ascii_with_nul", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
        DecodeCase{"two_three_four_bytes", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", U"ü€😀"},
        DecodeCase{"edges_of_the_ranges", "\xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
                   U"\u0080\u07FF\uFFFF\U0010FFFF"},
        // Latin-1 text stored by an older writer: each byte stands for itself.
        DecodeCase{"latin1_bytes", "caf\xE9 \xFF", U"caf\u00E9 \u00FF"},
        DecodeCase{"stray_continuation", "\x80x", U"\u0080x"},
        DecodeCase{"truncated_at_end", "a\xE2\x82", U"a\u00E2\u0082"},
        DecodeCase{"lead_then_ascii", "\xC3(", U"\u00C3("},
        DecodeCase{"overlong_slash", "\xC0\xAF\xE0\x80\xAF", U"\u00C0\u00AF\u00E0\u0080\u00AF"},
        DecodeCase{"encoded_surrogate", "\xED\xA0\x80", U"\u00ED\u00A0\u0080"},
        DecodeCase{"above_10FFFF", "\xF4\x90\x80\x80", U"\u00F4\u0090\u0080\u0080"},
        // After a broken sequence decoding resumes at the next byte, so a valid sequence
        // right behind it is found.
        DecodeCase{"resumes_after_broken_lead", "\xE2\xC3\xBC", U"\u00E2ü"}),
    [](const auto& info) { return info.param.name; });

// Every scalar value at the edges of the encoded lengths survives UTF-8 and decoding back; a
// value that is no scalar value comes out as U+FFFD.
TEST(AppendUtf8, EncodesWhatTheDecoderReadsBackAndReplacesNonScalars) {
    const std::u32string scalars = U"A\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF";
    std::string encoded;
    for (char32_t character : scalars) platform::append_utf8(encoded, character);
    EXPECT_EQ(platform::decode_stored_text(encoded), scalars);
    for (char32_t not_scalar : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
        std::string out;
        platform::append_utf8(out, not_scalar);
        EXPECT_EQ(out, "\xEF\xBF\xBD") << std::hex << static_cast<unsigned>(not_scalar);
    }
}

TEST(Append8bit, WritesOneByteUpTo255AndTheChosenFormAbove) {
    const std::u32string text = U"A\u00E9\u00FF\u0100€😀";
    std::string xml;
    platform::append_8bit(xml, text, platform::WideCharOutput::numeric_reference);
    EXPECT_EQ(xml, "A\xE9\xFF&#256;&#8364;&#128512;");
    std::string csv = "x";
    platform::append_8bit(csv, text, platform::WideCharOutput::question_mark);
    EXPECT_EQ(csv, "xA\xE9\xFF???");
}

// Every byte survives the round trip of decoding and writing: text that is not UTF-8 comes
// out exactly as stored.
TEST(Append8bit, LatinOneBytesRoundTrip) {
    std::string all_bytes;
    for (int value = 0; value < 256; ++value) all_bytes.push_back(static_cast<char>(value));
    std::string out;
    platform::append_8bit(out, platform::decode_stored_text(all_bytes),
                          platform::WideCharOutput::question_mark);
    EXPECT_EQ(out, all_bytes);
}

}  // namespace
