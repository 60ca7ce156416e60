// Small Unicode text helpers shared by the core module: white-space trimming, full lower-casing
// and character counts, all on UTF-8 text.
//
//   trim_unicode_whitespace("\u3000 Codex\n");   // "Codex"
//   unicode_lower("ÇLAUDE");                     // "çlaude"
//   scalar_count("密钥密钥");                     // 4
//   scalar_prefix("密钥密钥", 3);                 // "密钥密"
//   collapse_unicode_whitespace(" a\u3000 b c", 3);  // {"a b", true}
//
// White space is the Unicode White_Space property (what a user sees as blank, including U+3000
// and U+00A0). Invalid UTF-8 never fails: a bad byte counts as one character and is neither
// blank nor changed by trimming; lower-casing replaces it with U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vevodaz {

// The text without leading and trailing Unicode white space (a view into `text`).
std::string_view trim_unicode_whitespace(std::string_view text);
// The text without leading Unicode white space (a view into `text`).
std::string_view trim_unicode_whitespace_start(std::string_view text);
// Full Unicode lower-casing with the root locale (no language-specific rules): "ẞ" -> "ß",
// "İ" -> "i̇", a final capital sigma -> "ς".
std::string unicode_lower(std::string_view text);

// Full Unicode upper-casing with the root locale: "ß" -> "SS", "ﬁ" -> "FI".
std::string unicode_upper(std::string_view text);
// The number of Unicode scalar values (characters), not bytes: formats::text::char_count.
std::size_t scalar_count(std::string_view text);
// The first `count` characters of the text (all of it when it has fewer), a view into `text`.
std::string_view scalar_prefix(std::string_view text, std::size_t count);

// The character that starts at byte `i` (< text.size()), and in `next` where the one after it
// starts. A byte that does not start a well-formed sequence gives -1 and a length of one.
std::int32_t scalar_at(std::string_view text, std::size_t i, std::size_t& next);
// True for a character with the Unicode White_Space property; false for -1.
bool is_unicode_white_space(std::int32_t c);

struct CollapsedText {
  std::string text;
  bool cut = false;  // the whole text had more than the characters asked for
};
// The pieces between runs of Unicode white space joined by one space, cut after `max_chars` characters
// (a cut may end on that space). Reads the text once and stops at the cut, so a long text costs
// no more than its first `max_chars` characters.
CollapsedText collapse_unicode_whitespace(std::string_view text, std::size_t max_chars);

}  // namespace vevodaz
