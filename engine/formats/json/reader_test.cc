/*
 * Checks the text reader from both sides: what it refuses, with exact message, line and column,
 * and what it builds from text it accepts. Refusals and string decoding run as parameterized
 * tables, one test per row. Checks on repeated keys drive a `TextReader` directly, because `parse`
 * discards its reader and the count with it; the count is read after `parse_value`. Where member
 * order matters, trees are compared as written text or by iterating, since Boost.JSON's object
 * equality ignores order.
 */
#include "engine/formats/json/reader.h"
#include "engine/formats/json/text_reader.h"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <optional>
#include <string>

#include "engine/formats/json/writer.h"

namespace vevodaz::formats::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

class SyntaxErrorTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrorTest, FailsWithTextAndPosition) {
  const SyntaxCase& c = GetParam();
  auto v = parse(c.text);
  // A fatal assertion is needed here: calling `error()` on a result that holds a value is
  // undefined behaviour.
  ASSERT_FALSE(v.has_value()) << "accepted: " << c.text;
  EXPECT_EQ(v.error(), (JsonError{c.message, c.line, c.column})) << "text: " << c.text
                                                                 << "\ngot: " << v.error().to_string();
}

// Opening brackets alone are enough, since the refusal comes at the 128th, before a missing `]`
// could matter. The parentheses select the count-and-character constructor; braces would select
// the character-list one.
const std::string kDeepOpen128(128, '[');

// An error met late, after hundreds of members (escaped strings among them) and inside open
// containers: the reader stops there with that position, whatever it had read before.
SyntaxCase late_error() {
  // The whole text is one line: `\\n` in the literals puts a backslash and an `n` into the JSON,
  // not a line feed. That is why the expected line stays 1.
  std::string text = "{\"list\":[";
  for (int i = 0; i < 300; ++i) {
    text += "{\"t\\u0065xt\":\"a\\n" + std::to_string(i) + "\",\"n\":" + std::to_string(i) + "},";
  }
  text += "{\"k\":[1,{\"x\":tru}]}]}";
  // `find` gives the 0-based offset of `t`; the offending `}` lies 3 bytes further, and 1 more
  // makes the column 1-based. `tru}` occurs only once in the text, so the offset is unambiguous.
  return SyntaxCase{text, "expected ident", 1, text.find("tru}") + 4};
}

