#include "reporttool/core/csv_field.h"

#include "platform/text.h"

namespace pellory {

namespace {

bool needs_quotes(char32_t character) {
    return character == ',' || character == '"' || character == '\r' || character == '\n';
}

}  // namespace

void AppendCsvField(std::string& out, std::string_view lead, std::string_view stored,
                    std::u32string& scratch) {
    bool plain = true;
    for (char byte : stored) {
        const auto value = static_cast<unsigned char>(byte);
        if (value >= 0x80 || needs_quotes(value)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.append(lead);
        out.append(stored);
        return;
    }
    platform::decode_stored_text(stored, scratch);
    bool quoted = false;
    for (char32_t character : scratch) quoted = quoted || needs_quotes(character);
    if (quoted) out.push_back('"');
    out.append(lead);
    for (char32_t character : scratch) {
        if (character == '"') out.push_back('"');
        platform::append_8bit(out, character, platform::WideCharOutput::question_mark);
    }
    if (quoted) out.push_back('"');
}

}  // namespace pellory
