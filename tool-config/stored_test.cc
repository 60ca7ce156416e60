#include "tool-config/stored.h"

#include <gtest/gtest.h>

#include "engine/formats/json/writer.h"

namespace vevodaz::tool_config {
namespace {

TEST(Stored, ReadsNotesColumnsAndWritesTheStoredForm) {
  struct Case {
    std::optional<std::string> column;
    std::optional<std::string> note;
    std::optional<std::string> before;  // compact JSON
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, R"({"note":null,"before":null})"},
      {R"({"note":"hi","before":{"model":"x"}})", "hi", R"({"model":"x"})", R"({"note":"hi","before":{"model":"x"}})"},
      {"hello", "hello", std::nullopt, R"({"note":"hello","before":null})"},
      {"", "", std::nullopt, R"({"note":"","before":null})"},
      {R"({"note":5})", std::nullopt, std::nullopt, R"({"note":null,"before":null})"},
      {R"({"before":null,"extra":1})", std::nullopt, std::nullopt, R"({"note":null,"before":null})"},
      {R"(["a"])", R"(["a"])", std::nullopt, R"({"note":"[\"a\"]","before":null})"},
      {R"({"before":[1,2.5,"q"]})", std::nullopt, R"([1,2.5,"q"])", R"({"note":null,"before":[1,2.5,"q"]})"},
  };
  for (const auto& c : cases) {
    auto s = Stored::read(c.column);
    EXPECT_EQ(s.note, c.note) << c.column.value_or("<none>");
    if (c.before) {
      ASSERT_TRUE(s.before.has_value());
      EXPECT_EQ(formats::json::write_compact(*s.before).value(), *c.before);
    } else {
      EXPECT_FALSE(s.before.has_value());
    }
    EXPECT_EQ(s.text(), c.text);
  }
}

}  // namespace
}  // namespace vevodaz::tool_config
