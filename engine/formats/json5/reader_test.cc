/*
 * Checks the JSON5 reader from outside through its two public functions. Tables of cases pair a
 * text with the value, number kind or error it must give, and a loop runs them with the case name
 * or text in the failure message. Separate tests cover accepted forms, number types, non-finite
 * values, error positions, nesting depth and comment blanking. Boost.JSON's own parser builds many
 * of the expected values, so results are compared with strict JSON.
 */
#include "engine/formats/json5/reader.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vevodaz::formats::json5 {
namespace {

namespace bj = boost::json;

struct Accepted {
  const char* name;
  std::string text;
  bj::value want;
};

// Each case pins the value and the kind of every number (1 and 1.0 differ).
TEST(Json5Reader, ReadsEveryJson5Form) {
  const Accepted cases[] = {
      {"comments", "// head\n{/* a */\"a\"/**/:/*b*/1 // tail\n}/* end */", bj::parse(R"({"a":1})")},
      {"single quotes", R"(['it\'s', "say \"hi\"", 'a"b', "a'b"])", bj::parse(R"(["it's","say \"hi\"","a\"b","a'b"])")},
      {"escapes", R"("\x41\u00e9\uD83D\uDE00\b\f\n\r\t\v\/\\\a\ü")",
       bj::value("A\xC3\xA9\xF0\x9F\x98\x80\b\f\n\r\t\v/\\a\xC3\xBC")},
      {"nul escape", R"('a\0b')", bj::value(std::string("a\0b", 3))},
      {"line continuations", "'a\\\nb\\\r\nc\\\rd\\\xE2\x80\xA8" "e'", bj::value("abcde")},
      {"raw U+2028 kept in string", "'a\xE2\x80\xA8" "b'", bj::value("a\xE2\x80\xA8" "b")},
      {"identifier keys",
       "{$_a1: 1, \xC3\xBCn\xC3\xAF: 2, \\u0061b: 3, a\\u0062: 4, caf\xC3\xA9: 5, true: 6, Infinity: 7, NaN: 8}",
       bj::parse("{\"$_a1\":1,\"\xC3\xBCn\xC3\xAF\":2,\"ab\":3,\"ab\":4,\"caf\xC3\xA9\":5,\"true\":6,"
                 "\"Infinity\":7,\"NaN\":8}")},
      {"identifier with combining mark and digit", "{a\xCC\x81\xD9\xA1: 1}", bj::parse("{\"a\xCC\x81\xD9\xA1\":1}")},
      {"trailing commas", "{a: [1, 2,], b: {c: 3,},}", bj::parse(R"({"a":[1,2],"b":{"c":3}})")},
      {"empty containers", "{a: {}, b: [], c: [ ], d: { }}", bj::parse(R"({"a":{},"b":[],"c":[],"d":{}})")},
      {"repeated key keeps first place, last value", "{a: 1, b: 2, a: 3}", bj::parse(R"({"a":3,"b":2})")},
      {"json5 white space",
       "\xEF\xBB\xBF\t\v\f\xC2\xA0{\xE2\x80\xA8" "a\xE2\x80\xA9:\xE3\x80\x80" "1\xE2\x80\x83}\r\n",
       bj::parse(R"({"a":1})")},
      {"literals", "[true, false, null]", bj::parse("[true,false,null]")},
      {"plain JSON", R"({"a": [1, -2, 3.5, "x", {"b": null}]})", bj::parse(R"({"a":[1,-2,3.5,"x",{"b":null}]})")},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    // Stops the test at the first refused text, since the next lines dereference the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.name << ": got " << bj::serialize(*got);
    // Boost.JSON compares objects without regard to order, so the top-level keys are joined and
    // compared as well.
    if (got->is_object() && c.want.is_object()) {
      // Key order is part of the value.
      std::string got_keys, want_keys;
      for (const auto& m : got->get_object()) got_keys += std::string(m.key()) + ",";
      for (const auto& m : c.want.get_object()) want_keys += std::string(m.key()) + ",";
      EXPECT_EQ(got_keys, want_keys) << c.name;
    }
  }
}

