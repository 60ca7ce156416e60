/*
 * Pins the exact bytes of the JSON writers: number texts, string escapes, compact and pretty
 * layouts, and the refusal of non-finite doubles. Some tests build a value by hand and check its
 * text; others start from JSON text and go through `parse` and back, so the reader and the writer
 * have to agree. Texts are compared byte for byte, so a change in spacing, key order or number
 * form shows up here.
 */
#include "engine/formats/json/writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "testing/golden.h"

namespace vevodaz::formats::json {
namespace {

// The cases sit on both sides of the switch to an exponent: 1e15 is still written in full and 1e16
// is not, 0.00001 is plain and 1e-6 is not. The last literal is 2^53 + 1, which no double holds,
// so it is already 9007199254740992 when the function gets it.
TEST(FormatDoubleTest, ShortestRoundTripForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1234567.0, "1234567.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(WriterTest, CompactLayoutAndNumberForms) {
  boost::json::object obj;
  obj["b"] = 1;
  obj["a"] = 1e20;
  obj["neg"] = -7;
  // Above INT64_MAX, so it has to stay an unsigned integer; a detour through a double would change
  // the digits.
  obj["big"] = UINT64_MAX;
  obj["f"] = 1.0;
  obj["list"] = boost::json::array{nullptr, true, false, "x", boost::json::array{},
                                   boost::json::object{}};
  auto out = write_compact(obj);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            R"({"b":1,"a":1e20,"neg":-7,"big":18446744073709551615,"f":1.0,)"
            R"("list":[null,true,false,"x",[],{}]})");
}

TEST(WriterTest, EscapesOnlyQuoteBackslashAndControls) {
  boost::json::value v = "q\" b\\ n\n r\r t\t b\b f\f \x01\x1f del\x7f / \xc3\xa9 \xe4\xb8\xad";
  // Added separately because the value is built from a C string, which ends at its first NUL.
  v.get_string().push_back('\0');
  auto out = write_compact(v);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "\"q\\\" b\\\\ n\\n r\\r t\\t b\\b f\\f \\u0001\\u001f del\x7f / \xc3\xa9 "
            "\xe4\xb8\xad\\u0000\"");
  // And it reads back to the same string.
  EXPECT_EQ(*parse(*out), v);
}

TEST(WriterTest, PrettyLayoutOfSortedDocument) {
  // The layout of settings-style files: sorted keys, two spaces, ": ", empty containers inline,
  // no newline at the end.
  auto v = parse(R"({"b":1,"a":{"d":[],"c":{}}})");
  ASSERT_TRUE(v.has_value());
  // The input has b before a and d before c, so the expected text needs the sort to reach nested
  // objects too.
  auto out = write_pretty(sort_keys(*v));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "{\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1\n}");
}

TEST(WriterTest, PrettyLayoutGolden) {
  auto v = parse(R"({"name":"vantrel","nested":{"list":[1,2.5,"\u00e9",[],{}],"empty":{}},)"
                 R"("arr":[[1,[2]],{"k":null}],"flag":false,"neg":-0.0,"big":1e300})");
  ASSERT_TRUE(v.has_value());
  auto out = write_pretty(*v);
  ASSERT_TRUE(out.has_value());
  EXPECT_GOLDEN_TEXT(*out, "testdata/pretty_layout.json");
  EXPECT_EQ(*parse(*out), *v);
}

TEST(WriterTest, ScalarsAtTopLevel) {
  EXPECT_EQ(write_pretty(boost::json::value(nullptr)).value(), "null");
  EXPECT_EQ(write_pretty(boost::json::array{}).value(), "[]");
  EXPECT_EQ(write_pretty(boost::json::object{}).value(), "{}");
  EXPECT_EQ(write_pretty(boost::json::array{1}).value(), "[\n  1\n]");
}

TEST(WriterTest, RefusesNonFiniteNumbersAnywhere) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  boost::json::value cases[] = {
      boost::json::value(kNan),
      boost::json::value(-kInf),
      boost::json::array{1, boost::json::object{{"x", kInf}}},
  };
  for (const auto& v : cases) {
    auto compact = write_compact(v);
    ASSERT_FALSE(compact.has_value());
    EXPECT_EQ(compact.error().message, kNonFiniteNumber);
    EXPECT_FALSE(compact.error().has_position());
    EXPECT_FALSE(write_pretty(v).has_value());
  }
  std::string out = "prefix";
  // `cases[2]` has valid text ahead of its infinity, so a writer that appended as it went would
  // leave `prefix[1,{"x":` behind.
  EXPECT_FALSE(append_compact(out, cases[2]).has_value());
  EXPECT_EQ(out, "prefix");  // nothing partial is left behind
}

TEST(WriterTest, CompactRoundTripsParsedText) {
  // Each text is already in the writer's own form, so input and output compare directly. The
  // largest uint64, the smallest int64 and the negative zero would each come out differently if
  // read as another number kind.
  for (const char* text :
       {R"({"a":[1,-1,0.5,1e-7,"x\n"],"b":{"c":null,"d":true}})", R"([])", R"("\u001f")",
        R"([18446744073709551615,-9223372036854775808,-0.0])"}) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(write_compact(*v).value(), text);
  }
}

}  // namespace
}  // namespace vevodaz::formats::json