INSTANTIATE_TEST_SUITE_P(
    Reader, SyntaxErrorTest,
    ::testing::Values(
        // End of input inside each kind of value.
        SyntaxCase{"", "EOF while parsing a value", 1, 0},
        SyntaxCase{"   \n ", "EOF while parsing a value", 2, 1},
        SyntaxCase{"[", "EOF while parsing a list", 1, 1},
        SyntaxCase{"[1", "EOF while parsing a list", 1, 2},
        SyntaxCase{"[1,", "EOF while parsing a value", 1, 3},
        SyntaxCase{"{", "EOF while parsing an object", 1, 1},
        SyntaxCase{"{\"a\"", "EOF while parsing an object", 1, 4},
        SyntaxCase{"{\"a\":", "EOF while parsing a value", 1, 5},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object", 1, 6},
        SyntaxCase{"\"abc", "EOF while parsing a string", 1, 4},
        SyntaxCase{"\"ab\\", "EOF while parsing a string", 1, 4},
        SyntaxCase{"\"\\u12\"", "EOF while parsing a string", 1, 6},
        SyntaxCase{"nul", "EOF while parsing a value", 1, 3},
        SyntaxCase{"-", "EOF while parsing a value", 1, 1},
        SyntaxCase{"1.", "EOF while parsing a value", 1, 2},
        SyntaxCase{"1e", "EOF while parsing a value", 1, 2},
        SyntaxCase{"1e+", "EOF while parsing a value", 1, 3},
        // Punctuation.
        SyntaxCase{"{\"a\" 1}", "expected `:`", 1, 6},
        SyntaxCase{"[1 2]", "expected `,` or `]`", 1, 4},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        SyntaxCase{"{1:2}", "key must be a string", 1, 2},
        SyntaxCase{"{\"a\":1,2:3}", "key must be a string", 1, 8},
        SyntaxCase{"[1,]", "trailing comma", 1, 4},
        SyntaxCase{"{\"a\":1,}", "trailing comma", 1, 8},
        SyntaxCase{"[1] 2", "trailing characters", 1, 5},
        SyntaxCase{"{}{}", "trailing characters", 1, 3},
        SyntaxCase{"1 x", "trailing characters", 1, 3},
        // Values.
        SyntaxCase{"x", "expected value", 1, 1},
        SyntaxCase{"[,1]", "expected value", 1, 2},
        SyntaxCase{"{\"a\":}", "expected value", 1, 6},
        SyntaxCase{"'a'", "expected value", 1, 1},
        SyntaxCase{"// c\n1", "expected value", 1, 1},
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value", 1, 1},
        SyntaxCase{"nulx", "expected ident", 1, 4},
        SyntaxCase{"tru e", "expected ident", 1, 4},
        SyntaxCase{"fals", "EOF while parsing a value", 1, 4},
        SyntaxCase{"[\n  x]", "expected value", 2, 3},
        SyntaxCase{"{\n\"a\": 1,\n\"b\" 2}", "expected `:`", 3, 5},
        // Numbers.
        SyntaxCase{"01", "invalid number", 1, 2},
        SyntaxCase{"-a", "invalid number", 1, 2},
        SyntaxCase{"1.x", "invalid number", 1, 3},
        SyntaxCase{"1ex", "invalid number", 1, 3},
        SyntaxCase{"+1", "expected value", 1, 1},
        SyntaxCase{".5", "expected value", 1, 1},
        SyntaxCase{"1e400", "number out of range", 1, 5},
        SyntaxCase{"-1e400", "number out of range", 1, 6},
        SyntaxCase{"[1.8e308]", "number out of range", 1, 8},
        SyntaxCase{"1" + std::string(400, '0'), "number out of range", 1, 401},
        // The exponent overflows 32 bits at its tenth digit, where it is refused.
        SyntaxCase{"1e21474836480", "number out of range", 1, 12},
        // Strings.
        SyntaxCase{"\"\\x\"", "invalid escape", 1, 3},
        SyntaxCase{"\"\\u12x4\"", "invalid escape", 1, 7},
        SyntaxCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1,
                   3},
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2,
                   0},
        SyntaxCase{"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
        SyntaxCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        SyntaxCase{"\"\\uD800\"", "unexpected end of hex escape", 1, 8},
        SyntaxCase{"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
        SyntaxCase{"\"\\uD800", "EOF while parsing a string", 1, 7},
        SyntaxCase{"\"\xff\"", "invalid unicode code point", 1, 3},
        SyntaxCase{"[\"ok\", \"\xc3\x28\"]", "invalid unicode code point", 1, 11},
        SyntaxCase{"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
        // Depth: the 128th level is refused at its opening bracket.
        SyntaxCase{kDeepOpen128, "recursion limit exceeded", 1, 128},
        SyntaxCase{std::string(127, '[') + "{", "recursion limit exceeded", 1, 128},
        late_error()));

TEST(ReaderTest, ReadsDepth127AndRefuses128) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  auto v = parse(ok);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  int depth = 0;
  const boost::json::value* p = &*v;
  while (p->is_array()) {
    ++depth;
    // The innermost array is empty, so the walk must stop before indexing it; it has been counted
    // already, which makes the total 127.
    if (p->get_array().empty()) break;
    p = &p->get_array()[0];
  }
  EXPECT_EQ(depth, 127);

  // The brackets are balanced, so depth is the only reason to refuse this text.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto bad = parse(deep);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(ReaderTest, DepthIsRestoredBetweenSiblings) {
  // Many sibling containers at depth 126 must not add up towards the limit.
  std::string nested = std::string(126, '[') + std::string(126, ']');
  // The outer bracket plus 126 nested ones reach exactly 127, the deepest level allowed, for each
  // of 51 siblings. If leaving a container failed to give back even one level, the next sibling
  // would hit 128.
  std::string text = "[" + nested;
  for (int i = 0; i < 50; ++i) text += "," + nested;
  text += "]";
  EXPECT_TRUE(parse(text).has_value());
}

