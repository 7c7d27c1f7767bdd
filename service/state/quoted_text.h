#pragma once
// One way to show a text that came from outside (a client's address or name, an instance
// name) inside a message, so that the message stays on one readable line.

#include <string>

// `text` in double quotes, with \ and " escaped by a backslash and control bytes (below
// 0x20, and 0x7F) written as \xNN. Other bytes, UTF-8 included, are kept. Pure; any thread.
std::string quoted_text(const std::string& text);
