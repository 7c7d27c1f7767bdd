#pragma once
// UTF-8 output of the usage reports (HTML and JSON), which carry any character, unlike the
// 8-bit row reports.

#include <string>

namespace pellory {

// Appends `character` to `out` encoded as UTF-8. A value that is no Unicode scalar value (a
// surrogate, above U+10FFFF) is written as U+FFFD. Pure; any thread.
void AppendUtf8(std::string& out, char32_t character);

}  // namespace pellory
