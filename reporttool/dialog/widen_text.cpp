#include "reporttool/dialog/widen_text.h"

#include "platform/text.h"

namespace pellory {

QString WidenText(std::string_view text) {
    const std::u32string characters = platform::decode_stored_text(text);
    return QString::fromUcs4(characters.data(), static_cast<qsizetype>(characters.size()));
}

}  // namespace pellory