TEST(Json5Reader, ReadsNumbersWithTheirKinds) {
  struct Case {
    const char* text;
    bj::kind kind;
    double d;  // the numeric value, compared as a double
  };
  // Many cases sit on the edges between kinds: 0xFFFFFFFFFFFFFFFF is the largest uint64, and one
  // more needs a double. 2e-324 is below half the smallest subnormal, about 4.94e-324, and rounds
  // to zero, while 3e-324 is above half and rounds up to it.
  const Case cases[] = {
      {"0x1F", bj::kind::int64, 31},
      {"0X1f", bj::kind::int64, 31},
      {"-0x10", bj::kind::int64, -16},
      {"+0x10", bj::kind::int64, 16},
      {"0x7FFFFFFFFFFFFFFF", bj::kind::int64, 9223372036854775807.0},
      {"0xFFFFFFFFFFFFFFFF", bj::kind::uint64, 18446744073709551615.0},
      {"-0x8000000000000000", bj::kind::int64, -9223372036854775808.0},
      {"0x10000000000000000", bj::kind::double_, 18446744073709551616.0},
      {".5", bj::kind::double_, 0.5},
      {"5.", bj::kind::double_, 5},
      {"-.5e1", bj::kind::double_, -5},
      {"5.e-1", bj::kind::double_, 0.5},
      {"+1", bj::kind::int64, 1},
      {"1e3", bj::kind::double_, 1000},
      {"1E+3", bj::kind::double_, 1000},
      {"0", bj::kind::int64, 0},
      {"-9223372036854775808", bj::kind::int64, -9223372036854775808.0},
      {"18446744073709551615", bj::kind::uint64, 18446744073709551615.0},
      {"18446744073709551616", bj::kind::double_, 18446744073709551616.0},
      {"-9223372036854775809", bj::kind::double_, -9223372036854775809.0},
      {"1e-400", bj::kind::double_, 0},
      {"0.000001e-400", bj::kind::double_, 0},
      {"2e-324", bj::kind::double_, 0},
      {"3e-324", bj::kind::double_, 4.9406564584124654e-324},
      {"1.7976931348623157e308", bj::kind::double_, 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
    // The kind is checked on its own because `to_number<double>` hides it, and near 2^63 a double
    // cannot tell neighbouring integers apart.
    EXPECT_EQ(got->kind(), c.kind) << c.text;
    EXPECT_EQ(got->to_number<double>(), c.d) << c.text;
  }
  // Kept out of the table because -0.0 == 0.0 holds, so only the sign bit shows the difference.
  auto minus_zero = parse("-0");
  ASSERT_TRUE(minus_zero && minus_zero->is_double());
  EXPECT_TRUE(std::signbit(minus_zero->get_double()));
  auto minus_hex_zero = parse("-0x0");
  ASSERT_TRUE(minus_hex_zero && minus_hex_zero->is_double());
  EXPECT_TRUE(std::signbit(minus_hex_zero->get_double()));
}

TEST(Json5Reader, InfinityAndNaNAreNonFiniteUnlessRefused) {
  // Both routes are covered: the unsigned words arrive as Identifier tokens, the signed ones as
  // Number tokens.
  auto got = parse("[Infinity, -Infinity, +Infinity, NaN, -NaN, +NaN]");
  ASSERT_TRUE(got) << got.error().to_string();
  const auto& a = got->get_array();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].get_double(), INFINITY);
  EXPECT_EQ(a[1].get_double(), -INFINITY);
  EXPECT_EQ(a[2].get_double(), INFINITY);
  // NaN is unequal to itself, so equality cannot be used here.
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(std::isnan(a[i].get_double())) << i;

  const ReadOptions refuse{.allow_non_finite = false};
  struct Case {
    const char* text;
    std::size_t line, column;
  };
  for (const Case& c : {Case{"{a: NaN}", 1, 5}, Case{"[1,\n  -Infinity]", 2, 3}, Case{"{a: {b: +NaN}}", 1, 9},
                        Case{"Infinity", 1, 1}}) {
    auto r = parse(c.text, refuse);
    ASSERT_FALSE(r) << c.text;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(r.error(), (json::JsonError{"NaN and Infinity are not supported", c.line, c.column})) << c.text;
  }
  // The same words as keys and strings are ordinary text.
  auto keys = parse("{Infinity: 'NaN', NaN: \"Infinity\"}", refuse);
  ASSERT_TRUE(keys) << keys.error().to_string();
  EXPECT_EQ(*keys, bj::parse(R"({"Infinity":"NaN","NaN":"Infinity"})"));
}