TEST(ReaderTest, AcceptsWhitespaceAroundTheValueOnly) {
  auto v = parse(" \t\r\n{\"a\" : [ 1 , 2 ] }\n\r\t ");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  // Boost.JSON's parser reads 1 as int64 while this reader makes it uint64; the library's equality
  // compares the two by numeric value, so the trees still match.
  EXPECT_EQ(*v, boost::json::parse(R"({"a":[1,2]})"));
  // Form feed and vertical tab are not JSON whitespace.
  EXPECT_FALSE(parse("\f1").has_value());
  // Here the bad byte follows a complete value, so this covers the check for trailing characters,
  // while the line above covers the start of the text.
  EXPECT_FALSE(parse("1\v").has_value());
}

TEST(ReaderTest, RepeatedKeyReplacesValueInFirstPosition) {
  auto v = parse(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_TRUE(v.has_value());
  const auto& obj = v->get_object();
  ASSERT_EQ(obj.size(), 2u);
  // Iteration follows the stored order, so `a` coming first shows that the replaced member was not
  // removed and appended again; that would give `b`, `a`.
  auto it = obj.begin();
  EXPECT_EQ(it->key(), "a");
  EXPECT_EQ(it->value(), boost::json::parse(R"({"x":3})"));
  ++it;
  EXPECT_EQ(it->key(), "b");
}

// The cursor's repeat count: every object at every depth, escaped spellings of one key alike; the
// value is the one `parse` gives.
TEST(ReaderTest, TheCursorCountsRepeatedKeys) {
  // The first occurrence is not a repeat, so three `a` keys count 2. Counts from nested objects
  // add up: the fourth text has one repeat in `x`, one inside `y` and one `z`, 3 in total. The
  // same key in two sibling objects counts nothing.
  const struct {
    std::string_view text;
    std::size_t repeated;
  } cases[] = {
      {R"({"a":1,"b":2})", 0},
      {R"({"a":1,"a":2})", 1},
      {R"({"a":1,"a":2,"a":3})", 2},
      {R"({"x":{"a":1,"a":2},"y":[{"b":1,"b":2}],"z":1,"z":2})", 3},
      {R"({"a":1,"\u0061":2})", 1},
      {R"([{"a":1},{"a":2}])", 0},
      {R"("a")", 0},
  };
  for (const auto& c : cases) {
    TextReader reader(c.text);
    auto v = reader.parse_value();
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(reader.repeated_keys(), c.repeated) << c.text;
    EXPECT_EQ(*v, parse(c.text).value()) << c.text;
  }
}

TEST(ReaderTest, KeepsMemberOrderAsRead) {
  auto v = parse(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(v.has_value());
  std::string keys;
  for (const auto& kv : v->get_object()) keys += std::string(kv.key());
  // Sorted keys would give `amz`, so this also tells reading order from key order.
  EXPECT_EQ(keys, "zam");
}

// Both members are `std::string` because a decoded value may contain a zero byte; a C string would
// end there and the comparison would miss it.
struct StringCase {
  std::string text;
  std::string value;
};

class StringDecodeTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringDecodeTest, Decodes) {
  auto v = parse(GetParam().text);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  ASSERT_TRUE(v->is_string());
  EXPECT_EQ(std::string(v->get_string()), GetParam().value);
}

// A surrogate pair becomes one code point: 0xD83D contributes 0x3D << 10 = 0xF400 and 0xDE00
// contributes 0x200, which with 0x10000 gives U+1F600, four bytes in UTF-8. Byte 0x7F is accepted
// unescaped, as only bytes below 0x20 are refused as control characters.
INSTANTIATE_TEST_SUITE_P(
    Reader, StringDecodeTest,
    ::testing::Values(StringCase{R"("")", ""},
                      StringCase{R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
                      StringCase{R"("\u0041\u00e9\u4e2d")", "A\xc3\xa9\xe4\xb8\xad"},
                      StringCase{R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
                      StringCase{R"("\u0000")", std::string(1, '\0')},
                      StringCase{"\"\xe4\xb8\xad\xe6\x96\x87 \x7f\"", "\xe4\xb8\xad\xe6\x96\x87 \x7f"},
                      StringCase{R"("a\u0062c")", "abc"}));

TEST(ReaderTest, KeysAreDecodedLikeStrings) {
  auto v = parse(R"({"a\u0062":1,"\n":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->get_object().contains("ab"));
  EXPECT_TRUE(v->get_object().contains("\n"));
}

// ---------------------------------------------------------------------------------------------
// Containers as built: member order, repeated keys, sizes and nesting past the parser's buffers.

// A repeated key takes the later value in the earlier key's place, at any depth, whatever the kinds
// of the two values; every repeat is counted once, also inside a value that a later one replaces.
TEST(ReaderContainerTest, RepeatedKeysKeepFirstPlaceAndLastValue) {
  const struct {
    std::string_view text;
    std::string_view written;
    std::size_t repeated;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})", 1},
      {R"({"a":{"x":1},"b":0,"a":[1,2]})", R"({"a":[1,2],"b":0})", 1},
      {R"({"a":[1],"b":0,"a":"s","a":{"y":{"y":1,"y":[2]}}})", R"({"a":{"y":{"y":[2]}},"b":0})", 3},
      {R"({"a":{"x":1,"x":2},"a":null})", R"({"a":null})", 2},
      {R"([{"k":1},{"k":2,"j":0,"k":[3]}])", R"([{"k":1},{"k":[3],"j":0}])", 1},
      {R"({"l1":{"l2":[{"l3":{"z":1,"q":2,"z":{"w":[{"v":1,"v":true}]}}}]},"l1":{"l2":0,"m":1}})",
       R"({"l1":{"l2":0,"m":1}})", 3},
      {R"({"\u0061":"\n","b":2,"a":"x\ty"})", R"({"a":"x\ty","b":2})", 1},
      {R"({"a":"\n","b\"":2,"b\u0022":"q"})", R"({"a":"\n","b\"":"q"})", 1},
  };
  for (const auto& c : cases) {
    TextReader reader(c.text);
    auto v = reader.parse_value();
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    // Comparing text checks the member order too, which comparing the two trees as values would
    // not.
    EXPECT_EQ(write_compact(*v).value(), c.written) << c.text;
    EXPECT_EQ(reader.repeated_keys(), c.repeated) << c.text;
  }
}

// Texts without repeated keys and with plain numbers read as Boost.JSON's own parser reads them,
// member for member and in the same order: objects past the size where Boost.JSON starts hashing,
// hundreds of members and nested containers (so that the parser's buffers grow while outer
// containers are still open), escaped keys and strings among plain ones.
TEST(ReaderContainerTest, BuildsWhatBoostJsonBuildsForLargeAndDeepValues) {
  // Cycles through seven kinds of scalar. The negative case is reached only for 1, 8, 15 and so
  // on, so it never yields `-0`; 0.5 has an exact double, so correct parsers cannot differ in
  // rounding.
  auto scalar = [](int i) -> std::string {
    switch (i % 7) {
      case 0: return std::to_string(i);
      case 1: return "-" + std::to_string(i);
      case 2: return "\"s" + std::to_string(i) + "\"";
      case 3: return "\"line\\n" + std::to_string(i) + " \\u00e9\\\"\"";
      case 4: return i % 2 ? "true" : "false";
      case 5: return "null";
      default: return "0.5";
    }
  };
  auto key = [](int i) {
    return i % 5 == 0 ? "\"k\\u00" + std::string(i % 2 ? "e9" : "41") + std::to_string(i) + "\""
                      : "\"k" + std::to_string(i) + "\"";
  };
  std::string wide = "{";
  for (int i = 0; i < 500; ++i) {
    if (i) wide += ',';
    wide += key(i) + ":";
    // Ten of the 500 members (7, 57, up to 457) hold an array with an object and an empty array
    // inside, so containers open and close in the middle of the wide object.
    wide += i % 50 == 7 ? "[" + scalar(i) + ",{\"in\":" + scalar(i + 1) + "},[]]" : scalar(i);
  }
  wide += "}";
  std::string rows = "[";
  for (int i = 0; i < 300; ++i) {
    if (i) rows += ',';
    rows += "{\"id\":" + std::to_string(i) + ",\"text\":" + scalar(i) + ",\"tags\":[" + scalar(i + 2) + "," +
            scalar(i + 3) + "],\"empty\":{}}";
  }
  rows += "]";
  // Each level holds a long array before its nested object and members after it.
  std::string deep;
  for (int level = 0; level < 100; ++level) {
    deep += "{\"before\":[";
    for (int i = 0; i < 20; ++i) deep += (i ? "," : "") + scalar(level + i);
    deep += "],\"next\":";
  }
  deep += "[]";
  // Levels close from the inside out, so the loop counts down and each object gets the trailing
  // members of its own level.
  for (int level = 99; level >= 0; --level) {
    deep += ",\"after\":" + scalar(level) + "," + key(level) + ":[" + std::to_string(level) + "]}";
  }

  // Boost.JSON stops at 32 levels by default, while `deep` reaches 101: 100 nested objects and one
  // array inside the innermost.
  boost::json::parse_options deeper;
  deeper.max_depth = TextReader::kMaxDepth;
  for (const std::string* text : {&wide, &rows, &deep}) {
    TextReader reader(*text);
    auto v = reader.parse_value();
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    ASSERT_TRUE(reader.end().has_value());
    // Both trees go through the same serializer, so the text shows differences in order, while an
    // integer held as int64 on one side and uint64 on the other prints alike.
    EXPECT_EQ(boost::json::serialize(*v), boost::json::serialize(boost::json::parse(*text, {}, deeper)));
    EXPECT_EQ(reader.repeated_keys(), 0u);
  }
  EXPECT_EQ(parse(wide)->get_object().size(), 500u);
}

// The tree holds its own copies of every key and string, all on the given storage: it stays whole
// after the text and the reader are gone, for as long as the storage it holds.
TEST(ReaderContainerTest, ValuesOnAnArenaOutliveTextAndReader) {
  const std::string expected =
      R"({"id":"chatcmpl-1","choices":[{"message":{"role":"assistant","content":"a\nb \"c\""},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":15,"k\te":[-1,true,null,{}]}})";
  // Declared outside the block so that it outlives the text, the local arena pointer and the parse
  // result.
  std::optional<boost::json::value> kept;
  {
    // The returned pointer shares ownership of the resource, so the storage pointer held by `kept`
    // keeps the arena alive after this local one is gone.
    auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>();
    std::string text = expected;
    // The qualified name turns off argument-dependent lookup; with a `storage_ptr` argument, a
    // bare `parse` would also consider `boost::json::parse`.
    auto parsed = json::parse(text, arena);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    kept.emplace(std::move(*parsed));  // a move construction keeps the arena
    // Overwrites the source bytes at the same length, so a key or string that still pointed into
    // the text would show up as a run of `x`.
    text.assign(text.size(), 'x');
  }
  const boost::json::value& v = *kept;
  EXPECT_EQ(write_compact(v).value(), expected);
  const boost::json::memory_resource* arena = v.storage().get();
  ASSERT_NE(arena, boost::json::storage_ptr().get());
  std::size_t nodes = 0;
  // A lambda cannot name itself, so it receives itself as `self` in order to recurse into elements
  // and member values.
  auto on_arena = [&](auto&& self, const boost::json::value& node) -> void {
    ++nodes;
    EXPECT_EQ(node.storage().get(), arena);
    if (const auto* a = node.if_array()) {
      for (const auto& e : *a) self(self, e);
    } else if (const auto* o = node.if_object()) {
      for (const auto& m : *o) self(self, m.value());
    }
  };
  on_arena(on_arena, v);
  // Guards against a walk that ends early: the root, `id`, 6 nodes under `choices` including its
  // array, `usage`, `prompt_tokens`, and the last array with its 4 elements make 15.
  EXPECT_EQ(nodes, 15u);
}

