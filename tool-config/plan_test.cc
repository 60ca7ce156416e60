#include "tool-config/plan.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::tool_config {
namespace {

boost::json::value plan_json(std::string_view text) { return *formats::json::parse(text); }

// A valid plan with one key replaced (or removed, with null text "-").
boost::json::value plan_with(std::string_view key, std::string_view value_text) {
  auto plan = plan_json(R"({"tool":"vs-code","name":"vantrel","baseUrl":"https://x/v1","apiKey":"sk","models":["m"]})");
  if (value_text == "-") plan.as_object().erase(key);
  else plan.as_object()[key] = plan_json(value_text);
  return plan;
}

TEST(ProviderSpec, RefusesTheFirstUnusableKeyWithTheExactWireError) {
  struct Case {
    boost::json::value plan;
    std::string key;
  };
  const Case cases[] = {
      {plan_json("null"), "tool"},
      {plan_json("[1]"), "tool"},
      {plan_with("tool", "-"), "tool"},
      {plan_with("tool", R"("VS-Code")"), "tool"},
      {plan_with("tool", R"(" vs-code")"), "tool"},
      {plan_with("models", R"([""])"), "models"},
      {plan_with("models", R"(["a", 1])"), "models"},
      {plan_with("models", R"("a")"), "models"},
      {plan_with("contextWindow", "0"), "contextWindow"},
      {plan_with("contextWindow", "-5"), "contextWindow"},
      {plan_with("contextWindow", "1.5"), "contextWindow"},
      {plan_with("contextWindow", "1e6"), "contextWindow"},
      {plan_with("contextWindow", R"("100")"), "contextWindow"},
      {plan_with("contextWindows", R"({"a": 0})"), "contextWindows"},
      {plan_with("contextWindows", R"({"a": "1"})"), "contextWindows"},
      {plan_with("contextWindows", "[]"), "contextWindows"},
      {plan_with("name", "-"), "name"},
      {plan_with("name", R"("")"), "name"},
      {plan_with("baseUrl", "7"), "baseUrl"},
      {plan_with("apiKey", "null"), "apiKey"},
      {plan_with("model", R"("")"), "model"},
      {plan_with("fastModel", "false"), "fastModel"},
      {plan_with("note", R"("")"), "note"},
      // The order decides: an unusable tool is reported before an unusable key.
      {plan_json(R"({"tool":"nope","apiKey":""})"), "tool"},
  };
  for (const auto& c : cases) {
    auto r = ProviderSpec::from_plan(c.plan);
    ASSERT_FALSE(r.has_value()) << formats::json::write_compact(c.plan).value();
    EXPECT_EQ(*formats::json::write_compact(r.error().to_wire()),
              R"({"code":"invalid_plan","message":"the import plan has no usable `)" + c.key + "`\"}");
  }
}

TEST(ProviderSpec, KeepsTextsExactlyAndIgnoresUnknownKeys) {
  auto spec = ProviderSpec::from_plan(plan_json(R"({"tool":"cursor-byok","name":" vantrel ","baseUrl":"x//","apiKey":" k ",
      "models":["b","a","b"],"contextWindow":200000,"contextWindows":{"a":1000000},"model":"a","fastModel":"b",
      "note":"n","group":"ignored","models2":5})"));
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->tool, Tool::CursorByok);
  EXPECT_EQ(spec->name, " vantrel ");
  EXPECT_EQ(spec->base_url, "x//");
  EXPECT_EQ(spec->api_key, " k ");
  EXPECT_EQ(spec->models, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(spec->model, "a");
  EXPECT_EQ(spec->fast_model, "b");
  EXPECT_EQ(spec->note, "n");
  EXPECT_EQ(spec->context_windows.window_of("a"), 1000000u);
  EXPECT_EQ(spec->context_windows.window_of("b"), 200000u);

  auto bare = ProviderSpec::from_plan(plan_with("models", "null"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->models.empty());
  EXPECT_EQ(bare->model, std::nullopt);
}

TEST(ContextWindows, OneMillionModels) {
  struct Case {
    const char* windows;  // the plan's two keys
    const char* model;
    bool one_m;
  };
  const Case cases[] = {
      {R"({})", "any", true},
      {R"({"contextWindow":1000000})", "any", true},
      {R"({"contextWindow":999999})", "any", false},
      {R"({"contextWindow":1000000,"contextWindows":{"a":200000}})", "a", false},
      {R"({"contextWindow":1000000,"contextWindows":{"a":200000}})", "b", true},
      {R"({"contextWindows":{"a":200000}})", "A", true},
  };
  for (const auto& c : cases) {
    auto plan = plan_with("models", "[]");
    const auto windows = plan_json(c.windows);
    for (const auto& [k, v] : windows.as_object()) plan.as_object()[k] = v;
    auto spec = ProviderSpec::from_plan(plan);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->context_windows.one_m(c.model), c.one_m) << c.windows << " " << c.model;
  }
}

}  // namespace
}  // namespace vevodaz::tool_config
