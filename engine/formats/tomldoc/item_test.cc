/*
 * Checks the two ways items are compared, same_value() on the written form and same_data() on the
 * meaning, and that default written forms survive a round trip. Most items come from read(), which
 * parses a one-line document and copies out its value. The round trip instead builds items in
 * code, sets them in an empty Document, renders it and parses the result.
 */
#include "engine/formats/tomldoc/item.h"

#include <gtest/gtest.h>

#include "engine/formats/tomldoc/document.h"

namespace vevodaz::formats::tomldoc {
namespace {

// The value of `key` as read from a one-line document.
Item read(std::string_view line) {
  auto doc = Document::parse(std::string("v = ") + std::string(line) + "\n");
  EXPECT_TRUE(doc) << line;
  // After a failed parse the caller gets a default Item, so the test reports the line and goes on
  // instead of dereferencing an empty result.
  return doc ? *doc->get({"v"}) : Item();
}

TEST(ItemTest, SameValueComparesWrittenForms) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"\"x\"", "\"x\"  # note", true},
      {"\"x\"", "'x'", false},
      {"1", "+1", false},
      {"1", "1", true},
      {"[1, 2]", "[1,2]", false},
      {"{ a = 1 }", "{ a = 1 }   # c", true},
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_value(read(c.a), read(c.b)), c.same) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(value_text(read("'lit'   # comment")), "'lit'");
}

TEST(ItemTest, DefaultFormsReadBackAsTheSameData) {
  const std::vector<Item> values = {
      Item::string("quote \" backslash \\ tab \t newline \n del \x7f"),
      Item::integer(-9223372036854775807LL - 1),
      Item::floating(0.1),
      Item::floating(1e300),
      Item::floating(-0.0),
      Item::floating(3.0),
      Item::boolean(false),
      Item::datetime(Item::Type::kOffsetDateTime, "1979-05-27T07:32:00.5+01:30"),
      Item::array({Item::integer(1), Item::string("two")}),
  };
  for (const auto& value : values) {
    Document doc;
    ASSERT_TRUE(doc.set({"key with space"}, value)) << value.to_toml();
    auto again = Document::parse(doc.render());
    ASSERT_TRUE(again);
    EXPECT_TRUE(same_data(*again->get({"key with space"}), value)) << doc.render();
  }
  EXPECT_EQ(format_float(3.0), "3.0");
  EXPECT_EQ(format_key("a.b"), "\"a.b\"");
  EXPECT_EQ(format_key("bare-key_1"), "bare-key_1");
}

TEST(ItemTest, SameDataTreatsInstantsAndTableFormsAlike) {
  EXPECT_TRUE(same_data(read("1979-05-27 07:32:00Z"), read("1979-05-27T07:32:00+00:00")));
  // A date-time without an offset names no instant, so it differs from the same digits with Z.
  EXPECT_FALSE(same_data(read("1979-05-27T07:32:00"), read("1979-05-27T07:32:00Z")));
  EXPECT_FALSE(same_data(read("1"), read("1.0")));
  Item table = Item::table();
  table.set("a", Item::integer(1));
  EXPECT_TRUE(same_data(table, read("{ a = 1 }")));
  EXPECT_FALSE(same_data(table, read("{ a = 2 }")));
}

}  // namespace
}  // namespace vevodaz::formats::tomldoc
