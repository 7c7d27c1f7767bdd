#pragma once
// One field of a CSV report: the cell writer that the row report and the usage tables share,
// and the character encodings a CSV report may be written in.

#include <optional>
#include <string>
#include <string_view>

namespace pellory {

// The character encoding of a CSV report file.
enum class CsvEncoding {
    // ISO-8859-1 without a byte-order mark: one byte per character, characters above 255 as
    // '?'. The default, which scheduled jobs and the programs that read their files rely on.
    kLatin1,
    // UTF-8 behind a byte-order mark, which spreadsheet programs need to read the file as
    // UTF-8: every character of every name is kept.
    kUtf8,
};

// The encoding that `--encoding` names: "iso-8859-1" or "utf-8"; nullopt for any other text.
std::optional<CsvEncoding> CsvEncodingNamed(std::string_view name);

// The bytes a file in `encoding` begins with: the byte-order mark for kUtf8, nothing else.
std::string_view CsvFileStart(CsvEncoding encoding);

// Appends one field to `out`: `lead` (a blank before the action and the time of the row
// report, nothing elsewhere) and the stored value in `encoding`. A value holding a comma, a
// double quote or a line break is quoted the standard way, the lead inside the quotes, so that
// it stays one field with the same content. A value that starts like a spreadsheet formula
// ('=', '+', '-', '@', tab or carriage return, after any NUL) gets a leading single quote,
// which spreadsheet programs take as "this is text": client names and addresses are chosen by
// the clients. NUL characters are left out. Every other value is written as it is. `scratch`
// is a buffer the caller reuses between calls. Pure; any thread.
void AppendCsvField(std::string& out, std::string_view lead, std::string_view stored,
                    std::u32string& scratch, CsvEncoding encoding = CsvEncoding::kLatin1);

}  // namespace pellory
