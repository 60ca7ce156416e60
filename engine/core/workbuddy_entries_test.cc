/*
 * Feeds JSON arrays of entries through workbuddy_provider_settings and compares the compact text
 * of the result, so key order counts as well as values.
 */
#include "engine/core/workbuddy_entries.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz {
namespace {

TEST(WorkBuddyEntriesTest, RebuildsProviderSettings) {
  struct Case {
    std::string entries;  // a JSON array of entry objects
    std::string settings;
  };
  // In the first case "k1" becomes the shared apiKey, and only the entry with "k2" keeps one.
  // Objects with the same members in another order are equal, so both "url" keys go, but 1 and 1.0
  // differ and the second "api" stays. A shared value may come from a later entry, and an empty
  // list still gives "models".
  const std::vector<Case> cases = {
      {R"([{"id":"a","vendor":"V","url":"u","apiKey":"k1","vantrelProviderId":"p"},
           {"id":"b","vendor":"V","url":"u","apiKey":"k2","vantrelProviderId":"p"}])",
       R"({"vendor":"V","url":"u","apiKey":"k1","models":[{"id":"a"},{"id":"b","apiKey":"k2"}]})"},
      // A removed key's place is taken by the entry's last key.
      {R"([{"vantrelProviderId":"p","id":"a","name":"V","vendor":"V","api":"x","extra":1}])",
       R"({"vendor":"V","api":"x","models":[{"extra":1,"id":"a"}]})"},
      {R"([{"id":"a","name":"N","vantrelProviderId":"p"}])", R"({"models":[{"id":"a","name":"N"}]})"},
      {R"([{"id":"a","url":{"x":1,"y":2}},{"id":"b","url":{"y":2,"x":1}}])",
       R"({"url":{"x":1,"y":2},"models":[{"id":"a"},{"id":"b"}]})"},
      {R"([{"id":"a"},{"id":"b","api":1}])", R"({"api":1,"models":[{"id":"a"},{"id":"b"}]})"},
      {R"([{"id":"a","api":1},{"id":"b","api":1.0}])", R"({"api":1,"models":[{"id":"a"},{"id":"b","api":1.0}]})"},
      {"[]", R"({"models":[]})"},
  };
  for (const auto& c : cases) {
    auto arr = formats::json::parse(c.entries);
    // Stops here on bad input, since the loop below dereferences the parsed value.
    ASSERT_TRUE(arr.has_value()) << c.entries;
    std::vector<boost::json::object> entries;
    for (const auto& e : arr->get_array()) entries.push_back(e.get_object());
    auto out = formats::json::write_compact(workbuddy_provider_settings(entries));
    EXPECT_EQ(out.value_or(""), c.settings) << c.entries;
  }
}

}  // namespace
}  // namespace vevodaz
