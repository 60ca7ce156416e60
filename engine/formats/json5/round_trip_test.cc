/*
 * Checks the tree from three sides: whole texts survive parsing and rendering, the text around
 * each entry lands in the expected field, and refused texts fail as they do in the reader. The
 * round trip alone cannot show which field holds a space or comment, so the second test looks at
 * the fields directly.
 */
#include "engine/formats/json5/round_trip.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/formats/json5/reader.h"

namespace vevodaz::formats::json5 {
namespace {

TEST(Json5Tree, RendersEveryTextBackByteForByte) {
  const std::string texts[] = {
      "{}",
      "  {\n}\n\n",
      "\xEF\xBB\xBF{\"a\": 1}",
      "// head\n{\n  // lead\n  a: 1, // one\n  'b' /* k */ : /* v */ 0x1F /* after */ ,\n  \"c\": [ +1, -.5, 5., "
      "Infinity, -NaN, 1e3, ],\n}\n/* tail */",
      "{\r\n\t\"a\": {\r\n\t\t\"b\": 'x\\\r\ny'\r\n\t}\r\n}\r\n",
      "[\xE2\x80\xA8 1\xC2\xA0,\xE2\x80\x83 2 ]",
      "{\\u0061: '\\u00e9', caf\xC3\xA9: \"\xE6\xB3\xA8\"} // \xE6\xB3\xA8\xE9\x87\x8A",
      "{\"a\": 1}/* end */",
      "{\"a\": 1} // \xE6\xB3\xA8",
      "\"just a string\"",
      "[[[],[{}]],{a:{b:{c:null}}}]",
  };
  for (const std::string& text : texts) {
    auto tree = parse_tree(text);
    // A refused text ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(tree) << text << ": " << tree.error().error.to_string();
    EXPECT_EQ(render(*tree), text);
  }
}

TEST(Json5Tree, KeepsTheTextsAroundEachEntry) {
  auto tree = parse_tree(" {\n  'a' : 1 , // c\n  b:[2,],\n} ");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->before, " ");
  EXPECT_EQ(tree->after, " ");
  const auto& obj = std::get<RtObject>(tree->root.node);
  EXPECT_EQ(obj.leading, "\n  ");
  ASSERT_EQ(obj.entries.size(), 2u);
  const RtEntry& a = obj.entries[0];
  EXPECT_EQ(std::get<RtScalar>(a.key.node).text, "'a'");
  EXPECT_EQ(std::get<RtScalar>(a.key.node).kind, RtScalar::Kind::String);
  EXPECT_EQ(a.after_key, " ");
  EXPECT_EQ(a.after_colon, " ");
  EXPECT_EQ(std::get<RtScalar>(a.value.node).text, "1");
  EXPECT_EQ(a.after_value, " ");
  // Comparing the optional with a string also proves that the comma is present, since an absent
  // one equals no string.
  EXPECT_EQ(a.after_comma, " // c\n  ");
  const RtEntry& b = obj.entries[1];
  EXPECT_EQ(std::get<RtScalar>(b.key.node).kind, RtScalar::Kind::Identifier);
  EXPECT_EQ(b.after_comma, "\n");  // the trailing comma's text
  const auto& arr = std::get<RtArray>(b.value.node);
  ASSERT_EQ(arr.elements.size(), 1u);
  // The comma in `[2,]` is followed directly by the bracket, so the text is present but empty,
  // unlike `[1]` below, where it is absent.
  EXPECT_EQ(arr.elements[0].after_comma, "");
  auto one_line = parse_tree("[1]");
  ASSERT_TRUE(one_line);
  EXPECT_FALSE(std::get<RtArray>(one_line->root.node).elements[0].after_comma.has_value());
}

TEST(Json5Tree, FailsExactlyWhereTheReaderFails) {
  struct Case {
    const char* text;
    TreeError::Stage stage;
  };
  // In `{a: 1,,}` each token is good and only their order is wrong, so the grammar refuses it.
  // `1e999` exceeds the largest double, about 1.8e308, and already fails as a token.
  for (const Case& c : {Case{"{a: 'x}", TreeError::Stage::Tokenize}, Case{"{a: 1,,}", TreeError::Stage::Grammar},
                        Case{"/* x", TreeError::Stage::Tokenize}, Case{"[1] [2]", TreeError::Stage::Grammar},
                        Case{"[1e999]", TreeError::Stage::Tokenize}}) {
    auto tree = parse_tree(c.text);
    auto value = parse(c.text);
    ASSERT_FALSE(tree) << c.text;
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(tree.error().stage, c.stage) << c.text;
    EXPECT_EQ(tree.error().error, value.error()) << c.text;
  }
}

}  // namespace
}  // namespace vevodaz::formats::json5
