#include "engine/formats/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vevodaz::formats::text {
namespace {

TEST(Utf8Test, ValidPrefix) {
  struct Case {
    std::string bytes;
    std::size_t prefix;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"plain ascii, longer than eight bytes", 36},
      {"\xC3\xA9", 2},                           // é
      {"\xE5\xAF\x86\xE9\x92\xA5", 6},           // 密钥
      {"\xF0\x9F\x98\x80", 4},                   // emoji
      {"\xF4\x8F\xBF\xBF", 4},                   // U+10FFFF
      {"ab\xC0\xAF", 2},                         // overlong "/"
      {"ab\xE0\x80\xAF", 2},                     // overlong three-byte form
      {"abc\xED\xA0\x80", 3},                    // a surrogate
      {"\xF4\x90\x80\x80", 0},                   // above U+10FFFF
      {"0123456789\xE5\xAF", 10},                // cut short
      {"x\x80", 1},                              // a lone continuation byte
      {"x\xFF", 1},
      {std::string("nul\0ok", 6), 6},            // NUL is well-formed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8_prefix(c.bytes), c.prefix) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.prefix == c.bytes.size()) << c.bytes;
  }
}

TEST(Utf8Test, LossyReplacesEachMaximalBadSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"\xE5\xAF\x86\xE9\x92\xA5 ok", "\xE5\xAF\x86\xE9\x92\xA5 ok"},  // well-formed is unchanged
      {"a\xE2\x82z", "a" + r + "z"},                             // truncated three-byte form: one
      {"a\xF0\x9F\x98", "a" + r},                               // truncated at the end: one
      {"\x80\x80", r + r},                                       // stray continuations: one each
      {"\xC0\xAF", r + r},                                       // overlong lead cannot start: each
      {"\xED\xA0\x80", r + r + r},                               // a surrogate: the lead breaks at once
      {"\xF4\x90\x80\x80", r + r + r + r},                       // above U+10FFFF
      {"x\xFFy\xC3\xA9", "x" + r + "y\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.shown) << c.bytes;
}

// Characters, not bytes; a bad subsequence is the one character that replaces it. Texts longer
// than 8 bytes take the word-at-a-time path, with the breaks at every alignment.
TEST(Utf8Test, CharCountCountsCharactersAndEachBadSubpartOnce) {
  struct Case {
    std::string bytes;
    std::size_t chars;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"plain ascii text, longer than a word", 36},
      {"\xE5\xAF\x86\xE9\x92\xA5 ok", 5},
      {"ab\xF0\x9F\x98\x80" "cdefghij\xC3\xA9klmnop", 18},
      {"a\xE2\x82z", 3},
      {"a\xF0\x9F\x98", 2},
      {"\x80\x80", 2},
      {"\xED\xA0\x80", 3},
      {"x\xFFy\xC3\xA9", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_count(c.bytes), c.chars) << c.bytes;
    // The same count as the repaired text, whose characters each start with a non-continuation byte.
    const std::string shown = lossy_utf8(c.bytes);
    std::size_t starts = 0;
    for (const char b : shown) starts += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
    EXPECT_EQ(char_count(c.bytes), starts) << c.bytes;
  }
  for (std::size_t shift = 0; shift < 9; ++shift) {
    const std::string text = std::string(shift, 'x') + "\xE6\x97\xA5\xE6\x9C\xAC" + std::string(9, 'y');
    EXPECT_EQ(char_count(text), shift + 2 + 9) << shift;
  }
}

}  // namespace
}  // namespace vevodaz::formats::text
