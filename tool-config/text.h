// Small text checks shared inside the tool-access layer.
#pragma once

#include <string_view>

namespace vevodaz::tool_config {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace vevodaz::tool_config
