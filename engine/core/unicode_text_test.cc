#include "engine/core/unicode_text.h"

#include <string>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace vevodaz {
namespace {

// Trimming answers ASCII itself: each ASCII character must count as blank exactly when ICU's
// White_Space property says so, at either end and between other blanks.
TEST(TrimUnicodeWhitespace, EveryAsciiCharacterIsBlankExactlyWhenUnicodeSaysSo) {
  for (int c = 0; c < 0x80; ++c) {
    const bool blank = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    const std::string ch(1, static_cast<char>(c));
    SCOPED_TRACE(c);
    EXPECT_EQ(trim_unicode_whitespace(ch + "x" + ch), blank ? "x" : ch + "x" + ch);
    EXPECT_EQ(trim_unicode_whitespace_start(" " + ch + "x"), blank ? "x" : ch + "x");
  }
}

TEST(TrimUnicodeWhitespace, NonAsciiBlanksAndInvalidBytes) {
  EXPECT_EQ(trim_unicode_whitespace("\u3000\u00a0 Codex\u2028\u0085"), "Codex");
  EXPECT_EQ(trim_unicode_whitespace("\u200bCodex"), "\u200bCodex");  // a zero-width space is no blank
  EXPECT_EQ(trim_unicode_whitespace(" \xff x \xfe "), "\xff x \xfe");
  EXPECT_EQ(trim_unicode_whitespace(" \t\n "), "");
}

TEST(ScalarPrefix, CountsCharactersNotBytes) {
  EXPECT_EQ(scalar_prefix("密钥密钥", 3), "密钥密");
  EXPECT_EQ(scalar_prefix("ab", 5), "ab");
  EXPECT_EQ(scalar_prefix("ab", 0), "");
  EXPECT_EQ(scalar_prefix("a\xff\xfe" "b", 3), "a\xff\xfe");  // a bad byte is one character
  EXPECT_EQ(scalar_prefix("e\u0301x", 1), "e");                  // a combining mark is its own character
}

TEST(SplitUnicodeWhitespace, DropsEveryRunOfBlanks) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_whitespace("  a \t\r\n b\u3000\u00a0c\u2028"), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(split_unicode_whitespace("one"), (Pieces{"one"}));
  EXPECT_EQ(split_unicode_whitespace(" \n\u3000"), Pieces{});
  EXPECT_EQ(split_unicode_whitespace(""), Pieces{});
  EXPECT_EQ(split_unicode_whitespace("x\u200by \xffz"), (Pieces{"x\u200by", "\xffz"}));  // neither is blank
}

}  // namespace
}  // namespace vevodaz