// ---------------------------------------------------------------------------------------------
// Numbers.

TEST(ReaderNumberTest, IntegersKeepTheirKind) {
  // The rows sit on both sides of each limit: 2^64 - 1 stays uint64 and 2^64 becomes a double;
  // -2^63 stays int64 and one less becomes a double. A fraction or an exponent makes a double even
  // of a whole number such as `1e2`.
  struct Case {
    std::string text;
    boost::json::kind kind;
  } cases[] = {
      {"0", boost::json::kind::uint64},
      {"42", boost::json::kind::uint64},
      {"18446744073709551615", boost::json::kind::uint64},
      {"-1", boost::json::kind::int64},
      {"-9223372036854775808", boost::json::kind::int64},
      {"-0", boost::json::kind::double_},
      {"18446744073709551616", boost::json::kind::double_},
      {"-9223372036854775809", boost::json::kind::double_},
      {"1.0", boost::json::kind::double_},
      {"1e2", boost::json::kind::double_},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->get_uint64(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->get_int64(), INT64_MIN);
  EXPECT_EQ(parse("18446744073709551616")->get_double(), 18446744073709551616.0);
}

TEST(ReaderNumberTest, MinusZeroIsNegativeZeroDouble) {
  for (const char* text : {"-0", "-0.0", "-0e5", "-1e-400"}) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    ASSERT_TRUE(v->is_double()) << text;
    // -0.0 equals 0.0, so this line alone would accept a lost sign; `signbit` below tells them
    // apart. `-1e-400` underflows to zero and must keep its sign as well.
    EXPECT_EQ(v->get_double(), 0.0) << text;
    EXPECT_TRUE(std::signbit(v->get_double())) << text;
  }
}