TEST(Json5Reader, RefusesMalformedTextWithItsPosition) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
    std::size_t line, column;
  };
  const Case cases[] = {
      {"empty", "", "unexpected end of input", 1, 1},
      {"only a comment", "// nothing\n", "unexpected end of input", 2, 1},
      {"unclosed object", "{a: 1", "unexpected end of input", 1, 6},
      {"missing colon", "{a 1}", "expected ':'", 1, 4},
      {"missing comma", "[1 2]", "expected ',' or ']'", 1, 4},
      {"missing member comma", "{a: 1 b: 2}", "expected ',' or '}'", 1, 7},
      {"lone comma in object", "{,}", "expected a key", 1, 2},
      {"lone comma in array", "[,]", "expected a value", 1, 2},
      {"two commas", "[1,,2]", "expected a value", 1, 4},
      {"number key", "{1: 2}", "expected a key", 1, 2},
      {"unterminated string", "['abc", "unterminated string", 1, 2},
      {"line feed in string", "'a\nb'", "line break in string", 1, 3},
      {"carriage return in string", "'a\rb'", "line break in string", 1, 3},
      {"unterminated block comment", "{} /* x", "unterminated block comment", 1, 4},
      {"single slash", "{} / x", "unexpected character '/'", 1, 4},
      {"octal escape", R"("\1")", "invalid escape sequence", 1, 2},
      {"nul escape before digit", R"("\01")", "invalid escape sequence", 1, 2},
      {"short hex escape", R"('\x4')", "invalid hexadecimal escape", 1, 2},
      {"short unicode escape", R"('\u12')", "invalid Unicode escape", 1, 2},
      {"lone high surrogate", R"('\uD800x')", "lone surrogate in Unicode escape", 1, 2},
      {"lone low surrogate", R"('\uDC00')", "lone surrogate in Unicode escape", 1, 2},
      {"leading zero", "01", "invalid number", 1, 1},
      {"number into letter", "[1a]", "invalid number", 1, 2},
      {"hex without digits", "0x", "invalid number", 1, 1},
      {"bad hex digit", "0x1g", "invalid number", 1, 1},
      {"sign alone", "[+]", "invalid number", 1, 2},
      {"dot alone", "[.]", "invalid number", 1, 2},
      {"exponent without digits", "1e", "invalid number", 1, 1},
      {"too large", "[1e400]", "number out of range", 1, 2},
      {"too large negative", "-1.5e309", "number out of range", 1, 1},
      {"hex too large", "0x1" + std::string(300, '0'), "number out of range", 1, 1},
      {"unknown word", "[tru]", "expected a value", 1, 2},
      {"undefined", "undefined", "expected a value", 1, 1},
      {"escaped literal", "tru\\u0065", "expected a value", 1, 1},
      {"digit escaped as key start", "{\\u0031: 1}", "invalid identifier escape", 1, 2},
      {"two values", "{a: 1} x", "unexpected text after the value", 1, 8},
      {"invalid utf-8", "\xFF", "invalid UTF-8", 1, 1},
      {"overlong utf-8", "'\xC0\xAF'", "invalid UTF-8", 1, 2},
      {"encoded surrogate", "'\xED\xA0\x80'", "invalid UTF-8", 1, 2},
      {"truncated utf-8", "'\xE2\x80'", "invalid UTF-8", 1, 2},
      {"unexpected character", "{\n  a: @\n}", "unexpected character '@'", 2, 6},
      {"column counts characters", "[\"\xC3\xA9\xE5\xAF\x86\", @]", "unexpected character '@'", 1, 8},
      {"control character", "{\x01}", "unexpected character U+0001", 1, 2},
      {"non-ASCII punctuation", "{a\xE2\x80\xA6: 1}", "unexpected character U+2026", 1, 3},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    ASSERT_FALSE(got) << c.name;
    // Message, line and column are compared together, so rewording a message means changing this
    // table too.
    EXPECT_EQ(got.error(), (json::JsonError{c.message, c.line, c.column}))
        << c.name << ": got " << got.error().to_string();
  }
}

TEST(Json5Reader, NestsAtMost127Deep) {
  // Exactly at the limit: the innermost array is the 127th container.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  // The object adds one level around the 127 arrays. The error falls on the innermost opening
  // bracket, at column 3 + 127 = 130.
  const std::string deep = "{a:" + std::string(127, '[') + std::string(127, ']') + "}";
  auto got = parse(deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (json::JsonError{"recursion limit exceeded", 1, 130}));
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')));
}

// A comment-stripping reader sees the text with its comments turned into spaces, each character
// one space and line feeds kept, so positions in the result are positions in the original.
TEST(Json5Reader, BlankCommentsKeepsEverythingElseAndEveryPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In the second case "// é" is four characters but five bytes, and becomes four spaces, so the
  // output is shorter in bytes while columns agree. The block comment keeps its line feed, and the
  // slashes inside a string stay, as the tokenizer has already put them in a String token.
  const Case cases[] = {
      {"no comments", "{\"a\": 1,\r\n \"b\": [2, 3]}\n", "{\"a\": 1,\r\n \"b\": [2, 3]}\n"},
      {"line comments", "// top\n{\"a\": 1 // é\n}", "      \n{\"a\": 1     \n}"},
      {"block comment over lines", "{/* a\nb */\"a\": \"// not a comment\"}",
       "{    \n    \"a\": \"// not a comment\"}"},
      {"JSON5 liberties stay for the strict reader to refuse", "{a: 'x',}", "{a: 'x',}"},
  };
  for (const auto& c : cases) {
    // Only the tokenizer runs here, so unquoted keys and trailing commas come through untouched.
    auto out = blank_comments(c.text);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
  }
  // The quote never closes, so the tokenizer's error is passed on and no partly blanked text is
  // returned.
  EXPECT_FALSE(blank_comments("{\"a\": \"unterminated}"));
}

}  // namespace
}  // namespace vevodaz::formats::json5
