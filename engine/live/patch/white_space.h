// Trimming by Unicode's White_Space property (ASCII white space plus NEL, NBSP, the Unicode space
// separators, LS, PS), as the live patches use it to compare values and keys the way users see them.
//
//   trim("\u3000 abc \n");   // "abc"
//   is_blank(" \t");         // true
#pragma once

#include <string_view>

namespace vevodaz::live {

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }
inline bool is_blank(std::string_view s) { return trim_start(s).empty(); }

}  // namespace vevodaz::live
