#pragma once
// Text as the programs read it (stored values of the log, the registry file) and as the report
// tool writes it into report files.
//
// Stored text is taken as UTF-8: this is the one UTF-8 decoder of the tree. A byte that does not
// belong to a well-formed UTF-8 sequence (a stray continuation byte, a truncated or overlong
// sequence, an encoded surrogate, a value above U+10FFFF) stands for the Latin-1 character of the
// same value, so no stored byte is ever lost or replaced.
//
// Where text is written as UTF-8 (the registry file's UTF-16 values, the usage reports), this is
// the one encoder.
//
// Report files are 8-bit text unless written in UTF-8 (the usage reports, and a CSV report
// asked for in UTF-8): a character from 0 to 255 is written as the single byte of that value.
// A character above 255 has no such byte; the XML report writes it as a numeric character
// reference "&#N;" (N decimal), the CSV report as '?'.
//
// All functions are pure and may be called from any thread.

#include <string>
#include <string_view>

namespace platform {

// Decodes stored bytes (a value of the log, a line of the registry file) into characters by
// the rule above. Never throws except std::bad_alloc.
std::u32string decode_stored_text(std::string_view bytes);

// The same, into `out` (its previous content is replaced), so that a caller decoding many
// values can reuse one buffer.
void decode_stored_text(std::string_view bytes, std::u32string& out);

// Appends `character` encoded as UTF-8. A value that is no Unicode scalar value (a surrogate,
// above U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t character);

// How a character above 255 reaches an 8-bit report file.
enum class WideCharOutput {
    numeric_reference,  // "&#N;", for the XML report
    question_mark,      // '?', for the CSV report
};

// Appends the 8-bit form of `text` to `out`: characters up to 255 as one byte each, the
// others as `wide` says. Nothing is escaped here; escaping belongs to the report format.
void append_8bit(std::string& out, std::u32string_view text, WideCharOutput wide);

// The same for a single character.
void append_8bit(std::string& out, char32_t character, WideCharOutput wide);

}  // namespace platform
