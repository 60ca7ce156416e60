#include "engine/core/unicode_text.h"

#include <string>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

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

std::string icu_case_mapped(const std::string& text, bool upper) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper) {
    s.toUpper(icu::Locale::getRoot());
  } else {
    s.toLower(icu::Locale::getRoot());
  }
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Case mapping answers ASCII itself: every ASCII character, alone and in a text of all of them,
// must map as ICU's root locale maps it; one non-ASCII character anywhere hands the text to ICU.
TEST(UnicodeCase, AsciiMapsAsIcuDoesAndOtherTextGoesToIcu) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) {
    const std::string ch(1, static_cast<char>(c));
    SCOPED_TRACE(c);
    EXPECT_EQ(unicode_lower(ch), icu_case_mapped(ch, false));
    EXPECT_EQ(unicode_upper(ch), icu_case_mapped(ch, true));
    all += ch;
  }
  EXPECT_EQ(unicode_lower(all), icu_case_mapped(all, false));
  EXPECT_EQ(unicode_upper(all), icu_case_mapped(all, true));
  EXPECT_EQ(unicode_lower("GPT-4o-ÇLAUDE"), "gpt-4o-çlaude");
  EXPECT_EQ(unicode_upper("stra\xc3\x9f" "e"), "STRASSE");
  EXPECT_EQ(unicode_lower("MODEL-\xff"), "model-\xef\xbf\xbd");  // an invalid byte: ICU's replacement
  EXPECT_EQ(unicode_lower(""), "");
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

// Collapsing joins the pieces between runs of white space with one space, cut after n characters.
TEST(CollapseUnicodeWhitespace, JoinsThePiecesAndCutsAfterNCharacters) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view expected;
    bool cut;
  };
  const Case cases[] = {
      {"  a \t\r\n b\u3000\u00a0c\u2028", 10, "a b c", false},
      {"a b c", 5, "a b c", false},       // exactly n characters
      {"a b c", 4, "a b ", true},         // the cut ends on the space
      {"a b c", 3, "a b", true},
      {"密钥 密钥", 2, "密钥", true},     // characters, not bytes
      {"x\xff \xffz y", 4, "x\xff \xff", true},  // a bad byte is one character, not blank
      {" \n\u3000", 3, "", false},
      {"abc", 0, "", true},
      {"", 0, "", false},
      {"one", 3, "one", false},
      {"x\u200by \xffz", 9, "x\u200by \xffz", false},  // neither a zero-width space nor a bad byte is blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.n));
    const CollapsedText got = collapse_unicode_whitespace(c.text, c.n);
    EXPECT_EQ(got.text, c.expected);
    EXPECT_EQ(got.cut, c.cut);
  }
}

TEST(ScalarPrefix, CutsAfterTheNthCharacterNeverInsideOne) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"abc", 0, ""},
      {"a模型b", 2, "a模"},            // three bytes each
      {"\U0001F600x", 1, "\U0001F600"},    // four bytes
      {"\xff" "ab", 2, "\xff" "a"},  // a bad byte counts as one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalar_prefix(c.text, c.n), c.want) << c.text << " " << c.n;
    EXPECT_LE(scalar_count(scalar_prefix(c.text, c.n)), c.n);
  }
}

}  // namespace
}  // namespace vevodaz