TEST(ReaderNumberTest, DoublesAreReadExactly) {
  // Each text and the double a correctly rounding reader gives for it (the compiler's literal).
  struct Case {
    // Several rows sit at rounding boundaries. The long decimal ending in 3125 lies exactly
    // halfway between 1 and the next double and goes to the even one, 1.0; ending in 3126 it
    // rounds up. Likewise 2.4703282292062327e-324 is just under half the smallest subnormal and
    // becomes 0, while ...328 rounds up to it. A zero with a huge exponent is 0, not out of range.
    const char* text;
    double value;
  } cases[] = {
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"5e-324", 5e-324},
      {"9007199254740993.0", 9007199254740993.0},
      {"1.00000000000000011102230246251565404236316680908203125",
       1.00000000000000011102230246251565404236316680908203125},
      {"1.00000000000000011102230246251565404236316680908203126",
       1.00000000000000011102230246251565404236316680908203126},
      {"0.1e1", 1.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"8.988465674311579e307", 8.988465674311579e307},
      {"2.4703282292062327e-324", 0.0},
      {"2.4703282292062328e-324", 4.9406564584124654e-324},
      {"1E+2", 100.0},
      {"1e-400", 0.0},
      {"0e21474836480", 0.0},
      {"1e-21474836480", 0.0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    ASSERT_TRUE(v->is_double()) << c.text;
    // Exact comparison is intended: an error of one unit in the last place must fail.
    EXPECT_EQ(v->get_double(), c.value) << c.text;
  }
}

TEST(ReaderNumberTest, SeventeenDigitDoublesRoundTripThroughTheWriter) {
  // These texts are already in the writer's own spelling, so the output must match byte for byte.
  // `1.0` has to keep its `.0`: written as `1`, it would be read back as an integer.
  for (const char* text :
       {"0.30000000000000004", "1.2345678901234567e-200", "1e23",
        "1.7976931348623157e308", "5e-324", "0.1", "-2.5", "1.0", "1e20", "1e-7"}) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    auto out = write_compact(*v);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, text);
    EXPECT_EQ(parse(*out)->get_double(), v->get_double());
  }
}

}  // namespace
}  // namespace vevodaz::formats::json
