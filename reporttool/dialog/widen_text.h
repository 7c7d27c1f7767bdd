#pragma once
// Text from the database library, the C library or the report core, made into a QString for
// the window: UTF-8, each byte that is not part of valid UTF-8 taken as the Latin-1 character
// of its value, so nothing is lost. Pure; any thread.

#include <QString>
#include <string_view>

namespace pellory {

QString WidenText(std::string_view text);

}  // namespace pellory
