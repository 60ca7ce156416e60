// UTF-8 well-formedness, as every reader of outside text in the engine checks it.
//
//   if (!text::is_valid_utf8(bytes)) return refuse();
//   std::size_t bad = text::valid_utf8_prefix(bytes);   // where the first bad sequence starts
//   std::string shown = text::lossy_utf8(bytes);         // bad sequences replaced by U+FFFD
//   std::size_t n = text::char_count("密钥 ok");          // 5 characters (9 bytes)
//
// Well-formed means what Rust's str accepts: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no truncated sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vevodaz::formats::text {

// The length of the longest prefix of `s` that is well-formed UTF-8: `s.size()` when all of it is,
// else the offset of the first byte that does not start a well-formed sequence.
std::size_t valid_utf8_prefix(std::string_view s);

inline bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

// `s` with each maximal ill-formed subsequence replaced by one U+FFFD (the Unicode "maximal
// subpart" rule, as Rust's `String::from_utf8_lossy` does it): a truncated sequence is one
// replacement, a stray continuation byte or impossible byte is one each. Well-formed text comes
// back unchanged.
std::string lossy_utf8(std::string_view s);

// Appends the UTF-8 form of code point `cp` (a Unicode scalar value: no surrogate, at most
// U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

// The number of characters (Unicode scalar values) of `s`, not bytes. Each ill-formed subsequence
// counts as one character, the one U+FFFD `lossy_utf8` puts in its place. The engine's one
// character count: positions that outside formats give in characters are counted with it.
std::size_t char_count(std::string_view s);

}  // namespace vevodaz::formats::text
