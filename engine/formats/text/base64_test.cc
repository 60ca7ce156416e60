/*
 * Pins the codec down in two ways: a table of texts with the exact bytes or error description each
 * must give, and a round trip over growing inputs under both alphabets and both padding rules. The
 * table fixes which fault wins when a text has several, as well as the offset named. The round
 * trip shows that whatever the encoder writes, the decoder accepts under the matching rule.
 */
#include "engine/formats/text/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vevodaz::formats::text {
namespace {

constexpr auto kStd = Base64Alphabet::kStandard;
constexpr auto kUrl = Base64Alphabet::kUrlSafe;
constexpr auto kPad = Base64Padding::kRequired;
constexpr auto kNoPad = Base64Padding::kForbidden;

TEST(Base64Test, DecodesOnlyTheCanonicalText) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::string expected;  // the bytes, or "error: ..." with the description
  };
  const std::vector<Case> cases = {
      {"", kStd, kPad, ""},
      {"aGk=", kStd, kPad, "hi"},
      {"aGk", kStd, kNoPad, "hi"},
      {"aGVsbG8gd29ybGQ=", kStd, kPad, "hello world"},
      {"+/8=", kStd, kPad, "\xFB\xFF"},
      {"-_8", kUrl, kNoPad, "\xFB\xFF"},
      // Padding exactly as the rule says.
      {"aGk", kStd, kPad, "error: invalid padding"},
      {"aGk=", kStd, kNoPad, "error: invalid padding"},
      {"aGk==", kStd, kPad, "error: invalid padding"},
      {"aG=k", kStd, kPad, "error: invalid padding"},
      {"aGk=aGk=", kStd, kPad, "error: invalid padding"},
      {"====", kStd, kPad, "error: invalid padding"},
      // A length no encoder produces.
      {"aGlkZ", kStd, kNoPad, "error: invalid input length"},
      {"a===", kStd, kPad, "error: invalid input length"},
      // The other alphabet's symbols, white space and line breaks are refused.
      {"-_8=", kStd, kPad, "error: invalid symbol '-' at offset 0"},
      {"+/8", kUrl, kNoPad, "error: invalid symbol '+' at offset 0"},
      {"aG k", kStd, kPad, "error: invalid symbol byte 32 at offset 2"},
      {"aGk=\n", kStd, kPad, "error: invalid padding"},
      {"aGk\n", kStd, kNoPad, "error: invalid symbol byte 10 at offset 3"},
      // The first bad symbol is named wherever it sits, and before a bad length.
      {"aGVsbG8g*29y", kStd, kNoPad, "error: invalid symbol '*' at offset 8"},
      {"aGVsbG8gd29ybG!=", kStd, kPad, "error: invalid symbol '!' at offset 14"},
      {"aGVsbG8g!", kStd, kNoPad, "error: invalid symbol '!' at offset 8"},
      // The last symbol's spare bits must be zero.
      {"aGl=", kStd, kPad, "error: invalid last symbol 'l' at offset 2"},
      {"aR", kStd, kNoPad, "error: invalid last symbol 'R' at offset 1"},
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text, c.alphabet, c.padding);
    // Folds both outcomes into one string, so a wrong description or an unexpected success fails
    // the same comparison and shows what came back.
    EXPECT_EQ(got ? *got : "error: " + got.error(), c.expected) << c.text;
  }
}

TEST(Base64Test, EncodesAndDecodesEveryLengthBack) {
  std::string bytes;
  // Bytes are appended after the checks, so the first pass tests the empty string and the last one
  // 39 bytes; every tail length from 0 to 2 comes up repeatedly.
  for (int i = 0; i < 40; ++i) {
    for (auto alphabet : {kStd, kUrl}) {
      const std::string padded = base64_encode(bytes, alphabet, true);
      const std::string bare = base64_encode(bytes, alphabet, false);
      EXPECT_EQ(padded.size() % 4, 0u);
      EXPECT_EQ(base64_decode(padded, alphabet, kPad), bytes);
      EXPECT_EQ(base64_decode(bare, alphabet, kNoPad), bytes);
    }
    // The narrowed values start 250, 31, 68, so bytes with the high bit set are covered from the
    // second pass on.
    bytes.push_back(static_cast<char>(i * 37 + 250));
  }
  // These bytes split into 62, 63 and 60. The first two are the values whose symbols differ
  // between the alphabets, so a mix-up would show here.
  EXPECT_EQ(base64_encode("\xFB\xFF", kStd, true), "+/8=");
  EXPECT_EQ(base64_encode("\xFB\xFF", kUrl, false), "-_8");
}

}  // namespace
}  // namespace vevodaz::formats::text
