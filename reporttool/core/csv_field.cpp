#include "reporttool/core/csv_field.h"

#include "platform/text.h"

namespace pellory {

namespace {

bool needs_quotes(char32_t character) {
    return character == ',' || character == '"' || character == '\r' || character == '\n';
}

// A value that a spreadsheet program would run as a formula when it opens the report: as
// written (NUL characters left out) it begins with one of these. Client names and addresses
// are chosen by the clients.
bool starts_like_formula(std::string_view stored) {
    const std::size_t first = stored.find_first_not_of('\0');
    return first != std::string_view::npos &&
           std::string_view("=+-@\t\r").find(stored[first]) != std::string_view::npos;
}

}  // namespace

std::optional<CsvEncoding> CsvEncodingNamed(std::string_view name) {
    if (name == "iso-8859-1") return CsvEncoding::kLatin1;
    if (name == "utf-8") return CsvEncoding::kUtf8;
    return std::nullopt;
}

std::string_view CsvFileStart(CsvEncoding encoding) {
    return encoding == CsvEncoding::kUtf8 ? "\xEF\xBB\xBF" : "";
}

void AppendCsvField(std::string& out, std::string_view lead, std::string_view stored,
                    std::u32string& scratch, CsvEncoding encoding) {
    const std::string_view formula_guard = starts_like_formula(stored) ? "'" : "";
    bool plain = true;
    for (char byte : stored) {
        const auto value = static_cast<unsigned char>(byte);
        if (value == 0 || value >= 0x80 || needs_quotes(value)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.append(lead).append(formula_guard).append(stored);
        return;
    }
    platform::decode_stored_text(stored, scratch);
    bool quoted = false;
    for (char32_t character : scratch) quoted = quoted || needs_quotes(character);
    if (quoted) out.push_back('"');
    out.append(lead).append(formula_guard);
    for (char32_t character : scratch) {
        if (character == 0) continue;
        if (character == '"') out.push_back('"');
        if (encoding == CsvEncoding::kUtf8) {
            platform::append_utf8(out, character);
        } else {
            platform::append_8bit(out, character, platform::WideCharOutput::question_mark);
        }
    }
    if (quoted) out.push_back('"');
}

}  // namespace pellory
