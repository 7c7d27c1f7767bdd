#include "reporttool/core/site_connection_string.h"

#include <libpq-fe.h>

#include <cstring>
#include <memory>

namespace pellory {

namespace {

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// The options given in `connection_string`; null when libpq cannot read it.
Options parse(const std::string& connection_string) {
    char* error = nullptr;
    Options options(PQconninfoParse(connection_string.c_str(), &error), PQconninfoFree);
    PQfreemem(error);
    return options;
}

// A value as libpq reads it back: in single quotes, with ' and \ escaped, when it is empty or
// holds a blank, a quote or a backslash.
std::string quoted(const char* value) {
    const bool plain = *value != '\0' && std::strpbrk(value, " \t\n\r\f\v'\\") == nullptr;
    if (plain) return value;
    std::string text = "'";
    for (const char* at = value; *at != '\0'; ++at) {
        if (*at == '\'' || *at == '\\') text.push_back('\\');
        text.push_back(*at);
    }
    return text + "'";
}

bool is_password(const PQconninfoOption& option) {
    return std::strcmp(option.keyword, "password") == 0 && option.val != nullptr &&
           *option.val != '\0';
}

}  // namespace

bool HoldsPassword(const std::string& connection_string) {
    const Options options = parse(connection_string);
    if (!options) return false;
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (is_password(*option)) return true;
    }
    return false;
}

std::string WithoutPassword(const std::string& connection_string) {
    const Options options = parse(connection_string);
    if (!options || !HoldsPassword(connection_string)) return connection_string;
    std::string text;
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val == nullptr || std::strcmp(option->keyword, "password") == 0) continue;
        if (!text.empty()) text.push_back(' ');
        text.append(option->keyword).append("=").append(quoted(option->val));
    }
    return text;
}

}  // namespace pellory
