// UTF-8 well-formedness, as every reader of outside text in the engine checks it.
//
//   if (!text::is_valid_utf8(bytes)) return refuse();
//   std::size_t bad = text::valid_utf8_prefix(bytes);   // where the first bad sequence starts
//
// Well-formed means what Rust's str accepts: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no truncated sequence.
#pragma once

#include <cstddef>
#include <string_view>

namespace vevodaz::formats::text {

// The length of the longest prefix of `s` that is well-formed UTF-8: `s.size()` when all of it is,
// else the offset of the first byte that does not start a well-formed sequence.
std::size_t valid_utf8_prefix(std::string_view s);

inline bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

}  // namespace vevodaz::formats::text
